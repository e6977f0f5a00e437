"""Failed analyses answer, in real-time servers (scsynth, and supernova where it
runs here).

An analysis that produced no model answers the server's own failure form,
`/fail "<Name>/analyze" <message> ID`, for `<Name>/analyze` and
`<Name>/analyzeInBg` alike, and prints the ERROR line it always printed; one
that produced a model answers `/<Name>/analyze ID` as before. Answers keep the
order of the requests. The analysis also warns of what it would quietly get
wrong: a silent channel 0 beside a channel with sound, a hop beyond the
source.

Replies are compared byte for byte with what liblo encodes.
"""
import itertools
import time

import numpy as np
import pytest

from veltra_harness import nrt, osc
from veltra_harness.plugins import ALL, GRAIN

SR = 44100
KINDS = ("analyze", "analyzeInBg")
IDS = [p.name for p in ALL]
TONE, STEREO, LONG, EMPTY = 70, 71, 72, 79  # EMPTY is never allocated
BUS = 60  # a control bus the completion messages write
_ids = itertools.count(900)


def fresh_id():
    return next(_ids)


def tone(seconds, frequency=330.0):
    n = np.arange(int(seconds * SR))
    return (0.4 * np.sin(2 * np.pi * frequency * n / SR)).astype(np.float32)


@pytest.fixture(scope="module")
def server(any_rt_server, tmp_path_factory):
    """The server under test with the sources: a one-second tone, the same tone in
    the second channel only of a stereo buffer, and a long silence that no
    analysis at a hop of one sample fits in memory (a million frames: terabytes
    of frame distances)."""
    rt = any_rt_server
    folder = tmp_path_factory.mktemp(f"failure-sources-{rt.server}")
    mono = nrt.write_sound(folder / "tone.wav", tone(1.0), SR)
    right = nrt.write_sound(folder / "right.wav", np.stack([np.zeros(SR, np.float32), tone(1.0)], axis=1), SR)
    rt.request("/b_allocRead", TONE, str(mono), reply="/done", timeout=20.0)
    rt.request("/b_allocRead", STEREO, str(right), reply="/done", timeout=20.0)
    rt.request("/b_alloc", LONG, 1_000_000, 1, reply="/done", timeout=20.0)
    yield rt
    for plugin in ALL:
        rt.send("/cmd", plugin.cmd("flush"))
    for buffer in (TONE, STEREO, LONG):
        rt.request("/b_free", buffer, reply="/done")


def arguments(plugin, **slots):
    common = {"window": 2048, "hop": 512, "fft": -1, **({"nClusters": 3} if plugin is GRAIN else {})}
    return plugin.args(**{**common, **slots})


def create(server, plugin, ident, **slots):
    server.request("/cmd", plugin.cmd("new"), ident, *arguments(plugin, **slots), reply=f"/{plugin.name}/new")
    server.sync()  # new answers before its last stage links the instance for setParams


def fail_bytes(plugin, message, ident):
    return osc.encode_message("/fail", f"{plugin.name}/analyze", message, osc.Typed("i", ident))


def answers(server, plugin, mark):
    """The raw answers of analyses since `mark` (replies and failures), once
    every request sent before has been answered."""
    lines = server.settle(mark)
    raws = [r for r in server.raw_replies(mark)
            if osc.decode_message(r).path in (f"/{plugin.name}/analyze", "/fail")]
    return raws, [line for line in lines if line != "Warning: empty cluster"]


def answered(server, plugin, ident, mark, timeout=30.0):
    """Waits for the answer of an analysis of `ident`: its reply or its failure."""
    def is_answer(message):
        return (message.path == f"/{plugin.name}/analyze" and message.args == (ident,)) or \
            (message.path == "/fail" and message.args[:1] == (f"{plugin.name}/analyze",)
             and message.args[-1:] == (ident,))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(is_answer(m) for m in server.replies(mark)):
            return True
        time.sleep(0.005)
    return False


