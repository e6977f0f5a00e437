"""`<Name>/write` and `<Name>/read` in real servers: a model analysed once,
kept in a file, and read back by a new instance on the same source.

A model read back shows the same facts (`<Name>/frames`, `VeltraGraphLoop/loops`)
as the one written, and plays the same (a run without jumps in a score).
Refusals answer `/fail` with the command's name and the ID, print one ERROR line,
and leave the model that plays untouched. Both commands run on the library's
background runner in a real-time server, which keeps answering meanwhile; a read
supersedes a running background analysis; a write outlives a free of its instance.
"""
import itertools
import os
import time

import numpy as np
import pytest

from test_background import ping_until, pitched_sections, single_thread_server, superseded_line
from veltra_harness import graphs, nrt, osc, servers, synthdef
from veltra_harness.plugins import ALL, LOOP, PLAY
from veltra_harness.score import Score

SR = 44100
SOURCE, OTHER, LONG = 80, 81, 82  # buffers
SECONDS, LONG_SECONDS = 2.0, 60
SETTINGS = {"window": 1024, "hop": 512, "fft": -1}
FRAMES = int(SECONDS * SR) // 512 + 1
COLUMNS = {"VeltraGraphGrain": 3, "VeltraGraphLoop": 2, "VeltraGraphPlay": 2}
IDS = [p.name for p in ALL]
_ids = itertools.count(900)
_buffers = itertools.count(120)


@pytest.fixture(scope="module", params=servers.under_test(), ids=str)
def server(request, built_plugins, tmp_path_factory):
    """A real-time server (scsynth, then supernova when under test) with a short
    source, another of the same length, and a long one; analyses on one thread."""
    rt = single_thread_server(kind=request.param)
    try:
        folder = tmp_path_factory.mktemp("model-sources")
        for number, data in ((SOURCE, pitched_sections(SECONDS)), (OTHER, pitched_sections(SECONDS, seed=4)),
                             (LONG, pitched_sections(LONG_SECONDS))):
            path = nrt.write_sound(folder / f"source{number}.wav", data, SR)
            rt.server.request("/b_allocRead", number, str(path), reply="/done", timeout=20.0)
        yield rt.server
    finally:
        rt.stop()


def arguments(plugin, **slots):
    extra = {"nClusters": 3} if "nClusters" in plugin.parameters else {}
    return plugin.args(**{**SETTINGS, "source": SOURCE, **extra, **slots})


def create(server, plugin, **slots):
    ident = next(_ids)
    server.request("/cmd", plugin.cmd("new"), ident, *arguments(plugin, **slots), reply=f"/{plugin.name}/new")
    return ident


def analysed(server, plugin, **slots):
    ident = create(server, plugin, **slots)
    server.request("/cmd", plugin.cmd("analyze"), ident, reply=f"/{plugin.name}/analyze", timeout=60.0)
    return ident


def free(server, plugin, ident):
    server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")


