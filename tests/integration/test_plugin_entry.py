"""The plug-in libraries as the server meets them: exports, loading, version command."""
import re
import subprocess
import sys

import pytest

from veltra_harness import graphs, plugins, synthdef
from veltra_harness.plugins import ALL

VERSION_LINE = re.compile(r"^Norvane Toolkit: version ([0-9a-f]{40})$")
IDS = [p.name for p in ALL]


def expected_build_id():
    """The identifier configured into the build, when the build tree says so."""
    header = plugins.build_dir() / "generated" / "framework" / "BuildId.hpp"
    if not header.is_file():
        return None
    match = re.search(r'"([0-9a-f]{40})"', header.read_text())
    return match.group(1) if match else None


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_only_the_entry_points_are_exported(built_plugins, plugin):
    # unload: the server calls it at /quit, before it frees the world, so
    # that the background runner stops in time.
    out = subprocess.run(["nm", "-D", "--defined-only", str(plugin.library)],
                         capture_output=True, text=True, check=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert names == ["api_version", "load", "server_type", "unload"]


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_api_version_and_server_type_answer_without_load(built_plugins, plugin):
    # In a child interpreter, so that a faulty library cannot take the test run down.
    probe = ("import ctypes, sys\n"
             "lib = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_LOCAL)\n"
             "print(lib.api_version(), lib.server_type())\n")
    out = subprocess.run([sys.executable, "-c", probe, str(plugin.library)],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["3", "0"]


def test_plugins_load_and_register_their_query_units(rt_server):
    startup = rt_server.log.since(0)
    for plugin in ALL:
        assert not [line for line in startup if plugin.name in line], startup
    assert not [line for line in startup if re.search(r"error|dlopen|not found", line, re.I)]
    # Each unit is known to the server: a graph using it loads.
    mark = rt_server.settled_mark()
    defs = [graphs.query_player(p) for p in ALL]
    done = rt_server.request("/d_recv", synthdef.encode_file(defs), reply="/done")
    assert done.args == ("/d_recv",)
    assert rt_server.settle(mark) == []


@pytest.mark.parametrize("args", [(), (1,), (2.5, "text", b"\x00\x01"), (-1, -1, -1, -1)],
                         ids=["none", "int", "mixed", "many"])
def test_version_command_prints_the_build_id_whatever_its_arguments(rt_server, args):
    build_id = expected_build_id()
    for plugin in ALL:
        mark = rt_server.settled_mark()
        rt_server.send("/cmd", f"/{plugin.name}/version", *args)
        lines = rt_server.settle(mark)
        assert len(lines) == 1, lines
        match = VERSION_LINE.match(lines[0])
        assert match, lines[0]
        if build_id is not None:
            assert match.group(1) == build_id
        assert rt_server.replies(mark) == []  # the version command does not answer


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_version_without_the_leading_slash_is_not_a_command(rt_server, plugin):
    mark = rt_server.settled_mark()
    rt_server.send("/cmd", plugin.cmd("version"))
    lines = rt_server.settle(mark)
    assert lines == ["FAILURE IN SERVER /cmd failed"]
    replies = rt_server.replies(mark)
    assert [(m.path, m.args) for m in replies] == [("/fail", ("/cmd", "failed"))]
