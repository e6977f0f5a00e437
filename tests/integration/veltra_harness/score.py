"""Non-real-time score files for `scsynth -N`.

A score file is a sequence of entries [big-endian int32 byte length][OSC
bundle], in non-decreasing time order. The server renders until the time of
the last bundle, so `Score.write` closes every score with a dummy bundle at
the end time.
"""
import struct

from . import osc, synthdef


class Score:
    """Timed OSC commands, collected in any order and written sorted by time."""

    def __init__(self):
        self._entries = []  # (time, insertion order, [(path, *args)])

    def add(self, time, path, *args):
        """Schedule one command at `time` seconds."""
        self._entries.append((float(time), len(self._entries), [(path, *args)]))
        return self

    def add_bundle(self, time, messages):
        """Schedule several commands in one bundle; `messages` holds (path, *args) tuples."""
        self._entries.append((float(time), len(self._entries), [tuple(m) for m in messages]))
        return self

    def add_synthdefs(self, time, defs):
        """One /d_recv per SynthDef: supernova reads only the first definition of a file."""
        for d in defs:
            self.add(time, "/d_recv", synthdef.encode_file([d]))
        return self

    def shifted(self, seconds):
        """A copy with every command moved by `seconds`, none before time 0."""
        moved = Score()
        moved._entries = [(max(0.0, t + seconds), order, messages) for t, order, messages in self._entries]
        return moved

    @property
    def last_time(self):
        return max((e[0] for e in self._entries), default=0.0)

    def encode(self, end_time=None):
        """The bytes of the score file, closed by a dummy bundle at `end_time`."""
        end = self.last_time if end_time is None else float(end_time)
        if end < self.last_time:
            raise ValueError(f"end time {end} before the last command at {self.last_time}")
        entries = sorted(self._entries, key=lambda e: (e[0], e[1]))
        entries.append((end, len(entries), [("/c_set", 0, 0.0)]))
        out = bytearray()
        for time, _, messages in entries:
            bundle = osc.encode_bundle(time, messages)
            out += struct.pack(">i", len(bundle)) + bundle
        return bytes(out)

    def write(self, path, end_time=None):
        data = self.encode(end_time)
        with open(path, "wb") as f:
            f.write(data)
        return path