def answer(server, plugin, suffix, ident, mark, timeout=30.0):
    """("ok", None) or ("fail", message) for the command's answer to `ident` since `mark`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for m in server.replies(mark):
            if m.path == f"/{plugin.name}/{suffix}" and m.args == (ident,):
                return "ok", None
            if m.path == "/fail" and m.args[0] == plugin.cmd(suffix) and m.args[2] == ident:
                return "fail", m.args[1]
        time.sleep(0.01)
    raise AssertionError(f"no answer to {suffix} {ident}")


def ask(server, plugin, suffix, ident, *args, timeout=30.0):
    """Sends the command; returns its answer and the lines printed meanwhile."""
    mark = server.settled_mark()
    server.send("/cmd", plugin.cmd(suffix), ident, *args)
    result = answer(server, plugin, suffix, ident, mark, timeout)
    return result, [line for line in server.settle(mark) if line != "Warning: empty cluster"]


def table(server, plugin, ident, suffix, rows, columns, *args):
    number = next(_buffers)
    server.request("/b_alloc", number, rows, columns, reply="/done")
    (status, message), _ = ask(server, plugin, suffix, ident, number, *args)
    assert status == "ok", message
    values = []
    while len(values) < rows * columns:
        size = min(256, rows * columns - len(values))
        values += list(server.request("/b_getn", number, len(values), size, reply="/b_setn").args[3:])
    server.request("/b_free", number, reply="/done")
    return np.array(values).reshape(rows, columns)


def facts(server, plugin, ident):
    """Everything the language sees of a model: its frames and, for Loop, the loops near a few requests."""
    shown = [table(server, plugin, ident, "frames", FRAMES, COLUMNS[plugin.name])]
    if plugin is LOOP:
        for start, end in ((0.0, 1.0), (0.2, 0.6), (0.5, 0.55)):
            shown.append(table(server, plugin, ident, "loops", 6, 3, 6, start, end))
    return shown


def assert_same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_a_model_read_back_shows_what_the_written_one_showed(server, plugin, tmp_path):
    path = str(tmp_path / f"{plugin.name}.model")
    original = analysed(server, plugin)
    before = facts(server, plugin, original)
    (status, message), lines = ask(server, plugin, "write", original, path)
    assert (status, message, lines) == ("ok", None, [])
    assert os.listdir(tmp_path) == [f"{plugin.name}.model"], "another file was left beside it"
    free(server, plugin, original)

    again = create(server, plugin)
    (status, message), lines = ask(server, plugin, "read", again, path)
    assert (status, message, lines) == ("ok", None, [])
    assert_same(facts(server, plugin, again), before)
    # written again from the model read, the file is the same, byte for byte
    copy = str(tmp_path / "copy.model")
    assert ask(server, plugin, "write", again, copy)[0] == ("ok", None)
    with open(path, "rb") as a, open(copy, "rb") as b:
        assert a.read() == b.read()
    free(server, plugin, again)


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_an_unknown_id_and_a_missing_path_are_refused_before_any_file_is_touched(server, plugin, tmp_path):
    """The command's own refusals, in the form analyses use: one ERROR line, the
    "/fail" reply with the command's name and the ID, and the completion message
    run, as a failed analysis runs it."""
    bus, ident = 91, create(server, plugin)
    unknown = next(_ids)
    cases = [  # command, instance, arguments, the ERROR line
        ("read", unknown, [str(tmp_path / "x.model")], f"ERROR: {plugin.name} no instance with ID {unknown}"),
        ("write", unknown, [str(tmp_path / "x.model")], f"ERROR: {plugin.name} no instance with ID {unknown}"),
        ("read", ident, [""], f"ERROR: {plugin.name} - {plugin.name}/read needs the path of a model file"),
        ("write", ident, [""], f"ERROR: {plugin.name} - {plugin.name}/write needs the path of a model file"),
        ("read", ident, [], f"ERROR: {plugin.name} - {plugin.name}/read needs the path of a model file"),
        ("write", ident, [7], f"ERROR: {plugin.name} - {plugin.name}/write needs the path of a model file"),
    ]
    for suffix, target, args, line in cases:
        server.send("/c_set", bus, 0.0)
        (status, message), lines = ask(server, plugin, suffix, target, *args,
                                       osc.encode_message("/c_set", bus, 1.0))
        assert (status, lines) == ("fail", [line]) and line.endswith(message), (suffix, args, message, lines)
        assert server.request("/c_get", bus, reply="/c_set").args == (bus, 1.0), "the completion did not run"
    assert os.listdir(tmp_path) == []
    free(server, plugin, ident)


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_refusals_answer_fail_and_the_live_model_plays_on(server, plugin, tmp_path):
    good = str(tmp_path / "good.model")
    ident = analysed(server, plugin)
    assert ask(server, plugin, "write", ident, good)[0] == ("ok", None)
    other_plugin = next(p for p in ALL if p is not plugin)
    foreign = analysed(server, other_plugin)
    assert ask(server, other_plugin, "write", foreign, str(tmp_path / "foreign.model"))[0] == ("ok", None)
    free(server, other_plugin, foreign)
    elsewhere = analysed(server, plugin, source=OTHER)
    assert ask(server, plugin, "write", elsewhere, str(tmp_path / "other-source.model"))[0] == ("ok", None)
    free(server, plugin, elsewhere)
    with open(good, "rb") as f:
        whole = f.read()
    (tmp_path / "truncated.model").write_bytes(whole[:len(whole) // 2])
    (tmp_path / "not-a-model.model").write_bytes(b"RIFF" + bytes(60))
    before = facts(server, plugin, ident)
    player = create(server, plugin, source=SOURCE)  # never analysed: nothing to write

    cases = [  # command, instance, path, a part of the message
        ("read", ident, str(tmp_path / "missing.model"), "missing.model"),
        ("read", ident, str(tmp_path / "foreign.model"), other_plugin.name),
        ("read", ident, str(tmp_path / "other-source.model"), "another sound"),
        ("read", ident, str(tmp_path / "truncated.model"), "truncated.model"),
        ("read", ident, str(tmp_path / "not-a-model.model"), "not-a-model.model"),
        ("read", ident, "", "path"),
        ("write", ident, str(tmp_path / "no-such-folder" / "x.model"), "no-such-folder"),
        ("write", ident, "", "path"),
        ("write", player, str(tmp_path / "nothing.model"), "No model"),
        ("read", 424242, good, "no instance with ID 424242"),
        ("write", 424242, good, "no instance with ID 424242"),
    ]
    for suffix, target, path, part in cases:
        (status, message), lines = ask(server, plugin, suffix, target, path)
        assert status == "fail" and part in message, (suffix, path, message)
        assert len(lines) == 1 and lines[0].startswith("ERROR: ") and message in lines[0], (suffix, path, lines)
    assert not (tmp_path / "nothing.model").exists()
    assert sorted(os.listdir(tmp_path)) == sorted(["good.model", "foreign.model", "other-source.model",
                                                   "truncated.model", "not-a-model.model"])
    assert_same(facts(server, plugin, ident), before)
    free(server, plugin, player)
    free(server, plugin, ident)


def test_the_server_answers_throughout_a_read_which_supersedes_an_analysis(server, tmp_path):
    plugin, path = PLAY, str(tmp_path / "long.model")
    written = analysed(server, plugin, source=LONG)
    assert ask(server, plugin, "write", written, path)[0] == ("ok", None)
    before = table(server, plugin, written, "frames", LONG_SECONDS * SR // 512 + 1, 2)
    free(server, plugin, written)

    ident = create(server, plugin, source=LONG)
    mark = server.settled_mark()
    server.send("/cmd", plugin.cmd("analyzeInBg"), ident)
    assert server.wait_reply(f"/{plugin.name}/progress", mark, 20.0, where=lambda m: m.args[0] == ident)
    server.send("/cmd", plugin.cmd("read"), ident, path)
    waits, syncs = ping_until(server, lambda: server.wait_reply(
        f"/{plugin.name}/read", mark, 0.0, where=lambda m: m.args == (ident,)) is not None)
    assert answer(server, plugin, "read", ident, mark) == ("ok", None)
    assert max(waits) < 0.5 and max(syncs) < 0.5, (max(waits), max(syncs))
    assert server.settle(mark) == [superseded_line(plugin, ident)]
    assert not [m for m in server.replies(mark) if m.path == f"/{plugin.name}/analyze"], "the analysis replied"
    np.testing.assert_array_equal(table(server, plugin, ident, "frames", len(before), 2), before)
    free(server, plugin, ident)


def test_a_write_outlives_a_free_and_runs_after_earlier_jobs(server, tmp_path):
    """Jobs run in the order sent: a write sent behind a long analysis of another
    instance waits for it; freeing its own instance meanwhile does not stop it."""
    plugin, path = PLAY, str(tmp_path / "after-free.model")
    ident = analysed(server, plugin)
    before = facts(server, plugin, ident)
    busy = create(server, plugin, source=LONG)
    mark = server.settled_mark()
    server.send("/cmd", plugin.cmd("analyzeInBg"), busy)
    server.send("/cmd", plugin.cmd("write"), ident, path)
    server.send("/cmd", plugin.cmd("free"), ident)
    assert answer(server, plugin, "write", ident, mark, timeout=60.0) == ("ok", None)
    assert server.wait_reply(f"/{plugin.name}/analyze", mark, 0.0, where=lambda m: m.args == (busy,)), \
        "the write did not wait for the analysis sent before it"
    again = create(server, plugin)
    assert ask(server, plugin, "read", again, path)[0] == ("ok", None)
    assert_same(facts(server, plugin, again), before)
    for done in (again, busy):
        free(server, plugin, done)


def test_the_completion_message_runs_after_the_answer_is_known(server, tmp_path):
    plugin, bus = PLAY, 90
    ident = analysed(server, plugin)
    for suffix, path, expected in (("write", str(tmp_path / "c.model"), "ok"),
                                   ("read", str(tmp_path / "c.model"), "ok"),
                                   ("read", str(tmp_path / "missing.model"), "fail")):
        server.send("/c_set", bus, 0.0)
        mark = server.settled_mark()
        server.send("/cmd", plugin.cmd(suffix), ident, path, osc.encode_message("/c_set", bus, 1.0))
        assert answer(server, plugin, suffix, ident, mark)[0] == expected
        assert server.request("/c_get", bus, reply="/c_set").args == (bus, 1.0), (suffix, path)
    free(server, plugin, ident)


def player(plugin):
    return graphs.query_player(plugin, f"{plugin.name}-model-file-player")


def controls(plugin, values):
    return synthdef.control_pairs(plugin.slot_names, values)


@pytest.mark.parametrize("plugin", [PLAY, LOOP], ids=lambda p: p.name)
def test_a_score_writes_and_reads_at_once(built_plugins, tmp_path, plugin):
    """In a non-real-time render both act in their stage 2: one score analyses and
    writes, another reads and plays at its next event, sample for sample as the
    analysed model plays (a run without jumps, a loop)."""
    source = nrt.write_sound(tmp_path / "source.wav", pitched_sections(SECONDS), SR)
    model = str(tmp_path / "score.model")
    slots = {"minDur": 1_000_000, "start": 0.25} if plugin is PLAY else {}
    values = arguments(plugin, source=0, **slots)
    renders = []
    for first in (("analyze",), ("analyze", "write"), ("read",)):
        score = Score()
        score.add(0, "/d_recv", synthdef.encode_file([player(plugin)]))
        score.add(0, "/b_allocRead", 0, str(source))
        score.add(0, "/cmd", plugin.cmd("new"), 1, *values)
        for suffix in first:
            score.add(0, "/cmd", plugin.cmd(suffix), 1, *([model] if suffix != "analyze" else []))
        score.add(nrt.block_time(1), "/s_new", player(plugin).name, 1000, 0, 0, "id", 1,
                  *controls(plugin, values))
        r = nrt.render(score, tmp_path / "-".join(first), end_time=nrt.block_time(200), verbosity=1)
        assert r.returncode == 0, r.output
        assert not [line for line in r.lines if plugin.name in line], r.output
        renders.append(r.audio)
    assert np.any(renders[0] != 0.0), "nothing played"
    np.testing.assert_array_equal(renders[1], renders[0])
    np.testing.assert_array_equal(renders[2], renders[0])
