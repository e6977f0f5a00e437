"""What each plug-in reads, as the class files must offer it: the reference they are checked against.

Taken from the integration harness's plug-in tables, which are written from
the plug-ins' descriptor tables: one entry per argument slot, in the order the
server reads them, with the FFT settings' three slots under the language's
names (windowSize, hopSize, fftSize). Buffers default to -1, meaning none;
options are the language's symbols (the option strings in lower case) in
option order. The report buffer's length is not a parameter and is given here.
"""
import sys
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "integration"))

from veltra_harness import plugins as harness  # noqa: E402

LANGUAGE_SLOT_NAMES = {"window": "windowSize", "hop": "hopSize", "fft": "fftSize"}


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


def _language(plugin, report_frames):
    names = [LANGUAGE_SLOT_NAMES.get(n, n) for n in plugin.slot_names]
    options = {name: [o.lower() for o in strings] for name, strings in plugin.options}
    return Plugin(plugin.name, tuple(zip(names, plugin.defaults)), options, report_frames)


GRAIN = _language(harness.GRAIN, report_frames=2)
LOOP = _language(harness.LOOP, report_frames=4)
PLAY = _language(harness.PLAY, report_frames=2)
ALL = (GRAIN, LOOP, PLAY)
IDS = [p.name for p in ALL]
