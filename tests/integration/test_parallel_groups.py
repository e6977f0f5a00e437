"""supernova's parallel groups: the units of one group run on several DSP threads at once.

The same score renders in scsynth (a parallel group is a plain group there)
and in supernova with four DSP threads. Each instance has its own report
buffer; some share their source. Instances that play without jumping are
deterministic, so their audio must not depend on the server or the number of
threads. Two units of one instance in one parallel group are not a way to
play it (they would take turns at its walk even in scsynth): there the point
is that the server lives through it and plays.
"""
import numpy as np
import pytest

from veltra_harness import nrt, servers, sources, synthdef
from veltra_harness.plugins import PLAY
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
