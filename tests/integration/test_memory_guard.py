"""The memory guard in a real server run at a limit (VELTRA_MEMORY_LIMIT).

The limit stands for a machine of that many bytes running scsynth alone; an
analysis is admitted only while what the process holds, plus everything the
running analyses of all three plug-ins have reserved, leaves the margin free
(1 GiB at these sizes). Six background analyses, two per plug-in, started
together on sources whose models cannot all fit: the first ones run and
complete, later ones are refused with the out-of-memory line and /fail, and
the server's peak resident size never comes near the limit. One block of
shared memory holds the account for the whole process and goes with it.
"""
import os
import re
import time
from pathlib import Path

import numpy as np
import pytest

from veltra_harness import nrt, osc, synthdef, graphs
from veltra_harness.plugins import ALL, LOOP
from veltra_harness.rtserver import RealTimeServer

SR = 44100
GIB = 1 << 30
MARGIN = GIB
BUDGET = 900_000_000  # above the margin: what scsynth itself holds (about 150 MB), the six source copies made before the checks (42 MB each) and what the analyses share
LIMIT = MARGIN + BUDGET
SECONDS = 120  # T = 10336 at hop 512: a graph model of about 150 MB (a byte per frame pair and the samples)
# Under AddressSanitizer on two CPUs the six analyses of one test take about two minutes together: the
# tests check the guard's decisions, so they wait longer there rather than decide on a clock.
PATIENCE = 3.0 if "ASAN_OPTIONS" in os.environ else 1.0
LONG, SHORT, REPORT = 70, 71, 72
SETTINGS = {"window": 1024, "hop": 512, "fft": -1}
BACKGROUND = "analyzeInBg"


def pitched_sections(seconds, seed=5):
    """Five pitches, a quarter second each, over a little noise: frames alike
    within a pitch (Loop's candidates stay few) and unlike across."""
    n = np.arange(int(seconds * SR))
    pitches = np.array([220.0, 330.0, 440.0, 275.0, 550.0])
    f = pitches[(n // (SR // 4)) % len(pitches)]
    noise = np.random.default_rng(seed).standard_normal(len(n))
    return (0.4 * np.sin(2 * np.pi * f * n / SR) + 0.01 * noise).astype(np.float32)


def status_bytes(pid, key):
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"^{key}:\s+(\d+) kB", text, re.M).group(1)) * 1024


