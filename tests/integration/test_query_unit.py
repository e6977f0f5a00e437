"""The query unit and the command family in non-real-time renders.

Commands are placed half-way through blocks (nrt.block_time), so each takes
effect in a known block and lines printed once per block can be counted
exactly. In this mode no command has anywhere to reply to.
"""
import numpy as np
import pytest

from veltra_harness import graphs, nrt, osc, synthdef
from veltra_harness.plugins import ALL
from veltra_harness.score import Score

IDS = [p.name for p in ALL]
T = nrt.block_time


def plugin_lines(render, plugin):
    return [line for line in render.lines if plugin.name in line]


def not_found(plugin, ident):
    return f"ERROR: {plugin.name} no instance with ID {ident}"


def player_score(plugin, controls=None):
    score = Score()
    score.add(0, "/d_recv", synthdef.encode_file([graphs.query_player(plugin, "player", controls)]))
    return score


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
@pytest.mark.parametrize("controls,instance,verbosity,complaint", [
    ("N-1", True, 1, True),
    ("N-1", True, 0, True),   # an error prints at any verbosity
    ("0", True, 1, True),
    ("N", True, 1, False),
    ("N+1", True, 1, False),
    ("N-1", False, 1, False),  # without an instance the unit checks nothing
])
def test_control_count_is_checked_when_the_unit_finds_its_instance(tmp_path, built_plugins, plugin,
                                                                   controls, instance, verbosity,
                                                                   complaint):
    n = plugin.slots
    count = {"N-1": n - 1, "0": 0, "N": n, "N+1": n + 1}[controls]
    score = player_score(plugin, count)
    if instance:
        score.add(0, "/cmd", plugin.cmd("new"), 1, *plugin.args())
    score.add(0, "/s_new", "player", 1000, 0, 0, "id", 1)
    end = T(20)
    r = nrt.render(score, tmp_path, end_time=end, verbosity=verbosity)
    assert r.returncode == 0, r.output
    assert len(r.audio) == 21 * nrt.BLOCK  # the server kept running
    expected = []
    if complaint:
        expected = [f"ERROR: {plugin.name} wrong number of arguments."
                    f"Fewer parameters than exepected. Got {count}expect at least{n}"]
    assert plugin_lines(r, plugin) == expected


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_unit_follows_its_id_input_and_reports_a_freed_instance_once(tmp_path, built_plugins, plugin):
    new, free = plugin.cmd("new"), plugin.cmd("free")
    score = player_score(plugin)
    score.add(0, "/cmd", new, 1, *plugin.args())
    score.add(0, "/cmd", new, 2, *plugin.args())
    score.add(0, "/s_new", "player", 1000, 0, 0, "id", 1)
    score.add(T(5), "/n_set", 1000, "id", 2.7)           # read truncated: instance 2
    score.add(T(10), "/cmd", free, 1)                    # no longer the unit's: silent
    score.add(T(15), "/cmd", free, 2)                    # its own: one line, when it starts missing it
    score.add(T(20), "/n_set", 1000, "id", 1)            # absent: the unit falls silent
    score.add(T(25), "/cmd", new, 1, *plugin.args())     # the ID did not change again: no wake
    score.add(T(30), "/cmd", free, 1)
    score.add(T(31), "/cmd", new, 3, *plugin.args())
    score.add(T(32), "/n_set", 1000, "id", 3)            # found again, then lost again: one more line
    score.add(T(34), "/cmd", free, 3)
    r = nrt.render(score, tmp_path, end_time=T(38), verbosity=1)
    assert r.returncode == 0, r.output
    assert plugin_lines(r, plugin) == [not_found(plugin, 2), not_found(plugin, 3)]


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_unit_whose_id_names_no_instance_stays_silent(tmp_path, built_plugins, plugin):
    score = player_score(plugin)
    score.add(0, "/s_new", "player", 1000, 0, 0, "id", 42)
    score.add(T(3), "/cmd", plugin.cmd("new"), 42, *plugin.args())  # does not wake the unit
    score.add(T(6), "/cmd", plugin.cmd("free"), 42)
    score.add(T(8), "/cmd", plugin.cmd("new"), 43, *plugin.args())
    score.add(T(10), "/n_set", 1000, "id", 43)                      # a change of ID does
    score.add(T(12), "/cmd", plugin.cmd("flush"))
    r = nrt.render(score, tmp_path, end_time=T(15), verbosity=1)
    assert r.returncode == 0, r.output
    assert plugin_lines(r, plugin) == [not_found(plugin, 43)]


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_commands_run_without_a_reply_address(tmp_path, built_plugins, plugin):
    # Completion messages write control bus 5, which a monitor synth plays,
    # so the render shows which of them ran and when.
    bus = 5

    def done(value):
        return osc.encode_message("/c_set", bus, value)

    score = Score()
    score.add(0, "/d_recv", synthdef.encode_file([graphs.bus_monitor()]))
    score.add(0, "/s_new", "bus-monitor", 1000, 0, 0, "bus", bus)
    score.add(T(2), "/cmd", plugin.cmd("new"), 1, *plugin.args(), done(0.75))
    score.add(T(4), "/cmd", plugin.cmd("new"), 1, *plugin.args(), done(0.25))  # in use
    score.add(T(6), "/cmd", plugin.cmd("free"), 1, done(-0.5))
    score.add(T(8), "/cmd", plugin.cmd("analyze"), 9, done(0.125))
    score.add(T(10), "/cmd", plugin.cmd("flush"))
    score.add(T(11), "/cmd", plugin.cmd("new"), 1, *plugin.args())
    r = nrt.render(score, tmp_path, end_time=T(12), verbosity=1)
    assert r.returncode == 0, r.output
    # the value reached at the start of each block, after K2A's ramp
    reached = r.audio[nrt.BLOCK::nrt.BLOCK, 0]
    expected = np.array([0, 0, 0.75, 0.75, 0.75, 0.75, -0.5, -0.5, 0.125, 0.125, 0.125, 0.125],
                        dtype=np.float32)
    np.testing.assert_array_equal(reached, expected)
    assert plugin_lines(r, plugin) == [f"ERROR: {plugin.name} ID 1 already in use",
                                       not_found(plugin, 9)]
