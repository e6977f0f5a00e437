"""The plug-in libraries as the server meets them: exports, loading, version command."""
import re
import subprocess
import sys

import pytest

from veltra_harness import graphs, plugins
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
def test_only_the_three_entry_points_are_exported(server, plugin):
    out = subprocess.run(["nm", "-D", "--defined-only", str(server.library(plugin))],
                         capture_output=True, text=True, check=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert names == ["api_version", "load", "server_type"]


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_api_version_and_server_type_answer_without_load(server, plugin):
    # In a child interpreter, so that a faulty library cannot take the test run down.
    probe = ("import ctypes, sys\n"
             "lib = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_LOCAL)\n"
             "print(lib.api_version(), lib.server_type())\n")
    out = subprocess.run([sys.executable, "-c", probe, str(server.library(plugin))],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["3", "1" if server.is_supernova else "0"]


def test_plugins_load_and_register_their_query_units(any_rt_server):
    rt_server = any_rt_server
    startup = rt_server.log.since(0)
    for plugin in ALL:
        assert not [line for line in startup if plugin.name in line], startup
    assert not [line for line in startup if re.search(r"error|dlopen|not found", line, re.I)]
    # Each unit is known to the server: a graph using it loads.
    mark = rt_server.settled_mark()
    defs = [graphs.query_player(p) for p in ALL]
    rt_server.load_synthdefs(defs)
    assert rt_server.settle(mark) == []


@pytest.mark.parametrize("args", [(), (1,), (2.5, "text", b"\x00\x01"), (-1, -1, -1, -1)],
                         ids=["none", "int", "mixed", "many"])
def test_version_command_prints_the_build_id_whatever_its_arguments(any_rt_server, args):
    rt_server = any_rt_server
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
def test_version_without_the_leading_slash_is_not_a_command(any_rt_server, plugin):
    rt_server = any_rt_server
    mark = rt_server.settled_mark()
    rt_server.send("/cmd", plugin.cmd("version"))
    lines = rt_server.settle(mark)
    replies = [(m.path, m.args) for m in rt_server.replies(mark)]
    if rt_server.server.is_supernova:  # says so, and answers nothing
        assert (lines, replies) == ([f"unable to find cmd plugin: {plugin.cmd('version')}"], [])
    else:
        assert (lines, replies) == (["FAILURE IN SERVER /cmd failed"], [("/fail", ("/cmd", "failed"))])
