"""Fixtures of the real-server tests: plug-in checks and servers that are always stopped."""
import pytest

from veltra_harness import plugins, servers
from veltra_harness.rtserver import RealTimeServer


@pytest.fixture(scope="session")
def built_plugins():
    """The three plug-ins; fails (not skips) when a library is missing, so that a
    broken build cannot pass as a green run."""
    missing = [str(p.library) for p in plugins.ALL if not p.library.is_file()]
    if missing:
        pytest.fail("plug-ins not built: " + ", ".join(missing)
                    + " (set VELTRA_PLUGIN_DIR to the build's plugins folder)")
    return plugins.ALL


@pytest.fixture(scope="module")
def rt_server(built_plugins):
    """One real-time server per test module, at verbosity 1 so that warnings print."""
    with RealTimeServer(verbosity=1) as server:
        yield server


def _checked(server):
    found = servers.problems(server)
    if found:
        pytest.fail(f"{server.name}: " + "; ".join(found))
    return server


@pytest.fixture(params=servers.under_test(), ids=str)
def server(request, built_plugins):
    """Each server under test in turn (servers.SCSYNTH, servers.SUPERNOVA), for renders."""
    return _checked(request.param)


@pytest.fixture(scope="module", params=servers.under_test(), ids=str)
def any_rt_server(request, built_plugins):
    """Like rt_server (and for scsynth, that very server), once per server under
    test; `any_rt_server.server` says which. supernova joins rt_server's JACK
    server, so that a module runs one JACK server whichever servers it tests."""
    scsynth = request.getfixturevalue("rt_server")
    if not _checked(request.param).is_supernova:
        yield scsynth
        return
    with RealTimeServer(verbosity=1, server=request.param, jack=scsynth.jack) as rt:
        yield rt
