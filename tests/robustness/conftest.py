"""Fixtures of the robustness tests: the real-server harness of tests/integration,
plug-in checks, and one real-time server per module."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "integration"))

from veltra_harness import plugins  # noqa: E402
from veltra_harness.rtserver import RealTimeServer  # noqa: E402


@pytest.fixture(scope="session")
def built_plugins():
    """The three plug-ins; fails (not skips) when a library is missing."""
    missing = [str(p.library) for p in plugins.ALL if not p.library.is_file()]
    if missing:
        pytest.fail("plug-ins not built: " + ", ".join(missing)
                    + " (set VELTRA_PLUGIN_DIR to the build's plugins folder)")
    return plugins.ALL


@pytest.fixture(scope="module")
def rt_server(built_plugins):
    """One real-time server per module, at verbosity 1 so that warnings print too."""
    with RealTimeServer(verbosity=1) as server:
        yield server
