"""Where the plug-ins under test are, and what each one declares.

The folder comes from VELTRA_PLUGIN_DIR (CTest passes the build tree's
plugins folder); without it, <repository>/build/plugins. scsynth scans only
the -U folders when given, so the standard plug-in folder is always added
for Out, PlayBuf and the rest.
"""
import os
from dataclasses import dataclass
from pathlib import Path

STANDARD_PLUGIN_DIR = "/usr/lib/SuperCollider/plugins"
_REPO_ROOT = Path(__file__).resolve().parents[3]


def plugin_dir():
    return Path(os.environ.get("VELTRA_PLUGIN_DIR", _REPO_ROOT / "build" / "plugins"))


def build_dir():
    """The build tree the plug-ins come from (parent of the plug-in folder)."""
    return Path(os.environ.get("VELTRA_BUILD_DIR", plugin_dir().parent))


def search_path():
    """The -U argument: our plug-ins first, then the server's own."""
    return f"{plugin_dir()}:{STANDARD_PLUGIN_DIR}"


@dataclass(frozen=True)
class Plugin:
    """One deliverable: its name, parameters in declared order and default arguments.

    `defaults` has one value per argument slot (the FFT settings take three:
    window, hop, FFT size); buffers are given as -1, meaning none. `options`
    pairs each option parameter with its option strings, in option order.
    The constants below are written from the plug-ins' descriptor tables.
    """
    name: str
    parameters: tuple
    defaults: tuple
    options: tuple = ()

    @property
    def slots(self):
        return len(self.defaults)

    @property
    def library(self):
        return plugin_dir() / f"{self.name}.so"

    @property
    def query(self):
        return f"{self.name}Query"

    def cmd(self, suffix):
        """A plug-in command name, e.g. cmd("new") -> "VeltraGraphGrain/new"."""
        return f"{self.name}/{suffix}"

    def args(self, **overrides):
        """The default argument slots with some replaced by name.

        FFT settings are replaced through window=, hop=, fft=.
        """
        names = self.slot_names
        values = list(self.defaults)
        for key, value in overrides.items():
            values[names.index(key)] = value
        return values

    @property
    def slot_names(self):
        out = []
        for p in self.parameters:
            out += ["window", "hop", "fft"] if p == "fftSettings" else [p]
        return out


# BEGIN generated plugin tables: from the descriptor tables by tools/parameters/parameter_files.py
GRAIN = Plugin(
    "VeltraGraphGrain",
    ("source", "numBands", "threshold", "nClusters", "forgetfulness", "randomness", "phase",
     "start", "outputBuffer", "fftSettings", "maxFFTSize"),
    (-1, 64, 0.3, 10, 100, 0.1, 1, 0.0, -1, 2048, 512, -1, 16384),
    options=(("phase", ("Original", "RTPGHI")),),
)
LOOP = Plugin(
    "VeltraGraphLoop",
    ("source", "numBands", "threshold", "quantize", "start", "end", "outputBuffer", "fftSettings",
     "maxFFTSize"),
    (-1, 64, 0.3, 0, 0.0, 1.0, -1, 1024, -1, -1, 16384),
    options=(("quantize", ("No", "Yes")),),
)
PLAY = Plugin(
    "VeltraGraphPlay",
    ("source", "numBands", "threshold", "minDur", "minDist", "forget", "start", "outputBuffer",
     "fftSettings", "maxFFTSize"),
    (-1, 64, 0.3, 10, 10, 1, 0.0, -1, 2048, 512, -1, 16384),
)
ALL = (GRAIN, LOOP, PLAY)
# END generated plugin tables
