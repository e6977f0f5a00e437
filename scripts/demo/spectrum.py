"""Magnitude spectrograms for the pictures, framed as the plug-ins frame a sound.

Frame t is centred on sample t * hop (the sound is padded with window / 2
zeros at both ends) and there are len(x) // hop + 1 frames, so frame indices
in the plug-ins' reports line up with columns here when the hops agree.
Periodic Hann window; plain (unscaled) DFT magnitudes of bins 0 .. window / 2.
"""
import numpy as np

HOP = 512
WINDOW = 2048


def hann(size):
    """The periodic Hann window: 0.5 - 0.5 cos(2 pi n / size)."""
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(size) / size)


def magnitudes(x, hop=HOP, window=WINDOW):
    """|DFT| of the Hann-windowed frames of `x`: frames x (window // 2 + 1)."""
    x = np.asarray(x, dtype=np.float64)
    count = len(x) // hop + 1
    padded = np.pad(x, (window // 2, window // 2))
    frames = np.lib.stride_tricks.sliding_window_view(padded, window)[::hop][:count]
    return np.abs(np.fft.rfft(frames * hann(window), axis=1))


def decibels(mags, floor_db=-80.0):
    """Magnitudes in dB below the loudest bin, no lower than `floor_db`."""
    top = float(np.max(mags)) if mags.size else 0.0
    if top <= 0.0:
        return np.full(mags.shape, floor_db)
    return np.maximum(20.0 * np.log10(np.maximum(mags / top, 1e-12)), floor_db)


def frequencies(sample_rate, window=WINDOW):
    """Centre frequency of each bin in Hz."""
    return np.arange(window // 2 + 1) * sample_rate / window
