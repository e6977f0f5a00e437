"""Background analysis (`<Name>/analyzeInBg`) in real servers.

The analysis runs on the plug-in library's own threads, so a real-time server
(scsynth or supernova) keeps answering while it runs; it reports its progress, replies as
`<Name>/analyze` does once its model is out, and stops, publishing nothing,
when a newer request, free, flush or /quit comes first. A non-real-time
server (a score) analyses at once, as `<Name>/analyze` does.

The servers here analyse on one worker thread (VELTRA_ANALYSIS_THREADS=1), so
that the long source takes about a second however many cores the machine has:
long enough to be watched and interrupted, short enough for the test run.
"""
import itertools
import time

import numpy as np
import pytest

from veltra_harness import graphs, nrt, osc, servers, synthdef
from veltra_harness.plugins import ALL, PLAY
from veltra_harness.rtserver import RealTimeServer
from veltra_harness.score import Score

SR = 44100
BACKGROUND = "analyzeInBg"  # scsynth registers plug-in command names of up to 31 bytes
IDS = [p.name for p in ALL]
LONG, SHORT, CHANGING, UNALLOCATED = 50, 51, 52, 59  # buffers
LONG_SECONDS, SHORT_SECONDS = 80, 1
SETTINGS = {"window": 1024, "hop": 512, "fft": -1}
CLUSTERS = 3  # Grain's, fewer than the source's pitches: no cluster stays empty
SENTINEL = -7.0
REPORT_FRAMES = {"VeltraGraphGrain": 2, "VeltraGraphLoop": 4, "VeltraGraphPlay": 2}  # written only at this size
_ids = itertools.count(500)


def fresh_id():
    return next(_ids)


