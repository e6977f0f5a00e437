"""What each plug-in reads, written out by hand: the reference the class files are checked against.

One entry per argument slot, in the order the server reads them (the FFT
settings take three slots: windowSize, hopSize, fftSize). Buffers default to
-1, meaning none; options are the language's symbols in option order.
"""
from dataclasses import dataclass, field


@dataclass(frozen=True)
class Plugin:
    name: str
    slots: tuple  # (name, default)
    options: dict = field(default_factory=dict)
    report_frames: int = 2  # frames of outputBuffer

    @property
    def query(self):
        return self.name + "Query"

    @property
    def slot_names(self):
        return [n for n, _ in self.slots]

    @property
    def defaults(self):
        return [d for _, d in self.slots]


GRAIN = Plugin("VeltraGraphGrain", (
    ("source", -1), ("numBands", 64), ("threshold", 0.3), ("nClusters", 10),
    ("forgetfulness", 100), ("randomness", 0.1), ("phase", 1), ("start", 0.0),
    ("outputBuffer", -1), ("windowSize", 2048), ("hopSize", 512), ("fftSize", -1),
    ("maxFFTSize", 16384)), options={"phase": ["original", "rtpghi"]})
LOOP = Plugin("VeltraGraphLoop", (
    ("source", -1), ("numBands", 64), ("threshold", 0.3), ("quantize", 0), ("start", 0.0),
    ("end", 1.0), ("outputBuffer", -1), ("windowSize", 1024), ("hopSize", -1), ("fftSize", -1),
    ("maxFFTSize", 16384)), options={"quantize": ["no", "yes"]}, report_frames=4)
PLAY = Plugin("VeltraGraphPlay", (
    ("source", -1), ("numBands", 64), ("threshold", 0.3), ("minDur", 10), ("minDist", 10),
    ("forget", 1), ("start", 0.0), ("outputBuffer", -1), ("windowSize", 2048), ("hopSize", 512),
    ("fftSize", -1), ("maxFFTSize", 16384)))
ALL = (GRAIN, LOOP, PLAY)
IDS = [p.name for p in ALL]
