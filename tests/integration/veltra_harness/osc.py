"""OSC messages and bundles, encoded and decoded by liblo's C API.

The Python binding of liblo cannot serialise bundles, so this module calls
liblo.so.7 through ctypes. Arguments map to OSC types by Python type:
int -> 'i' (int32), float -> 'f' (float32), str -> 's', bytes -> 'b' (blob),
or an explicit `Typed('d', 1.5)` for the rarer types.
"""
import ctypes
import math
from dataclasses import dataclass

_lo = ctypes.CDLL("liblo.so.7")


class _Timetag(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_uint32), ("frac", ctypes.c_uint32)]


_vp = ctypes.c_void_p
_lo.lo_message_new.restype = _vp
_lo.lo_message_new.argtypes = []
_lo.lo_message_free.argtypes = [_vp]
_lo.lo_message_add_int32.argtypes = [_vp, ctypes.c_int32]
_lo.lo_message_add_float.argtypes = [_vp, ctypes.c_float]
_lo.lo_message_add_double.argtypes = [_vp, ctypes.c_double]
_lo.lo_message_add_string.argtypes = [_vp, ctypes.c_char_p]
_lo.lo_message_add_blob.argtypes = [_vp, _vp]
_lo.lo_message_length.restype = ctypes.c_size_t
_lo.lo_message_length.argtypes = [_vp, ctypes.c_char_p]
_lo.lo_message_serialise.restype = _vp
_lo.lo_message_serialise.argtypes = [_vp, ctypes.c_char_p, _vp, ctypes.POINTER(ctypes.c_size_t)]
_lo.lo_message_deserialise.restype = _vp
_lo.lo_message_deserialise.argtypes = [_vp, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
_lo.lo_message_get_types.restype = ctypes.c_char_p
_lo.lo_message_get_types.argtypes = [_vp]
_lo.lo_message_get_argc.restype = ctypes.c_int
_lo.lo_message_get_argc.argtypes = [_vp]
_lo.lo_message_get_argv.restype = ctypes.POINTER(_vp)
_lo.lo_message_get_argv.argtypes = [_vp]
_lo.lo_get_path.restype = ctypes.c_char_p
_lo.lo_get_path.argtypes = [_vp, ctypes.c_ssize_t]
_lo.lo_blob_new.restype = _vp
_lo.lo_blob_new.argtypes = [ctypes.c_int32, _vp]
_lo.lo_blob_free.argtypes = [_vp]
_lo.lo_blob_datasize.restype = ctypes.c_uint32
_lo.lo_blob_datasize.argtypes = [_vp]
_lo.lo_blob_dataptr.restype = _vp
_lo.lo_blob_dataptr.argtypes = [_vp]
_lo.lo_bundle_new.restype = _vp
_lo.lo_bundle_new.argtypes = [_Timetag]
_lo.lo_bundle_add_message.restype = ctypes.c_int
_lo.lo_bundle_add_message.argtypes = [_vp, ctypes.c_char_p, _vp]
_lo.lo_bundle_length.restype = ctypes.c_size_t
_lo.lo_bundle_length.argtypes = [_vp]
_lo.lo_bundle_serialise.restype = _vp
_lo.lo_bundle_serialise.argtypes = [_vp, _vp, ctypes.POINTER(ctypes.c_size_t)]
# lo_bundle_free leaves the messages alone (lo_bundle_add_message takes no
# reference in liblo 0.31), so every message is freed by its own owner.
_lo.lo_bundle_free.argtypes = [_vp]


@dataclass(frozen=True)
class Typed:
    """An argument with an explicit OSC type tag ('i', 'f', 'd', 's', 'b')."""
    tag: str
    value: object


@dataclass(frozen=True)
class Message:
    """A decoded OSC message."""
    path: str
    types: str
    args: tuple


def _add(msg, arg):
    if isinstance(arg, Typed):
        tag, value = arg.tag, arg.value
    elif isinstance(arg, bool):
        raise TypeError("booleans have no OSC mapping here; pass 0 or 1")
    elif isinstance(arg, int):
        tag, value = "i", arg
    elif isinstance(arg, float):
        tag, value = "f", arg
    elif isinstance(arg, str):
        tag, value = "s", arg
    elif isinstance(arg, (bytes, bytearray)):
        tag, value = "b", bytes(arg)
    else:
        raise TypeError(f"no OSC type for {arg!r}")
    if tag == "i":
        rc = _lo.lo_message_add_int32(msg, value)
    elif tag == "f":
        rc = _lo.lo_message_add_float(msg, value)
    elif tag == "d":
        rc = _lo.lo_message_add_double(msg, value)
    elif tag == "s":
        rc = _lo.lo_message_add_string(msg, value.encode())
    elif tag == "b":
        data = ctypes.create_string_buffer(value, len(value))
        blob = _lo.lo_blob_new(len(value), data)
        try:
            rc = _lo.lo_message_add_blob(msg, blob)  # copies the blob's bytes
        finally:
            _lo.lo_blob_free(blob)
    else:
        raise ValueError(f"unsupported OSC type tag {tag!r}")
    if rc != 0:
        raise RuntimeError(f"liblo refused argument {arg!r}")


class _OwnedMessage:
    """An lo_message built from Python arguments, freed on exit."""

    def __init__(self, args):
        self.ptr = _lo.lo_message_new()
        if not self.ptr:
            raise MemoryError("lo_message_new")
        try:
            for arg in args:
                _add(self.ptr, arg)
        except BaseException:
            _lo.lo_message_free(self.ptr)
            raise

    def __enter__(self):
        return self.ptr

    def __exit__(self, *exc):
        _lo.lo_message_free(self.ptr)


def encode_message(path, *args):
    """The bytes of one OSC message."""
    with _OwnedMessage(args) as msg:
        cpath = path.encode()
        size = _lo.lo_message_length(msg, cpath)
        out = ctypes.create_string_buffer(size)
        written = ctypes.c_size_t(0)
        _lo.lo_message_serialise(msg, cpath, out, ctypes.byref(written))
        return out.raw[: written.value]


def timetag(seconds):
    """OSC time tag for a time in seconds (scores count from 0)."""
    if seconds < 0:
        raise ValueError("time tags cannot be negative")
    sec = math.floor(seconds)
    frac = int(round((seconds - sec) * 2**32))
    if frac >= 2**32:
        sec, frac = sec + 1, frac - 2**32
    return _Timetag(sec, frac)


def encode_bundle(seconds, messages):
    """The bytes of one bundle; `messages` is a list of (path, *args) tuples."""
    owned = [(m[0].encode(), _OwnedMessage(m[1:])) for m in messages]
    bundle = _lo.lo_bundle_new(timetag(seconds))
    try:
        for cpath, msg in owned:
            if _lo.lo_bundle_add_message(bundle, cpath, msg.ptr) != 0:
                raise RuntimeError("lo_bundle_add_message failed")
        size = _lo.lo_bundle_length(bundle)
        out = ctypes.create_string_buffer(size)
        written = ctypes.c_size_t(0)
        _lo.lo_bundle_serialise(bundle, out, ctypes.byref(written))
        return out.raw[: written.value]
    finally:
        _lo.lo_bundle_free(bundle)
        for _, msg in owned:
            msg.__exit__()


def decode_message(data):
    """Decode one OSC message (not a bundle); raises ValueError when malformed."""
    buf = ctypes.create_string_buffer(bytes(data), len(data))
    result = ctypes.c_int(0)
    msg = _lo.lo_message_deserialise(buf, len(data), ctypes.byref(result))
    if not msg:
        raise ValueError(f"not an OSC message (liblo error {result.value}): {bytes(data)!r}")
    try:
        path = _lo.lo_get_path(buf, len(data)).decode()
        types = (_lo.lo_message_get_types(msg) or b"").decode()
        argv = _lo.lo_message_get_argv(msg)
        args = []
        for i, tag in enumerate(types):
            ptr = argv[i]
            if tag == "i":
                args.append(ctypes.c_int32.from_address(ptr).value)
            elif tag == "h":
                args.append(ctypes.c_int64.from_address(ptr).value)
            elif tag == "f":
                args.append(ctypes.c_float.from_address(ptr).value)
            elif tag == "d":
                args.append(ctypes.c_double.from_address(ptr).value)
            elif tag in "sS":
                args.append(ctypes.string_at(ptr).decode())
            elif tag == "b":
                args.append(ctypes.string_at(_lo.lo_blob_dataptr(ptr), _lo.lo_blob_datasize(ptr)))
            elif tag in "TFNI":
                args.append({"T": True, "F": False, "N": None, "I": math.inf}[tag])
            else:
                raise ValueError(f"unsupported OSC type tag {tag!r} in reply")
        return Message(path, types, tuple(args))
    finally:
        _lo.lo_message_free(msg)
