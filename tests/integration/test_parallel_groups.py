"""Parallel groups: in supernova the units of one group run on several DSP threads at once.

The same score renders in scsynth (a parallel group is a plain group there)
and in supernova with four DSP threads. Each instance has its own report
buffer; some share their source. Instances that play without jumping are
deterministic, so their audio must not depend on the server or the number of
threads. Two units of one instance in one parallel group are not a way to
play it (they would take turns at its walk even in scsynth): there the point
is that the server lives through it and plays.
"""
import time

import numpy as np
import pytest

from veltra_harness import graphs, nrt, servers, sources, synthdef
from veltra_harness.plugins import ALL, GRAIN, LOOP, PLAY
from veltra_harness.score import Score

SR = 44100
GROUP = 100
NEVER = 1_000_000  # a minDur that no render here plays out: no jumps
ALONE = 4          # instances with a unit each, on buses 0 .. ALONE - 1
SHARED_BUSES = (ALONE, ALONE + 1)  # two units of one more instance
BLOCKS = 160


def player(bus):
    g = synthdef.SynthDef(f"player{bus}", controls={"id": 0, **dict(zip(PLAY.slot_names, PLAY.defaults))})
    signal = g.ar(PLAY.query, 1, g["id"], *[g[n] for n in PLAY.slot_names])
    g.ar("Out", bus, signal, outputs=0)
    return g


def render(tmp_path, server):
    first_report = 10
    score = Score()
    buses = [*range(ALONE), *SHARED_BUSES]
    score.add_synthdefs(0, [player(bus) for bus in buses])
    for number, seed in enumerate((1, 2)):
        path = nrt.write_sound(tmp_path / f"source{number}.wav", sources.white_noise(8000, seed=seed), SR)
        score.add(0, "/b_allocRead", number, str(path))
    score.add(0, "/p_new", GROUP, 0, 0)
    instances = [*range(1, ALONE + 1), ALONE + 1, ALONE + 1]
    for bus, ident in zip(buses, instances):
        report = first_report + ident
        values = PLAY.args(source=ident % 2, outputBuffer=report, window=256, hop=nrt.BLOCK, fft=-1,
                           minDur=NEVER, start=0.1 * ident)
        if bus != SHARED_BUSES[1]:  # the second shared unit's instance exists already
            score.add(0, "/b_alloc", report, 2, 1)
            score.add(0, "/cmd", PLAY.cmd("new"), ident, *values)
            score.add(0, "/cmd", PLAY.cmd("analyze"), ident)
        pairs = [x for name, value in zip(PLAY.slot_names, values) for x in (name, float(value))]
        score.add(0, "/s_new", f"player{bus}", 1000 + bus, 0, GROUP, "id", ident, *pairs)
    r = nrt.render(score, tmp_path / server.name, channels=len(buses), end_time=nrt.block_time(BLOCKS - 1),
                   verbosity=1, server=server)
    assert r.returncode == 0, r.output
    assert len(r.audio) == BLOCKS * nrt.BLOCK, r.output
    return r.audio


@pytest.fixture(scope="module")
def supernova():
    if servers.SUPERNOVA not in servers.under_test():
        pytest.skip("supernova's plug-ins are not built")
    found = servers.problems(servers.SUPERNOVA)
    if found:
        pytest.fail("; ".join(found))
    return servers.SUPERNOVA.with_threads(4)


def test_units_in_a_parallel_group_play_as_in_scsynth(tmp_path, built_plugins, supernova):
    serial = render(tmp_path, servers.SCSYNTH)
    parallel = render(tmp_path, supernova)
    assert np.abs(serial[:, :ALONE]).max(axis=0).min() > 0.1  # every instance sounds
    np.testing.assert_array_equal(parallel[:, :ALONE], serial[:, :ALONE])
    shared = parallel[:, list(SHARED_BUSES)]
    assert np.isfinite(shared).all()
    assert np.abs(shared).sum(axis=1)[-BLOCKS // 2 * nrt.BLOCK:].max() > 0.1  # and it still plays


def test_every_plugin_plays_in_a_parallel_group_in_real_time(any_rt_server, tmp_path):
    rt = any_rt_server
    source, group = 60, 400
    path = nrt.write_sound(tmp_path / "chord.wav", sources.steady_chord(SR), SR)
    rt.request("/b_allocRead", source, str(path), reply="/done")
    rt.load_synthdefs([graphs.query_player(p, f"parallel-{p.name}") for p in ALL])
    mark = rt.settled_mark()
    rt.send("/p_new", group, 0, 0)
    report_frames = {GRAIN: 2, LOOP: 4, PLAY: 2}
    for i, plugin in enumerate(ALL):
        ident, report = 700 + i, source + 1 + i
        rt.request("/b_alloc", report, report_frames[plugin], 1, reply="/done")
        args = plugin.args(source=source, outputBuffer=report, **({"nClusters": 1} if plugin is GRAIN else {}))
        rt.request("/cmd", plugin.cmd("new"), ident, *args, reply=f"/{plugin.name}/new")
        rt.request("/cmd", plugin.cmd("analyze"), ident, reply=f"/{plugin.name}/analyze", timeout=20)
        pairs = [x for name, value in zip(plugin.slot_names, args) for x in (name, float(value))]
        rt.send("/s_new", f"parallel-{plugin.name}", 800 + i, 0, group, "id", ident, *pairs)

    def reports():
        return {p: rt.request("/b_getn", source + 1 + i, 0, report_frames[p], reply="/b_setn").args[3:]
                for i, p in enumerate(ALL)}

    time.sleep(0.3)
    before = reports()
    time.sleep(0.5)
    after = reports()
    for plugin in (GRAIN, PLAY):  # the frame played moves on
        assert after[plugin][0] != before[plugin][0], (plugin.name, before[plugin], after[plugin])
    loop_start, loop_end, _, candidates = after[LOOP]
    assert loop_start < loop_end and candidates > 0, after[LOOP]
    rt.send("/n_free", group)
    for i, plugin in enumerate(ALL):
        rt.request("/cmd", plugin.cmd("free"), 700 + i, reply=f"/{plugin.name}/free")
        rt.request("/b_free", source + 1 + i, reply="/done")
    rt.request("/b_free", source, reply="/done")
    assert rt.settle(mark) == []