@pytest.fixture(scope="module")
def server(built_plugins, tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("VELTRA_MEMORY_LIMIT", str(LIMIT))
        patch.setenv("VELTRA_ANALYSIS_THREADS", "2")
        rt = RealTimeServer(verbosity=1)
        rt.start()  # the environment is read when the server starts
    try:
        folder = tmp_path_factory.mktemp("sources")
        for buffer, seconds in ((LONG, SECONDS), (SHORT, 3)):
            path = nrt.write_sound(folder / f"source{buffer}.wav", pitched_sections(seconds), SR)
            rt.server.request("/b_allocRead", buffer, str(path), reply="/done", timeout=20.0)
        yield rt.server
    finally:
        rt.stop()


def arguments(plugin, **slots):
    return plugin.args(**{**SETTINGS, **({"nClusters": 3} if "nClusters" in plugin.parameters else {}), **slots})


def create(server, plugin, ident, **slots):
    server.request("/cmd", plugin.cmd("new"), ident, *arguments(plugin, **slots), reply=f"/{plugin.name}/new")


def outcome(server, plugin, ident, mark):
    """"done", the failure's message, or None while the analysis runs."""
    for m in server.replies(mark):
        if m.path == f"/{plugin.name}/analyze" and m.args == (ident,):
            return "done"
        if m.path == "/fail" and m.args[0] == plugin.cmd("analyze") and m.args[-1] == ident:
            return m.args[1]
    return None


def out_of_memory(message):
    return message.startswith("Not enough memory to analyse the source: its ")


def test_analyses_started_together_share_the_limit(server):
    pid = server.child.pid
    block = Path(f"/dev/shm/veltra-memory-{pid}")
    held = status_bytes(pid, "VmRSS")
    assert held < BUDGET / 2, f"scsynth holds {held / 1e6:.0f} MB before any analysis"
    jobs = [(plugin, 800 + 10 * n + copy) for n, plugin in enumerate(ALL) for copy in range(2)]
    for plugin, ident in jobs:
        create(server, plugin, ident, source=LONG)
    mark = server.settled_mark()
    for plugin, ident in jobs:
        server.send("/cmd", plugin.cmd(BACKGROUND), ident)
    deadline = time.monotonic() + 120.0 * PATIENCE
    results = {}
    while len(results) < len(jobs) and time.monotonic() < deadline:
        for plugin, ident in jobs:
            if ident not in results and (found := outcome(server, plugin, ident, mark)) is not None:
                results[ident] = found
        time.sleep(0.05)
    assert len(results) == len(jobs), f"unanswered: {[i for _, i in jobs if i not in results]}"
    assert block.exists(), "the libraries keep one account in the process's shared block"

    refused = [(p, i) for p, i in jobs if results[i] != "done"]
    assert all(out_of_memory(results[i]) for _, i in refused), results
    assert 0 < len(refused) < len(jobs), results
    lines = [line for line in server.settle(mark) if line != "Warning: empty cluster"]
    expected = sorted(f"ERROR: {p.name} - {results[i]}" for p, i in refused)
    assert sorted(lines) == expected, "each refused analysis prints its line, and nothing else prints"

    peak = status_bytes(pid, "VmHWM")
    # What the analyses never promised, beyond their estimates: the source
    # copies made before the check and Grain's clustering, which its
    # estimate leaves out.
    slack = 64_000_000
    print(f"held {held / 1e6:.0f} MB, peak {peak / 1e6:.0f} MB;", ", ".join(
        f"{p.name}/{i}: {'done' if results[i] == 'done' else 'refused'}" for p, i in jobs))
    # Under AddressSanitizer the process also holds shadow memory and freed
    # blocks kept in quarantine, which no estimate counts: the guard's
    # decisions are checked there, not the peak.
    if "ASAN_OPTIONS" not in os.environ:
        assert peak < LIMIT - MARGIN + slack, f"peak {peak / 1e6:.0f} MB, limit {LIMIT / 1e6:.0f} MB"
    for plugin, ident in jobs:
        server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")


def test_a_refused_analysis_changes_nothing(server):
    """A Loop model plays and reports; its re-analysis at a hop whose frames
    do not fit under the limit (though they would on the machine) is refused
    with its line, and the model plays on, reporting as before."""
    ident, node = 900, 9000
    server.request("/b_alloc", REPORT, 4, 1, reply="/done")
    player = graphs.query_player(LOOP, "memory-guard-loop-player")
    server.request("/d_recv", synthdef.encode_file([player]), reply="/done")
    values = arguments(LOOP, source=SHORT, outputBuffer=REPORT, start=0.2, end=0.7)
    server.request("/cmd", LOOP.cmd("new"), ident, *values, reply=f"/{LOOP.name}/new")
    server.request("/cmd", LOOP.cmd("analyze"), ident, reply=f"/{LOOP.name}/analyze", timeout=20.0 * PATIENCE)
    pairs = [x for name, value in zip(LOOP.slot_names, values) for x in (name, float(value))]
    server.send("/s_new", player.name, node, 0, 0, "id", ident, *pairs)
    time.sleep(0.2)
    before = server.request("/b_getn", REPORT, 0, 4, reply="/b_setn").args[3:]
    assert before[3] > 0, f"the model reports its candidates: {before}"

    # the playing unit's controls are the instance's parameters from now on
    server.send("/n_set", node, "source", float(LONG), "hop", 32.0)
    server.sync()
    mark = server.settled_mark()
    server.send("/cmd", LOOP.cmd("analyze"), ident)
    failure = server.wait_reply("/fail", mark, timeout=20.0 * PATIENCE, where=lambda m: m.args[-1] == ident)
    assert failure is not None and out_of_memory(failure.args[1]), failure
    assert server.settle(mark) == [f"ERROR: {LOOP.name} - {failure.args[1]}"]
    time.sleep(0.2)
    assert server.request("/b_getn", REPORT, 0, 4, reply="/b_setn").args[3:] == before
    server.send("/n_free", node)
    server.request("/cmd", LOOP.cmd("free"), ident, reply=f"/{LOOP.name}/free")


def test_the_block_goes_with_the_server(built_plugins):
    """Made by the first analysis, kept while the server runs, removed when
    the last library unloads at /quit."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("VELTRA_MEMORY_LIMIT", str(LIMIT))
        rt = RealTimeServer(verbosity=1)
        rt.start()
    try:
        server, ident = rt.server, 950
        block = Path(f"/dev/shm/veltra-memory-{server.child.pid}")
        server.request("/b_alloc", SHORT, SR, 1, reply="/done")
        create(server, LOOP, ident, source=SHORT)
        assert not block.exists(), "nothing is made before an analysis asks"
        server.request("/cmd", LOOP.cmd("analyze"), ident, reply=f"/{LOOP.name}/analyze",
                       timeout=20.0 * PATIENCE)
        assert block.exists()
    finally:
        rt.stop()
    assert not block.exists()
