"""`<Name>/frames` and `VeltraGraphLoop/loops` in a real server: the live
model's facts written into a buffer of one frame per analysis frame.

Values are checked against what the model itself shows elsewhere (a playing
synth's report, the facts of another column, the threshold in force);
the unit tests compare them pair by pair with the model's own answers. Then
the refusals: a buffer of another shape, none, an instance never analysed,
an unknown one, and one freed in the same bundle. In scsynth and supernova.
"""
import itertools
import math

import numpy as np
import pytest

from veltra_harness import graphs, nrt, osc, servers, synthdef
from veltra_harness.plugins import ALL, GRAIN, LOOP, PLAY
from veltra_harness.rtserver import RealTimeServer

SR = 44100
SOURCE = 40                      # buffer
SETTINGS = {"window": 1024, "hop": 512, "fft": -1}
SECONDS = 2.0
FRAMES = int(SECONDS * SR) // 512 + 1
COLUMNS = {"VeltraGraphGrain": 3, "VeltraGraphLoop": 2, "VeltraGraphPlay": 2}
IDS = [p.name for p in ALL]
_ids = itertools.count(700)
_buffers = itertools.count(100)


def pitched_sections(seconds):
    """Five pitches in turn, 0.25 s each: frames alike within a pitch, unlike
    across, with sudden changes between."""
    n = np.arange(int(seconds * SR))
    pitches = np.array([220.0, 330.0, 440.0, 275.0, 550.0])
    f = pitches[(n // (SR // 4)) % len(pitches)]
    noise = np.random.default_rng(5).standard_normal(len(n))
    return (0.4 * np.sin(2 * np.pi * f * n / SR) + 0.01 * noise).astype(np.float32)


@pytest.fixture(scope="module", params=servers.under_test(), ids=str)
def server(request, built_plugins, tmp_path_factory):
    """scsynth, then supernova when it is under test (its non-real-time thread is another one)."""
    rt = RealTimeServer(verbosity=1, server=request.param)
    rt.start()
    try:
        path = nrt.write_sound(tmp_path_factory.mktemp("frames") / "source.wav", pitched_sections(SECONDS), SR)
        rt.server.request("/b_allocRead", SOURCE, str(path), reply="/done", timeout=20.0)
        yield rt.server
    finally:
        rt.stop()


def arguments(plugin, **slots):
    extra = {"nClusters": 3} if "nClusters" in plugin.parameters else {}
    return plugin.args(**{**SETTINGS, "source": SOURCE, **extra, **slots})


def analysed_instance(server, plugin, **slots):
    ident = next(_ids)
    server.request("/cmd", plugin.cmd("new"), ident, *arguments(plugin, **slots), reply=f"/{plugin.name}/new")
    server.request("/cmd", plugin.cmd("analyze"), ident, reply=f"/{plugin.name}/analyze", timeout=30.0)
    return ident


def buffer(server, frames, channels):
    number = next(_buffers)
    server.request("/b_alloc", number, frames, channels, reply="/done")
    server.send("/b_fill", number, 0, frames * channels, -7.0)
    return number


def samples(server, number, count):
    """The buffer's first `count` samples, interleaved."""
    values = []
    while len(values) < count:
        size = min(256, count - len(values))
        reply = server.request("/b_getn", number, len(values), size, reply="/b_setn")
        values += list(reply.args[3:])
    return np.array(values, dtype=np.float64)


def ask(server, plugin, suffix, ident, *args):
    """Sends the command; returns its answer: ("ok", None) or ("fail", message), and the lines."""
    mark = server.settled_mark()
    server.send("/cmd", plugin.cmd(suffix), ident, *args)
    lines = server.settle(mark)  # the answer comes before /synced
    answer = next((m for m in server.replies(mark)
                   if m.path == f"/{plugin.name}/{suffix}" and m.args == (ident,)), None)
    failure = next((m for m in server.replies(mark) if m.path == "/fail" and m.args[0] == plugin.cmd(suffix)), None)
    if failure is not None:
        assert answer is None
        assert failure.args[2] == ident
        return ("fail", failure.args[1]), lines
    assert answer is not None, f"no answer to {suffix}"
    return ("ok", None), lines


def facts(server, plugin, ident):
    table = buffer(server, FRAMES, COLUMNS[plugin.name])
    (status, message), _ = ask(server, plugin, "frames", ident, table)
    assert status == "ok", message
    return samples(server, table, FRAMES * COLUMNS[plugin.name]).reshape(FRAMES, COLUMNS[plugin.name])


def test_play_edges_follow_the_threshold_and_the_nearest_distance(server):
    ident = analysed_instance(server, PLAY, threshold=0.3)
    table = facts(server, PLAY, ident)
    edges, nearest = table[:, 0], table[:, 1]
    assert np.all(edges >= 1), "a frame is joined to itself"
    # A frame has edges besides itself exactly when another frame lies nearer than the threshold.
    assert np.array_equal(edges > 1, nearest < 0.3)
    # Halfway between two frames' nearest distances, the count moves with the threshold.
    middle = float(np.median(nearest))
    server.send("/cmd", PLAY.cmd("setParams"), ident, *arguments(PLAY, threshold=middle))
    lower = facts(server, PLAY, ident)
    assert np.array_equal(lower[:, 1], nearest), "the distances are the model's, not the threshold's"
    assert np.array_equal(lower[:, 0] > 1, nearest < np.float32(middle))
    assert np.all(lower[:, 0] <= edges)
    server.send("/cmd", PLAY.cmd("setParams"), ident, *arguments(PLAY, threshold=0.0))
    assert np.all(facts(server, PLAY, ident)[:, 0] == 0), "no edge at threshold 0"


def test_grain_clusters_bars_and_edges(server):
    ident = analysed_instance(server, GRAIN, threshold=0.3)
    table = facts(server, GRAIN, ident)
    labels, barred, edges = table[:, 0], table[:, 1], table[:, 2]
    assert set(np.unique(labels)) <= {0.0, 1.0, 2.0} and len(np.unique(labels)) > 1
    assert set(np.unique(barred)) == {0.0, 1.0}, "the pitch changes bar frames"
    assert np.all(edges[barred == 1] == 0), "a barred frame has no edge"
    assert np.all(edges[barred == 0] >= 1)
    # Edges stay inside the frame's cluster, among the frames not barred.
    for t in range(FRAMES):
        if barred[t] == 0:
            assert edges[t] <= np.sum((labels == labels[t]) & (barred == 0))


def test_loop_frames_and_nearest_loops_agree_with_playback(server):
    ident = analysed_instance(server, LOOP, start=0.2, end=0.8)
    table = facts(server, LOOP, ident)
    marks, starting = table[:, 0], table[:, 1]
    assert set(np.unique(marks)) <= {0.0, 1.0}
    # What the playing model reports: its loop and its candidate count.
    report = buffer(server, 4, 1)
    server.request("/d_recv", synthdef.encode_file([graphs.query_player(LOOP)]), reply="/done")
    node = 7100
    values = arguments(LOOP, start=0.2, end=0.8, outputBuffer=report)
    pairs = [x for name, value in zip(LOOP.slot_names, values) for x in (name, float(value))]
    server.send("/s_new", graphs.query_player(LOOP).name, node, 0, 0, "id", ident, *pairs)
    server.sync()
    for _ in range(50):
        loop_start, loop_end, _, candidates = samples(server, report, 4)
        if candidates != -7.0:
            break
    server.send("/n_free", node)
    assert candidates == np.sum(starting), "one count per candidate, by its start frame"
    assert candidates > 3

    count = 4
    rows = buffer(server, count, 3)
    (status, message), _ = ask(server, LOOP, "loops", ident, rows, count, 0.2, 0.8)
    assert status == "ok", message
    loops = samples(server, rows, count * 3).reshape(count, 3)
    request = (round(FRAMES * 0.2), round(FRAMES * 0.8))
    for s, e, d in loops:
        assert starting[int(s)] > 0, "each loop is a candidate"
        assert math.isclose(d, math.hypot(s - request[0], e - request[1]), rel_tol=1e-6)
    assert list(loops[:, 2]) == sorted(loops[:, 2]), "nearest first"
    assert loops[0, 2] == pytest.approx(math.hypot(loop_start - request[0], loop_end - request[1]))


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_refusals(server, plugin):
    columns = COLUMNS[plugin.name]
    ident = analysed_instance(server, plugin)
    cases = [
        ("frames one short", (buffer(server, FRAMES - 1, columns),), f"needs a buffer of {FRAMES} frames"),
        ("a channel too many", (buffer(server, FRAMES, columns + 1),), f"and {columns} channels"),
        ("no buffer", (-1,), "needs a buffer"),
    ]
    for what, args, text in cases:
        (status, message), lines = ask(server, plugin, "frames", ident, *args)
        assert status == "fail" and text in message, what
        assert f"ERROR: {plugin.name} - {message}" in lines, what

    fresh = next(_ids)
    server.request("/cmd", plugin.cmd("new"), fresh, *arguments(plugin), reply=f"/{plugin.name}/new")
    (status, message), _ = ask(server, plugin, "frames", fresh, buffer(server, FRAMES, columns))
    assert status == "fail" and "needs an analysed model" in message
    (status, message), lines = ask(server, plugin, "frames", 99999, buffer(server, FRAMES, columns))
    assert (status, message) == ("fail", "no instance with ID 99999")
    assert f"ERROR: {plugin.name} no instance with ID 99999" in lines

    # Freed in the same bundle: the command that came first keeps the instance alive.
    table = buffer(server, FRAMES, columns)
    mark = server.settled_mark()
    server.send_raw(osc.encode_bundle(0, [("/cmd", plugin.cmd("frames"), ident, table),
                                          ("/cmd", plugin.cmd("free"), ident),
                                          ("/cmd", plugin.cmd("frames"), ident, table)]))
    server.settle(mark)
    answers = [m for m in server.replies(mark) if m.path in (f"/{plugin.name}/frames", "/fail")]
    assert [m.path for m in answers] == [f"/{plugin.name}/frames", "/fail"]
    assert answers[1].args == (plugin.cmd("frames"), f"no instance with ID {ident}", ident)
    assert np.all(samples(server, table, FRAMES * columns) != -7.0), "the first one wrote the buffer"


def test_loops_refusals(server):
    ident = analysed_instance(server, LOOP)
    for what, args, text in [
        ("rows one short", (buffer(server, 2, 3), 3, 0.1, 0.9), "needs a buffer of 3 frames and 3 channels"),
        ("two channels", (buffer(server, 3, 2), 3, 0.1, 0.9), "needs a buffer of 3 frames and 3 channels"),
        ("no count", (buffer(server, 1, 3), 0, 0.1, 0.9), "a count of at least 1"),
    ]:
        (status, message), _ = ask(server, LOOP, "loops", ident, *args)
        assert status == "fail" and text in message, what
    fresh = next(_ids)
    server.request("/cmd", LOOP.cmd("new"), fresh, *arguments(LOOP), reply="/VeltraGraphLoop/new")
    (status, message), _ = ask(server, LOOP, "loops", fresh, buffer(server, 2, 3), 2, 0.1, 0.9)
    assert status == "fail" and "needs an analysed model" in message
