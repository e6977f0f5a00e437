"""Instances and their commands in a real-time server, over UDP.

Replies are compared byte for byte with what liblo encodes for the expected
path and int32 arguments; printed lines are compared exactly once the server
has settled.
"""
import itertools

import pytest

from veltra_harness import osc
from veltra_harness.plugins import ALL
from veltra_harness.rtserver import RealTimeServer

IDS = [p.name for p in ALL]
_ids = itertools.count(100)


def fresh_id():
    """An instance ID no other test of the module has used."""
    return next(_ids)


def exact_reply(server, mark, path, *ints, timeout=5.0):
    """The raw reply with `path` after `mark`, checked to be exactly path + ints."""
    message = server.wait_reply(path, mark, timeout)
    assert message is not None, f"no {path}; got {server.replies(mark)}"
    expected = osc.encode_message(path, *[osc.Typed("i", v) for v in ints])
    raws = [r for r in server.raw_replies(mark) if osc.decode_message(r).path == path]
    assert raws[0] == expected
    return message


def exact_failure(server, mark, plugin, message, ident, timeout=5.0):
    """The failure answer of an analysis after `mark`, checked byte for byte:
    "/fail" "<Name>/analyze" message ID."""
    ours = f"{plugin.name}/analyze"
    assert server.wait_reply("/fail", mark, timeout, where=lambda m: m.args[:1] == (ours,)) is not None, \
        f"no /fail; got {server.replies(mark)}"
    expected = osc.encode_message("/fail", f"{plugin.name}/analyze", message, osc.Typed("i", ident))
    assert [r for r in server.raw_replies(mark) if osc.decode_message(r).path == "/fail"] == [expected]


def command(server, plugin, suffix, *args):
    """Send /cmd "<Name>/<suffix>" args...; returns the mark taken before."""
    mark = server.settled_mark()
    server.send("/cmd", plugin.cmd(suffix), *args)
    return mark


def fewer_line(plugin):
    return f"WARNING: {plugin.name} received fewer parameters than expected"


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_new_with_only_an_id_warns_once_per_parameter_and_creates(rt_server, plugin):
    ident = fresh_id()
    mark = command(rt_server, plugin, "new", ident)
    exact_reply(rt_server, mark, f"/{plugin.name}/new", 1, ident)
    # eleven parameters for VeltraGraphGrain, nine for Loop, ten for Play; the
    # defaults need no correction, so nothing else is printed
    assert rt_server.settle(mark) == [fewer_line(plugin)] * len(plugin.parameters)
    mark = command(rt_server, plugin, "new", ident, *plugin.args())
    exact_reply(rt_server, mark, f"/{plugin.name}/new", 0, ident)


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_new_with_an_id_in_use_prints_the_line_and_replies_failure(rt_server, plugin):
    ident = fresh_id()
    mark = command(rt_server, plugin, "new", ident, *plugin.args())
    exact_reply(rt_server, mark, f"/{plugin.name}/new", 1, ident)
    assert rt_server.settle(mark) == []
    for _ in range(2):
        mark = command(rt_server, plugin, "new", ident, *plugin.args())
        exact_reply(rt_server, mark, f"/{plugin.name}/new", 0, ident)
        assert rt_server.settle(mark) == [f"ERROR: {plugin.name} ID {ident} already in use"]
        assert len(rt_server.replies(mark)) == 1
    # the first instance is still there until freed
    mark = command(rt_server, plugin, "free", ident)
    exact_reply(rt_server, mark, f"/{plugin.name}/free", 1, ident)
    mark = command(rt_server, plugin, "new", ident, *plugin.args())
    exact_reply(rt_server, mark, f"/{plugin.name}/new", 1, ident)


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
@pytest.mark.parametrize("ident", [0, 77, -3, 2147483647])
def test_free_and_analyze_of_unknown_ids(rt_server, plugin, ident):
    mark = command(rt_server, plugin, "free", ident)
    exact_reply(rt_server, mark, f"/{plugin.name}/free", 1, ident)
    assert rt_server.settle(mark) == []
    mark = command(rt_server, plugin, "analyze", ident)
    exact_failure(rt_server, mark, plugin, f"no instance with ID {ident}", ident)
    assert rt_server.settle(mark) == [f"ERROR: {plugin.name} no instance with ID {ident}"]
    assert len(rt_server.replies(mark)) == 1


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_set_params_never_answers_and_keeps_corrections_quiet(rt_server, plugin):
    ident = fresh_id()
    mark = command(rt_server, plugin, "setParams", ident, *plugin.args())
    assert rt_server.settle(mark) == [f"ERROR: {plugin.name} no instance with ID {ident}"]
    assert rt_server.replies(mark) == []
    mark = command(rt_server, plugin, "new", ident, *plugin.args())
    exact_reply(rt_server, mark, f"/{plugin.name}/new", 1, ident)
    mark = command(rt_server, plugin, "setParams", ident,
                   *plugin.args(threshold=1.5, maxFFTSize=1000, window=100000))
    assert rt_server.settle(mark) == []
    assert rt_server.replies(mark) == []
    # values still run dry the same way as for new
    mark = command(rt_server, plugin, "setParams", ident)
    assert rt_server.settle(mark) == [fewer_line(plugin)] * len(plugin.parameters)
    assert rt_server.replies(mark) == []


