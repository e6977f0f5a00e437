"""Generated test sounds, as float32 arrays ready for nrt.write_sound.

Every generator is seeded, so a test sees the same samples on every run.
Steady sounds (noise, a held chord) have frames that sound alike everywhere,
which is what a test of jumps between alike frames needs; noise also makes
every stretch of samples unique, so played audio can be matched to the source
sample by sample.
"""
import numpy as np


def length_for(frames, hop):
    """A sample count that an analysis at `hop` cuts into exactly `frames`
    frames (L // hop + 1), half a hop away from the next count."""
    return (frames - 1) * hop + hop // 2


def white_noise(length, seed=1, level=0.25):
    """Gaussian white noise of standard deviation `level`, clipped to +-1."""
    rng = np.random.default_rng(seed)
    return np.clip(level * rng.standard_normal(length), -1.0, 1.0).astype(np.float32)


def steady_chord(length, freqs=(220.0, 277.2, 329.6), sample_rate=44100, level=0.2, seed=1):
    """Sines of equal level `level` each, held for the whole length, with
    seeded starting phases."""
    rng = np.random.default_rng(seed)
    n = np.arange(length)
    phases = rng.uniform(0.0, 2 * np.pi, len(freqs))
    x = sum(np.sin(2 * np.pi * f * n / sample_rate + p) for f, p in zip(freqs, phases))
    return (level * x).astype(np.float32)


def stereo(left, right):
    """Two channels of the same length as frames x 2."""
    if len(left) != len(right):
        raise ValueError("channels of different lengths")
    return np.stack([left, right], axis=1).astype(np.float32)


def stepped_tones(seconds, sample_rate=44100, seed=3):
    """Tones changing every 1/8 s over a little noise: frames alike and unlike."""
    t = np.arange(int(seconds * sample_rate)) / sample_rate
    step = (t // 0.125).astype(int) % 5
    tone = 0.3 * np.sin(2 * np.pi * np.array([220.0, 330.0, 440.0, 550.0, 660.0])[step] * t)
    noise = 0.01 * np.random.default_rng(seed).standard_normal(len(t))
    return (tone + noise).astype(np.float32)