def analyse(server, plugin, kind, ident, *completion):
    """Sends the analysis and waits for its answer: (raw answers, lines)."""
    mark = server.settled_mark()
    server.send("/cmd", plugin.cmd(kind), ident, *completion)
    assert answered(server, plugin, ident, mark), f"no answer to {kind} {ident}: {server.replies(mark)}"
    return answers(server, plugin, mark)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_an_unknown_id_fails_after_the_completion_message(server, plugin, kind):
    ident = fresh_id()
    create(server, plugin, ident, source=TONE)
    server.send("/cmd", plugin.cmd("flush"))
    server.send("/c_set", BUS, 0.0)
    raws, lines = analyse(server, plugin, kind, ident, osc.encode_message("/c_set", BUS, float(ident)))
    assert raws == [fail_bytes(plugin, f"no instance with ID {ident}", ident)]
    assert lines == [f"ERROR: {plugin.name} no instance with ID {ident}"]
    # the completion message ran, as for every answered analysis
    assert server.request("/c_get", BUS, reply="/c_set").args == (BUS, float(ident))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_error_results_fail_with_their_message(server, plugin, kind):
    ident = fresh_id()
    cases = [({"source": EMPTY}, "Empty source buffer", None),
             ({"source": -1}, "Source Buffer Supplied But Invalid", None),
             ({"source": LONG, "hop": 1}, None, "Not enough memory to analyse the source: its 1000001 frames need "
                                                "about ")]
    if plugin is GRAIN:
        cases.append(({"source": TONE, "nClusters": 50},
                      "Analysis failed: too few frames for 50 clusters: the source has 87 frames and at least 103 "
                      "are needed; ask for fewer clusters or analyse a longer source", None))
    create(server, plugin, ident, source=TONE)
    for slots, message, prefix in cases:
        server.send("/cmd", plugin.cmd("setParams"), ident, *arguments(plugin, **slots))
        raws, lines = analyse(server, plugin, kind, ident)
        assert len(raws) == 1 and len(lines) == 1, (slots, raws, lines)
        failure = osc.decode_message(raws[0])
        if message is None:  # the estimate's figure is the plug-in's own
            message = failure.args[1]
            assert message.startswith(prefix), message
        assert raws == [fail_bytes(plugin, message, ident)], slots
        assert lines == [f"ERROR: {plugin.name} - {message}"], slots
    # the instance is still there, and a good analysis answers as it always did
    server.send("/cmd", plugin.cmd("setParams"), ident, *arguments(plugin, source=TONE))
    raws, lines = analyse(server, plugin, kind, ident)
    assert raws == [osc.encode_message(f"/{plugin.name}/analyze", osc.Typed("i", ident))]
    assert lines == []
    server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_answers_keep_the_order_of_the_requests(server, plugin):
    """A failure found at once must not overtake the answer of an analysis sent
    before it: the language takes each answer for its oldest request."""
    good, gone = fresh_id(), fresh_id()
    create(server, plugin, good, source=TONE)
    mark = server.settled_mark()
    for ident in (good, gone, good):
        server.send("/cmd", plugin.cmd("analyze"), ident)
    assert answered(server, plugin, good, mark)
    raws, _ = answers(server, plugin, mark)
    analysed = osc.encode_message(f"/{plugin.name}/analyze", osc.Typed("i", good))
    assert raws == [analysed, fail_bytes(plugin, f"no instance with ID {gone}", gone), analysed]
    server.request("/cmd", plugin.cmd("free"), good, reply=f"/{plugin.name}/free")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_warnings_of_a_silent_channel_zero_and_a_hop_beyond_the_source(server, plugin, kind):
    ident = fresh_id()
    warning = f"WARNING: {plugin.name} - "
    cases = [({"source": STEREO},
              warning + "channel 0 of the source buffer is silent but channel 1 is not: only channel 0 is analysed")]
    if plugin is not GRAIN:  # a single frame is too few for Grain's clustering: that fails instead
        cases.append(({"source": TONE, "hop": 1_000_000_000},
                      warning + "hop size (1000000000) beyond the source's length (44100 samples): the analysis "
                                "has a single frame; use a smaller hop"))
    create(server, plugin, ident)
    for slots, line in cases:
        server.send("/cmd", plugin.cmd("setParams"), ident, *arguments(plugin, **slots))
        raws, lines = analyse(server, plugin, kind, ident)
        assert lines == [line], slots  # once per analysis
        assert raws == [osc.encode_message(f"/{plugin.name}/analyze", osc.Typed("i", ident))], slots
    server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")