def test_a_missing_id_names_no_instance(rt_server):
    plugin = ALL[0]
    mark = command(rt_server, plugin, "analyze")
    assert rt_server.settle(mark) == [f"ERROR: {plugin.name} - {plugin.name}/analyze refused: its ID argument "
                                      "is missing; an instance ID is a 32-bit integer"]
    assert rt_server.replies(mark) == []


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_completion_messages_run_only_when_the_command_succeeds(any_rt_server, plugin):
    rt_server = any_rt_server
    ident = fresh_id()
    bus = ident  # a control bus of this test's own

    def bus_value():
        return rt_server.request("/c_get", bus, reply="/c_set").args

    def with_completion(suffix, value, *args):
        mark = command(rt_server, plugin, suffix, *args, osc.encode_message("/c_set", bus, value))
        rt_server.sync()  # after every stage of the command, so after its completion
        return mark

    rt_server.send("/c_set", bus, 0.0)
    with_completion("new", 1.0, ident, *plugin.args())
    assert bus_value() == (bus, 1.0)
    mark = with_completion("new", 2.0, ident, *plugin.args())  # ID in use: not performed
    assert bus_value() == (bus, 1.0)
    assert rt_server.settle(mark) == [f"ERROR: {plugin.name} ID {ident} already in use"]
    with_completion("setParams", 2.5, ident, *plugin.args())
    assert bus_value() == (bus, 2.5)
    with_completion("free", 3.0, ident)
    assert bus_value() == (bus, 3.0)


def test_flush_empties_only_its_own_plugins_store(any_rt_server):
    rt_server = any_rt_server
    idents = [fresh_id(), fresh_id()]
    for plugin in ALL:
        for ident in idents:
            mark = command(rt_server, plugin, "new", ident, *plugin.args())
            exact_reply(rt_server, mark, f"/{plugin.name}/new", 1, ident)
    flushed, kept = ALL[1], [ALL[0], ALL[2]]
    mark = command(rt_server, flushed, "flush")
    assert rt_server.settle(mark) == []
    assert rt_server.replies(mark) == []  # flush does not answer
    for ident in idents:
        mark = command(rt_server, flushed, "analyze", ident)
        exact_failure(rt_server, mark, flushed, f"no instance with ID {ident}", ident)
        assert rt_server.settle(mark) == [f"ERROR: {flushed.name} no instance with ID {ident}"]
        mark = command(rt_server, flushed, "new", ident, *flushed.args())
        exact_reply(rt_server, mark, f"/{flushed.name}/new", 1, ident)
    for plugin in kept:
        mark = command(rt_server, plugin, "new", idents[0], *plugin.args())
        exact_reply(rt_server, mark, f"/{plugin.name}/new", 0, idents[0])
    for plugin in ALL:  # leave the stores empty for the other tests
        rt_server.send("/cmd", plugin.cmd("flush"))
    rt_server.sync()


# Constraint corrections that each plug-in's create command reports; only the
# first parameter with a correction is printed.
CORRECTIONS = [
    ({"threshold": 1.5}, "threshold value (1.5) above absolute maximum (1)"),
    ({"threshold": -0.25}, "threshold value, -0.25, below absolute minimum 0"),
    ({"maxFFTSize": 100000}, "maxFFTSize value (100000) adjusted to power of two (131072)"),
    ({"threshold": 2.0, "maxFFTSize": 100000}, "threshold value (2) above absolute maximum (1)"),
]


@pytest.fixture(scope="module")
def quiet_server(built_plugins):
    with RealTimeServer(verbosity=0) as server:
        yield server


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
@pytest.mark.parametrize("overrides,text", CORRECTIONS)
def test_warnings_print_only_above_verbosity_zero_errors_always(rt_server, quiet_server,
                                                               plugin, overrides, text):
    for server, warns in ((rt_server, True), (quiet_server, False)):
        ident = fresh_id()
        mark = command(server, plugin, "new", ident, *plugin.args(**overrides))
        exact_reply(server, mark, f"/{plugin.name}/new", 1, ident)  # corrected, not refused
        expected = [f"WARNING: {plugin.name} - {text}"] if warns else []
        assert server.settle(mark) == expected
        mark = command(server, plugin, "new", ident, *plugin.args())
        assert server.settle(mark) == [f"ERROR: {plugin.name} ID {ident} already in use"]
