"""The real-server harness of tests/integration, imported from its folder.

The demo drives scsynth exactly as the integration tests do, so it uses their
harness as it is rather than a copy: score files, SynthDef files and the
non-real-time render (which never leaves a server process behind).
"""
import sys
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]
_HARNESS_PARENT = REPOSITORY / "tests" / "integration"
if str(_HARNESS_PARENT) not in sys.path:
    sys.path.insert(0, str(_HARNESS_PARENT))

from veltra_harness import nrt, plugins, synthdef  # noqa: E402
from veltra_harness.score import Score  # noqa: E402

BLOCK = nrt.BLOCK

__all__ = ["BLOCK", "REPOSITORY", "Score", "nrt", "plugins", "synthdef"]
