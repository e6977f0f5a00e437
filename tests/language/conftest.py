"""Fixtures of the language tests: an sclang runner per test, the plug-ins under test."""
import os
import sys
from pathlib import Path

import pytest

from sclang import REPO_ROOT, Sclang

# The real-server harness of the integration tests (servers, renders, processes).
sys.path.insert(0, str(REPO_ROOT / "tests" / "integration"))

from veltra_harness import plugins  # noqa: E402


@pytest.fixture
def sclang(tmp_path):
    return Sclang(tmp_path / "sclang")


@pytest.fixture(scope="session")
def built_plugins():
    """Fails (not skips) when a library is missing, so that a broken build cannot pass."""
    missing = [str(p.library) for p in plugins.ALL if not p.library.is_file()]
    if missing:
        pytest.fail("plug-ins not built: " + ", ".join(missing)
                    + " (set VELTRA_PLUGIN_DIR to the build's plugins folder)")
    return Path(plugins.plugin_dir())
