"""The sound the plug-ins analyse: checked, measured and read once in Python.

The server loads the file itself (/b_allocRead); Python reads the same frames
for the pictures. Both go through libsndfile, so what one can read the other
can too.
"""
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import soundfile

from .errors import DemoError

DEFAULT_SOUND = Path("/usr/share/SuperCollider/sounds/a11wlk01.wav")


@dataclass(frozen=True)
class Source:
    path: Path  # absolute: the server resolves it from its own working folder
    sample_rate: int
    channels: int
    file_frames: int  # frames in the file
    frames: int  # frames the plug-ins analyse (the first ones of the file)
    samples: np.ndarray = field(repr=False)  # channel 0 of those frames, float64

    @property
    def seconds(self):
        return self.frames / self.sample_rate

    @property
    def trimmed(self):
        return self.frames < self.file_frames

    def spectral_frames(self, hop):
        """Frames of a plug-in's analysis with hop `hop`: one per hop plus one,
        frame t centred on sample t * hop."""
        return self.frames // hop + 1


def load_source(path, max_seconds=None):
    """Read the sound at `path`, keeping at most `max_seconds` from its start.

    Each plug-in's analysis holds several matrices of (frames per hop) squared
    doubles, so a long sound is cut rather than left to exhaust the memory.
    """
    path = Path(path).expanduser().resolve()
    if not path.is_file():
        raise DemoError(f"sound file not found: {path}")
    try:
        info = soundfile.info(str(path))
    except RuntimeError as err:
        raise DemoError(f"cannot read {path} as a sound file: {err}") from None
    rate = int(info.samplerate)
    if info.frames <= 0 or rate <= 0:
        raise DemoError(f"{path} holds no sound")
    frames = info.frames
    if max_seconds is not None:
        frames = min(frames, max(1, int(round(max_seconds * rate))))
    data, _ = soundfile.read(str(path), frames=frames, dtype="float64", always_2d=True)
    samples = np.ascontiguousarray(data[:, 0])
    if not np.all(np.isfinite(samples)):
        raise DemoError(f"{path} holds samples that are not finite numbers")
    return Source(path, rate, int(info.channels), int(info.frames), len(samples), samples)
