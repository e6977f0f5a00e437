"""The outside hunt (hunt.py), briefly: random plug-in commands with absurd
values and junk completion messages for VELTRA_HUNT_TEST_SECONDS (20). The
server stays up and answering, runs nothing it was not sent, and holds no
reply above 1 s. In a sanitizer build (VELTRA_SOAK_SANITIZED=1) the
analyses run some ten times slower, so only holds above 10 s count there.
"""
import os

from hunt import hunt

SECONDS = float(os.environ.get("VELTRA_HUNT_TEST_SECONDS", "20"))
SANITIZED = os.environ.get("VELTRA_SOAK_SANITIZED", "0") == "1"


def test_the_outside_hunt_briefly(built_plugins, tmp_path):
    ok, report = hunt(SECONDS, seed=3, max_hold=10.0 if SANITIZED else 1.0, workdir=tmp_path)
    assert ok, report
    assert report["junk completions"] > 0 and report["commands"] > 0
