"""The outside hunt (hunt.py), briefly: random plug-in commands with absurd
values and junk completion messages, FFT settings of every shape, background
analyses and synth-local sources freed under analysis, for
VELTRA_HUNT_TEST_SECONDS (20). The server stays up and answering, runs
nothing it was not sent, acts on no instance it was not named, every synth's
output stays finite and within twice the sources' peak, and no reply waits
beyond the foreground analyses queued ahead of it by more than 0.25 s (the
two CPUs of a CI run are shared with the background analyses; the 50 ms
bound is the sanitizer hunt's, scripts/robustness.sh). In a sanitizer build
(VELTRA_SOAK_SANITIZED=1) everything runs some ten times slower: 2 s there.
"""
import os

from hunt import hunt

SECONDS = float(os.environ.get("VELTRA_HUNT_TEST_SECONDS", "20"))
SANITIZED = os.environ.get("VELTRA_SOAK_SANITIZED", "0") == "1"


def test_the_outside_hunt_briefly(built_plugins, tmp_path):
    ok, report = hunt(SECONDS, seed=3, max_hold=2.0 if SANITIZED else 0.25, workdir=tmp_path)
    assert ok, report
    assert report["junk completions"] > 0 and report["commands"] > 0
    assert report["foreground analyses"] > 0 and report["background analyses"] > 0
    assert report["local synths freed then analysed"] > 0
    assert report["output"]["recorded s"] > SECONDS / 2