def pitched_sections(seconds, seed=3):
    """A tone whose pitch changes every 0.25 s through five values, over a little
    noise: frames alike within a pitch, unlike across (every analysis finds
    structure, and Loop's candidates stay few)."""
    n = np.arange(int(seconds * SR))
    pitches = np.array([220.0, 330.0, 440.0, 275.0, 550.0])
    f = pitches[(n // (SR // 4)) % len(pitches)]
    noise = np.random.default_rng(seed).standard_normal(len(n))
    return (0.4 * np.sin(2 * np.pi * f * n / SR) + 0.01 * noise).astype(np.float32)


def single_thread_server(verbosity=1, kind=servers.SCSYNTH):
    """A real-time server whose analyses run on one worker thread."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("VELTRA_ANALYSIS_THREADS", "1")
        server = RealTimeServer(verbosity=verbosity, server=kind)
        server.start()  # the environment is read when the server starts
    return server


def load_sources(server, folder):
    """Loads the long and short sources; returns their files by buffer."""
    paths = {}
    for buffer, seconds in ((LONG, LONG_SECONDS), (SHORT, SHORT_SECONDS)):
        paths[buffer] = nrt.write_sound(folder / f"source{buffer}.wav", pitched_sections(seconds), SR)
        server.request("/b_allocRead", buffer, str(paths[buffer]), reply="/done", timeout=20.0)
    return paths


@pytest.fixture(scope="module")
def server(built_plugins, tmp_path_factory):
    rt = single_thread_server()
    try:
        rt.server.sources = load_sources(rt.server, tmp_path_factory.mktemp("sources"))
        yield rt.server
    finally:
        rt.stop()


@pytest.fixture(scope="module", params=servers.under_test(), ids=str)
def each_server(request, built_plugins, tmp_path_factory):
    """`server`, then the same in supernova when it is under test: there the
    job's steps run on supernova's own non-real-time thread."""
    if not request.param.is_supernova:
        yield request.getfixturevalue("server")
        return
    rt = single_thread_server(kind=request.param)
    try:
        rt.server.sources = load_sources(rt.server, tmp_path_factory.mktemp("sources"))
        yield rt.server
    finally:
        rt.stop()


def settled(server, mark):
    """The lines printed since `mark`, without the clustering's own notice
    (k-means on this source may leave a cluster empty)."""
    return [line for line in server.settle(mark) if line != "Warning: empty cluster"]


def command(server, plugin, suffix, *args):
    """Send /cmd "<Name>/<suffix>" args...; returns the mark taken before."""
    mark = server.settled_mark()
    server.send("/cmd", plugin.cmd(suffix), *args)
    return mark


def arguments(plugin, **slots):
    common = {**SETTINGS, **({"nClusters": CLUSTERS} if "nClusters" in plugin.parameters else {})}
    return plugin.args(**{**common, **slots})


def create(server, plugin, ident, **slots):
    values = arguments(plugin, **slots)
    server.request("/cmd", plugin.cmd("new"), ident, *values, reply=f"/{plugin.name}/new")
    return values


def analysed(server, plugin, ident, mark, timeout=30.0):
    return server.wait_reply(f"/{plugin.name}/analyze", mark, timeout, where=lambda m: m.args == (ident,))


def progress(server, plugin, ident, mark):
    return [m.args[1] for m in server.replies(mark)
            if m.path == f"/{plugin.name}/progress" and m.args[0] == ident]


def wait_progress(server, plugin, ident, mark, timeout=20.0):
    message = server.wait_reply(f"/{plugin.name}/progress", mark, timeout, where=lambda m: m.args[0] == ident)
    assert message is not None, "the background analysis never reported its progress"


def drain(server, plugin):
    """Returns once every background job of the plug-in sent before has ended:
    the library runs them one at a time, so a quick one sent now replies after
    them."""
    ident = fresh_id()
    create(server, plugin, ident, source=SHORT)
    mark = server.mark()
    server.send("/cmd", plugin.cmd(BACKGROUND), ident)
    assert analysed(server, plugin, ident, mark) is not None
    server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")


def superseded_line(plugin, ident):
    return f"WARNING: {plugin.name} - background analysis of ID {ident} superseded by a newer request"


def ping_until(server, done, period=0.02, timeout=60.0):
    """Round trips (seconds) of /status and of /sync, both sent every `period`
    until done(); supernova answers /status on its I/O thread, /sync only
    after its non-real-time thread has passed it on."""
    mark = server.mark()
    first = next(_ids) * 1000
    sent, statuses, syncs = [], [], []

    def collect():
        count = sum(1 for m in server.replies(mark) if m.path == "/status.reply")
        statuses.extend([time.monotonic()] * (count - len(statuses)))
        # the harness's own queries leave out /synced: look for each one's answer
        while len(syncs) < len(sent) and server.wait_reply(
                "/synced", mark, 0.0, where=lambda m: m.args == (first + len(syncs),)) is not None:
            syncs.append(time.monotonic())

    deadline = time.monotonic() + timeout
    while not done() and time.monotonic() < deadline:
        server.send("/sync", first + len(sent))
        sent.append(time.monotonic())
        server.send("/status")
        time.sleep(period)
        collect()
    while min(len(statuses), len(syncs)) < len(sent) and time.monotonic() < deadline:
        time.sleep(0.001)
        collect()
    return [a - s for s, a in zip(sent, statuses)], [a - s for s, a in zip(sent, syncs)]


def player(plugin):
    return graphs.query_player(plugin, f"{plugin.name}-background-player")


def controls(plugin, values):
    pairs = []
    for name, value in zip(plugin.slot_names, values):
        pairs += [name, float(value)]
    return pairs


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_the_server_answers_throughout_and_the_model_plays_after_the_reply(each_server, plugin):
    server = each_server
    ident, report, bus, node = fresh_id(), 60, 61, 6000
    frames = REPORT_FRAMES[plugin.name]
    server.request("/b_alloc", report, frames, 1, reply="/done")
    server.send("/b_fill", report, 0, frames, SENTINEL)
    server.send("/c_set", bus, 0.0)
    server.request("/d_recv", synthdef.encode_file([player(plugin)]), reply="/done")
    values = create(server, plugin, ident, source=LONG, outputBuffer=report)
    server.send("/s_new", player(plugin).name, node, 0, 0, "id", ident, *controls(plugin, values))

    mark = command(server, plugin, BACKGROUND, ident, osc.encode_message("/c_set", bus, 1.0))
    began = time.monotonic()
    waits, syncs = ping_until(server, lambda: analysed(server, plugin, ident, mark, timeout=0.0) is not None)
    took = time.monotonic() - began
    assert analysed(server, plugin, ident, mark) is not None
    assert len(waits) >= 15, f"the analysis took only {took:.2f} s: too short to show anything"
    # A server held by the analysis would answer the first /status and /sync only at its end.
    assert len(syncs) == len(waits)
    assert max(waits) < 0.5, f"/status waited {max(waits):.3f} s"
    assert max(syncs) < 0.5, f"/sync waited {max(syncs):.3f} s"

    fractions = progress(server, plugin, ident, mark)
    assert len(fractions) >= 2 and all(0.0 <= f <= 1.0 for f in fractions)
    assert fractions == sorted(fractions)
    replies = [m.path for m in server.replies(mark) if m.path.startswith(f"/{plugin.name}/")]
    assert replies[-1] == f"/{plugin.name}/analyze", "progress after the reply"
    # the completion message ran before the reply; the playing unit took the model over
    assert server.request("/c_get", bus, reply="/c_set").args == (bus, 1.0)
    time.sleep(0.1)
    first = server.request("/b_get", report, 0, reply="/b_set").args[2]
    assert first != SENTINEL, "the model was not published"
    assert settled(server, mark) == []

    server.send("/n_free", node)
    server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")
    server.request("/b_free", report, reply="/done")


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_a_quick_analysis_replies_without_progress(server, plugin):
    ident = fresh_id()
    create(server, plugin, ident, source=SHORT)
    mark = command(server, plugin, BACKGROUND, ident)
    assert analysed(server, plugin, ident, mark) is not None
    assert progress(server, plugin, ident, mark) == []
    assert settled(server, mark) == []
    server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")


@pytest.mark.parametrize("newer", [BACKGROUND, "analyze"])
@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_a_newer_request_supersedes_a_running_background_analysis(each_server, plugin, newer):
    server = each_server
    ident = fresh_id()
    values = create(server, plugin, ident, source=LONG)
    mark = command(server, plugin, BACKGROUND, ident)
    wait_progress(server, plugin, ident, mark)
    # the newer request analyses the short source
    short = arguments(plugin, source=SHORT)
    server.send("/cmd", plugin.cmd("setParams"), ident, *short)
    server.send("/cmd", plugin.cmd(newer), ident)
    assert analysed(server, plugin, ident, mark) is not None
    assert settled(server, mark) == [superseded_line(plugin, ident)]
    later = server.mark()
    drain(server, plugin)
    answers = [m for m in server.replies(mark) if m.path == f"/{plugin.name}/analyze" and m.args == (ident,)]
    assert len(answers) == 1, "the superseded analysis replied"
    assert settled(server, later) == []
    assert values != short
    server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")


def test_the_superseding_model_is_the_one_that_plays(server):
    """Play reports the frame it plays: frames of the short source only."""
    ident, report, node = fresh_id(), 62, 6001
    server.request("/b_alloc", report, 2, 1, reply="/done")
    server.request("/d_recv", synthdef.encode_file([player(PLAY)]), reply="/done")
    create(server, PLAY, ident, source=LONG, outputBuffer=report, minDur=1_000_000, start=0.9)
    mark = command(server, PLAY, BACKGROUND, ident)
    wait_progress(server, PLAY, ident, mark)
    short = arguments(PLAY, source=SHORT, outputBuffer=report, minDur=1_000_000, start=0.9)
    server.send("/s_new", player(PLAY).name, node, 0, 0, "id", ident, *controls(PLAY, short))
    server.send("/cmd", PLAY.cmd(BACKGROUND), ident)
    assert analysed(server, PLAY, ident, mark) is not None
    time.sleep(0.2)  # the playing unit takes the model over at its next block
    short_frames = SHORT_SECONDS * SR // 512 + 1
    frame = server.request("/b_get", report, 0, reply="/b_set").args[2]
    assert 0 <= frame < short_frames, f"frame {frame} is not one of the short source's"
    server.send("/n_free", node)
    server.request("/cmd", PLAY.cmd("free"), ident, reply=f"/{PLAY.name}/free")
    server.request("/b_free", report, reply="/done")


@pytest.mark.parametrize("stop", ["free", "flush"])
@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_free_and_flush_stop_a_background_analysis(each_server, plugin, stop):
    server = each_server
    ident = fresh_id()
    create(server, plugin, ident, source=LONG)
    mark = command(server, plugin, BACKGROUND, ident)
    wait_progress(server, plugin, ident, mark)
    if stop == "free":
        server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")
    else:
        server.send("/cmd", plugin.cmd("flush"))
    stopped = server.mark()
    drain(server, plugin)
    assert analysed(server, plugin, ident, mark, timeout=0.0) is None
    assert progress(server, plugin, ident, stopped)[1:] == []  # one may have been on its way
    assert settled(server, mark) == []
    # the ID is free for a new instance, which analyses normally
    create(server, plugin, ident, source=SHORT)
    again = command(server, plugin, BACKGROUND, ident)
    assert analysed(server, plugin, ident, again) is not None
    server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")


@pytest.mark.parametrize("when", ["copying", "analysing"])
@pytest.mark.parametrize("change", ["/b_free", "/b_allocRead"])
def test_the_source_buffer_changed_during_a_background_analysis(each_server, change, when):
    """The job analyses a copy of the source: the buffer command is answered at
    once, and the job either fails for a buffer that changed while it copied
    (no reply) or analyses what it copied; never what came later, never a
    crash."""
    server, plugin, ident = each_server, PLAY, fresh_id()
    server.request("/b_allocRead", CHANGING, str(server.sources[LONG]), reply="/done", timeout=20.0)
    create(server, plugin, ident, source=CHANGING)
    mark = command(server, plugin, BACKGROUND, ident)
    if when == "analysing":
        wait_progress(server, plugin, ident, mark)
    changed = server.mark()
    if change == "/b_free":
        server.send("/b_free", CHANGING)
    else:
        server.send("/b_allocRead", CHANGING, str(server.sources[SHORT]))
    done = server.wait_reply("/done", changed, 2.0, where=lambda m: m.args == (change, CHANGING))
    assert done is not None, f"{change} was held by the analysis"
    if when == "analysing":
        assert analysed(server, plugin, ident, mark, timeout=0.0) is None, "the analysis is over already"
    drain(server, plugin)
    replied = analysed(server, plugin, ident, mark, timeout=0.0) is not None
    failed = [f"ERROR: {plugin.name} - A buffer changed while the background analysis copied it"]
    lines = settled(server, mark)
    if when == "analysing":
        assert replied and lines == []
    else:
        assert (replied and lines == []) or (not replied and lines == failed), (replied, lines)
    server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_errors_print_the_lines_of_analyze_and_fail_as_it_does(server, plugin):
    ident = fresh_id()
    error = f"ERROR: {plugin.name} - "
    create(server, plugin, ident, source=SHORT)
    for source, line in [(-1, error + "Source Buffer Supplied But Invalid"),
                         (UNALLOCATED, error + "Empty source buffer")]:
        server.send("/cmd", plugin.cmd("setParams"), ident, *arguments(plugin, source=source))
        lines, failures = [], []
        for kind in ("analyze", BACKGROUND):
            mark = command(server, plugin, kind, ident)
            drain(server, plugin)  # the background job ends on its own thread
            lines.append(settled(server, mark))
            assert analysed(server, plugin, ident, mark, timeout=0.0) is None, kind
            failures.append([m.args for m in server.replies(mark) if m.path == "/fail"])
        assert lines == [[line], [line]]
        failed = (f"{plugin.name}/analyze", line[len(error):], ident)
        assert failures == [[failed], [failed]]
    server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")
    # an unknown ID: the not-found line, and the failure, as analyze gives them
    mark = command(server, plugin, BACKGROUND, ident)
    assert server.wait_reply("/fail", mark, where=lambda m: m.args[-1:] == (ident,)) is not None
    assert analysed(server, plugin, ident, mark, timeout=0.0) is None
    assert settled(server, mark) == [f"ERROR: {plugin.name} no instance with ID {ident}"]


@pytest.mark.parametrize("kind", servers.under_test(), ids=str)
def test_quit_during_a_background_analysis_exits_cleanly(built_plugins, tmp_path, kind):
    rt = single_thread_server(kind=kind)
    try:
        scsynth = rt.server
        load_sources(scsynth, tmp_path)
        for ident, plugin in enumerate(ALL, start=1):
            create(scsynth, plugin, ident, source=LONG)
        mark = scsynth.mark()
        for ident, plugin in enumerate(ALL, start=1):
            scsynth.send("/cmd", plugin.cmd(BACKGROUND), ident)
        wait_progress(scsynth, ALL[0], 1, mark)
        quitting = scsynth.mark()
        scsynth.send("/quit")
        assert scsynth.wait_reply("/done", quitting, 5.0, where=lambda m: m.args == ("/quit",)) is not None
        # Each library stops its job and joins its threads; a sanitizer build
        # or a loaded machine may take a while, a hang would never end.
        assert scsynth.child.wait(30.0), f"{kind} did not end after /quit"
        assert scsynth.child.proc.returncode == 0, "\n".join(scsynth.lines(quitting))
        assert not any(p.name in line for line in scsynth.lines(quitting) for p in ALL)
    finally:
        rt.stop()


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_every_server_answers_the_background_command(any_rt_server, plugin, tmp_path):
    """A quick analysis in each server, at its default analysis threads: the
    reply comes, with nothing printed."""
    ident, source = fresh_id(), 70
    path = nrt.write_sound(tmp_path / "short.wav", pitched_sections(SHORT_SECONDS), SR)
    any_rt_server.request("/b_allocRead", source, str(path), reply="/done")
    create(any_rt_server, plugin, ident, source=source)
    mark = command(any_rt_server, plugin, BACKGROUND, ident)
    assert analysed(any_rt_server, plugin, ident, mark) is not None
    assert settled(any_rt_server, mark) == []
    any_rt_server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")
    any_rt_server.request("/b_free", source, reply="/done")


def test_a_score_analyses_at_once(built_plugins, tmp_path):
    """In a non-real-time render the command is <Name>/analyze: the synth that
    starts at the next event already plays the model, bit for bit as with
    analyze (a run without jumps)."""
    path = nrt.write_sound(tmp_path / "source.wav", pitched_sections(SHORT_SECONDS), SR)
    values = arguments(PLAY, source=0, minDur=1_000_000, start=0.25)
    renders = []
    for kind in ("analyze", BACKGROUND):
        score = Score()
        score.add(0, "/d_recv", synthdef.encode_file([player(PLAY)]))
        score.add(0, "/b_allocRead", 0, str(path))
        score.add(0, "/cmd", PLAY.cmd("new"), 1, *values)
        score.add(0, "/cmd", PLAY.cmd(kind), 1)
        score.add(nrt.block_time(1), "/s_new", player(PLAY).name, 1000, 0, 0, "id", 1, *controls(PLAY, values))
        r = nrt.render(score, tmp_path / kind, end_time=nrt.block_time(200), verbosity=1)
        assert r.returncode == 0, r.output
        assert not [line for line in r.lines if PLAY.name in line], r.output
        renders.append(r.audio)
    assert np.any(renders[0] != 0.0), "nothing played"
    np.testing.assert_array_equal(renders[0], renders[1])
