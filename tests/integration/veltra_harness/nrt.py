"""Non-real-time renders: `scsynth -N` on a score, read back with soundfile.

In this mode every asynchronous command runs all its stages inside the
command, on one thread, and no reply is sent anywhere (supernova: see
_as_scsynth_blocks for how its block timing is matched; its progress lines
are written character by character from a thread of its own, so they can
tear lines that the plug-ins print during a supernova render: compare
printed lines only in scsynth renders); a unit's constructor
runs at its synth's first block. The render lasts until the score's last
bundle. stdout is line-buffered (stdbuf) so that lines a plug-in does not
flush are not lost if the server dies.
"""
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import soundfile

from . import plugins
from .processes import die_with_parent
from .servers import SCSYNTH

BLOCK = 64


@dataclass
class Render:
    returncode: int
    output: str  # stdout and stderr, interleaved
    audio: np.ndarray = field(repr=False)  # frames x channels, float32 (empty without output)
    sample_rate: int = 0

    @property
    def lines(self):
        return self.output.splitlines()

    def count(self, text):
        """Number of output lines equal to `text`."""
        return sum(1 for line in self.lines if line == text)

    def matching(self, prefix):
        return [line for line in self.lines if line.startswith(prefix)]


def block_time(block, sample_rate=44100):
    """The time half-way through a block: commands scheduled there land unambiguously
    between two block boundaries, so block counts between them are exact."""
    return (block + 0.5) * BLOCK / sample_rate


def render(score, workdir, *, sample_rate=44100, channels=1, end_time=None, verbosity=0,
           input_file=None, input_channels=0, timeout=60, name="render", search_path=None,
           server=SCSYNTH):
    """Render `score` (a score.Score) in `workdir`; returns a Render.

    `search_path` is the -U list (default: our plug-ins, then the server's own);
    `server` is scsynth or supernova (servers.SCSYNTH, servers.SUPERNOVA).
    """
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    if server.is_supernova:
        score, end_time = _as_scsynth_blocks(score, end_time, sample_rate)
    score_path = score.write(workdir / f"{name}.osc", end_time)
    out_path = workdir / f"{name}.wav"
    if out_path.exists():
        out_path.unlink()
    cmd = ["stdbuf", "-oL", "-eL", server.program, *server.thread_args(),
           "-N", str(score_path), str(input_file) if input_file else "_", str(out_path),
           str(sample_rate), "WAV", "float",
           "-o", str(channels), "-i", str(input_channels), "-D", "0", "-V", str(verbosity),
           "-U", search_path or plugins.search_path()]
    proc = subprocess.run(cmd, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, timeout=timeout, text=True, errors="replace",
                          preexec_fn=die_with_parent)
    audio = np.zeros((0, channels), dtype=np.float32)
    rate = 0
    if out_path.exists() and out_path.stat().st_size > 0:
        audio, rate = soundfile.read(str(out_path), dtype="float32", always_2d=True)
    return Render(proc.returncode, proc.stdout, audio, rate)


def _as_scsynth_blocks(score, end_time, sample_rate):
    """The score that makes supernova render the blocks scsynth renders.

    scsynth runs a bundle before the block whose span holds its time and
    renders every block that starts before the end time. supernova runs a
    bundle before the first block that starts at or after its time and renders
    only blocks that end before the end time. Moving every bundle 3/4 of a
    block earlier and the end one block later gives the same blocks and the
    same block for every command placed by block_time.
    """
    block = BLOCK / sample_rate
    end = score.last_time if end_time is None else float(end_time)
    return score.shifted(-0.75 * block), end + block


def read_sound(path):
    """A sound file (e.g. written by /b_write) as frames x channels float32, and its rate."""
    data, rate = soundfile.read(str(path), dtype="float32", always_2d=True)
    return data, rate


def write_sound(path, data, sample_rate=44100):
    """Write frames (or frames x channels) as a float WAV file, e.g. an input for /b_allocRead."""
    soundfile.write(str(path), np.asarray(data, dtype=np.float32), sample_rate, subtype="FLOAT")
    return path
