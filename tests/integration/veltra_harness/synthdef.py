"""SynthDef files (format "SCgf", version 2) written without sclang.

A graph is built in creation order, which is a valid topological order since
every input must exist before it is used. Named controls are declared up
front and live in one control-rate `Control` unit at index 0.

    g = SynthDef("dc", controls={"bus": 0, "level": 0.5})
    g.ar("Out", g["bus"], g.ar("DC", g["level"]), outputs=0)
    data = encode_file([g])        # bytes for /d_recv, or write_file(path, [g])
"""
import struct
from dataclasses import dataclass

RATES = {"ir": 0, "kr": 1, "ar": 2, "dr": 3}


@dataclass(frozen=True)
class Output:
    """Output `index` of the unit at position `unit` of its graph."""
    unit: int
    index: int
    rate: int


@dataclass
class _Unit:
    name: str
    rate: int
    inputs: list  # (unit index or -1, output index or constant index)
    outputs: int
    special: int


def _pstring(text):
    data = text.encode()
    if len(data) > 255:
        raise ValueError(f"name too long for a SynthDef: {text!r}")
    return struct.pack(">B", len(data)) + data


class SynthDef:
    def __init__(self, name, controls=None):
        self.name = name
        self._constants = []  # float32 values, each once
        self._constant_index = {}
        self._units = []
        self._control_names = list((controls or {}).keys())
        self._control_values = [float(v) for v in (controls or {}).values()]
        self._controls = {}
        if self._control_names:
            self._units.append(_Unit("Control", RATES["kr"], [], len(self._control_names), 0))
            for i, name in enumerate(self._control_names):
                self._controls[name] = Output(0, i, RATES["kr"])

    def __getitem__(self, control_name):
        """The output of a named control."""
        return self._controls[control_name]

    def _input(self, value):
        if isinstance(value, Output):
            return (value.unit, value.index)
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"a unit input is a number or an Output, not {value!r}")
        key = struct.pack(">f", float(value))  # constants compare as float32
        if key not in self._constant_index:
            self._constant_index[key] = len(self._constants)
            self._constants.append(key)
        return (-1, self._constant_index[key])

    def unit(self, name, rate, *inputs, outputs=1, special=0):
        """Append a unit; returns its Output, a list of them, or None for no outputs."""
        rate_code = RATES[rate]
        wired = [self._input(v) for v in inputs]
        index = len(self._units)
        self._units.append(_Unit(name, rate_code, wired, outputs, special))
        outs = [Output(index, i, rate_code) for i in range(outputs)]
        if outputs == 0:
            return None
        return outs[0] if outputs == 1 else outs

    def ar(self, name, *inputs, outputs=1, special=0):
        return self.unit(name, "ar", *inputs, outputs=outputs, special=special)

    def kr(self, name, *inputs, outputs=1, special=0):
        return self.unit(name, "kr", *inputs, outputs=outputs, special=special)

    def ir(self, name, *inputs, outputs=1, special=0):
        return self.unit(name, "ir", *inputs, outputs=outputs, special=special)

    def encode(self):
        out = bytearray(_pstring(self.name))
        out += struct.pack(">i", len(self._constants)) + b"".join(self._constants)
        out += struct.pack(">i", len(self._control_values))
        out += b"".join(struct.pack(">f", v) for v in self._control_values)
        out += struct.pack(">i", len(self._control_names))
        for i, name in enumerate(self._control_names):
            out += _pstring(name) + struct.pack(">i", i)
        out += struct.pack(">i", len(self._units))
        for u in self._units:
            out += _pstring(u.name)
            out += struct.pack(">biih", u.rate, len(u.inputs), u.outputs, u.special)
            for src, idx in u.inputs:
                out += struct.pack(">ii", src, idx)
            out += struct.pack(">b", u.rate) * u.outputs
        out += struct.pack(">h", 0)  # no variants
        return bytes(out)


def encode_file(defs):
    """The bytes of a SynthDef file holding `defs`."""
    out = bytearray(b"SCgf" + struct.pack(">ih", 2, len(defs)))
    for d in defs:
        out += d.encode()
    return bytes(out)


def write_file(path, defs):
    with open(path, "wb") as f:
        f.write(encode_file(defs))
    return path


def control_pairs(names, values, keep=lambda name: True):
    """Controls as /s_new and /n_set take them: name, value (as a float), ...;
    only the names `keep` accepts."""
    return [x for name, value in zip(names, values) if keep(name) for x in (name, float(value))]
