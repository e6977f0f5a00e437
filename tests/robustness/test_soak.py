"""Sustained load on a real-time server: all three plug-ins playing while
commands arrive at a high rate for a fixed time.

Three instances of each plug-in are analysed and played by their own synths;
then, for VELTRA_SOAK_SECONDS (default 20), a loop sends parameter changes,
control changes, re-analyses, short-lived instances, flush-free churn and
/status queries (about 700 messages a second, bounded in count and time).
A clock synth integrates time at control rate into a bus, so that the test
can see the server's sample clock keep pace with the wall clock.

What must hold: every /status is answered promptly, the sample clock keeps
advancing at the nominal rate, every analysis replies, the server's resident
memory (from /proc) stops growing once warmed up, and scsynth is still running.
The figures (CPU, clock rate, memory, counts) are printed (pytest -s) and
written to VELTRA_SOAK_REPORT when that is set.

VELTRA_SOAK_RSS_LIMIT_MB bounds the growth after warm-up (default 48).
VELTRA_SOAK_SANITIZED=1 (a sanitizer build) keeps the functional checks but
drops the memory and clock-rate ones: AddressSanitizer's quarantine holds freed
memory on purpose, and an instrumented server on two cores need not keep
real time.
"""
import json
import os
import random
import time

import numpy as np
import pytest

from veltra_harness import graphs, nrt, synthdef
from veltra_harness.plugins import ALL
from veltra_harness.rtserver import RealTimeServer

SR = 44100
SECONDS = float(os.environ.get("VELTRA_SOAK_SECONDS", "20"))
RSS_LIMIT_MB = float(os.environ.get("VELTRA_SOAK_RSS_LIMIT_MB", "48"))
SANITIZED = os.environ.get("VELTRA_SOAK_SANITIZED", "0") == "1"
INSTANCES = 3
CLOCK_BUS = 100
SOURCE, SHORT_SOURCE = 0, 1
REPORTS = {"VeltraGraphGrain": 2, "VeltraGraphLoop": 4, "VeltraGraphPlay": 2}


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


def clock_def():
    """Integrates 1 per second into CLOCK_BUS: the server's own time."""
    g = synthdef.SynthDef("soak-clock", controls={"bus": CLOCK_BUS})
    g.kr("Out", g["bus"], g.kr("Sweep", 0, 1), outputs=0)
    return g


def source_samples(seconds, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SR)) / SR
    pitch = np.where((t * 4).astype(int) % 2 == 0, 330.0, 495.0)
    return (0.4 * np.sin(2 * np.pi * pitch * t) + 0.02 * rng.standard_normal(t.size)).astype(np.float32)


def slots(plugin, source, report, **extra):
    values = {"source": source, "outputBuffer": report, "window": 1024, "hop": 256, "fft": -1,
              "numBands": 32}
    if plugin.name == "VeltraGraphGrain":
        values["nClusters"] = 2
    values.update(extra)
    return plugin.args(**values)


@pytest.fixture(scope="module")
def server(built_plugins):
    with RealTimeServer(verbosity=0) as s:
        yield s


def test_the_server_keeps_pace_under_sustained_load(server, tmp_path):
    rng = random.Random(7)
    path = nrt.write_sound(tmp_path / "source.wav", source_samples(1.0), SR)
    short = nrt.write_sound(tmp_path / "short.wav", source_samples(0.25, seed=2), SR)
    server.request("/b_allocRead", SOURCE, str(path), reply="/done")
    server.request("/b_allocRead", SHORT_SOURCE, str(short), reply="/done")
    players = [graphs.query_player(p, f"soak-{p.name}") for p in ALL]
    server.request("/d_recv", synthdef.encode_file(players + [clock_def()]), reply="/done")
    server.send("/s_new", "soak-clock", 999, 0, 0)

    # Instances 1..3 of each plug-in, each with its own report buffer and synth.
    nodes, buffer, node = [], 10, 1000
    for plugin in ALL:
        for ident in range(1, INSTANCES + 1):
            server.request("/b_alloc", buffer, REPORTS[plugin.name], 1, reply="/done")
            args = slots(plugin, SOURCE, buffer)
            created = server.request("/cmd", plugin.cmd("new"), ident, *args, reply=f"/{plugin.name}/new")
            assert created.args == (1, ident)
            server.request("/cmd", plugin.cmd("analyze"), ident, reply=f"/{plugin.name}/analyze", timeout=30)
            pairs = [x for name, value in zip(plugin.slot_names, args) for x in (name, float(value))]
            server.send("/s_new", f"soak-{plugin.name}", node, 0, 0, "id", float(ident), *pairs)
            nodes.append((plugin, ident, node, args))
            buffer += 1
            node += 1
    server.sync()
    time.sleep(0.5)

    pid = server.child.pid
    mark = server.mark()
    start = time.monotonic()
    clock_start = server.request("/c_get", CLOCK_BUS, reply="/c_set").args[1]
    samples = []  # (wall seconds, server clock seconds, rss MB, avg CPU, peak CPU, status latency)
    analyses_sent = {p.name: 0 for p in ALL}
    sent = 0
    next_sample = start
    temp_id = 100
    while True:
        now = time.monotonic()
        if now - start >= SECONDS:
            break
        if now >= next_sample:
            t0 = time.monotonic()
            status = server.request("/status", reply="/status.reply", timeout=2.0).args
            latency = time.monotonic() - t0
            clock = server.request("/c_get", CLOCK_BUS, reply="/c_set", timeout=2.0).args[1]
            samples.append((now - start, clock - clock_start, rss_mb(pid), status[5], status[6], latency))
            next_sample += 0.5
        plugin, ident, nd, args = rng.choice(nodes)
        roll = rng.random()
        if roll < 0.45:  # the synth's controls: start and threshold move
            server.send("/n_set", nd, "start", rng.random(), "threshold", rng.uniform(0.05, 0.6))
        elif roll < 0.75:  # setParams (the running unit overrides it at its next block)
            server.send("/cmd", plugin.cmd("setParams"), ident, *slots(plugin, SOURCE, -1, start=rng.random()))
        elif roll < 0.80:  # a re-analysis, some with other spectral settings
            hop = rng.choice([128, 256, 512])
            server.send("/n_set", nd, "hop", float(hop))
            server.send("/cmd", plugin.cmd("analyze"), ident)
            analyses_sent[plugin.name] += 1
        elif roll < 0.90:  # a short-lived instance on the short source, analysed and freed
            temp_id += 1
            server.send("/cmd", plugin.cmd("new"), temp_id, *slots(plugin, SHORT_SOURCE, -1))
            server.send("/cmd", plugin.cmd("analyze"), temp_id)
            server.send("/cmd", plugin.cmd("free"), temp_id)
            analyses_sent[plugin.name] += 1
        else:  # flush-free churn on IDs no synth plays
            server.send("/cmd", plugin.cmd("free"), 10_000 + rng.randrange(50))
        sent += 1
        time.sleep(0.001)
    server.sync(timeout=60)
    elapsed = time.monotonic() - start
    clock_end = server.request("/c_get", CLOCK_BUS, reply="/c_set").args[1]
    final_status = server.request("/status", reply="/status.reply").args
    rss_end = rss_mb(pid)

    analysed = {p.name: sum(1 for m in server.replies(mark) if m and m.path == f"/{p.name}/analyze")
                for p in ALL}
    warm = [s for s in samples if s[0] >= SECONDS * 0.25]
    rss_warm = warm[0][2] if warm else samples[0][2]
    rate = (clock_end - clock_start) / elapsed
    figures = {
        "seconds": round(elapsed, 2),
        "messages": sent,
        "messages_per_second": round(sent / elapsed),
        "analyses_sent": analyses_sent,
        "analyses_replied": analysed,
        "server_clock_rate": round(rate, 4),
        "avg_cpu_max": round(max(s[3] for s in samples), 2),
        "peak_cpu_max": round(max(s[4] for s in samples), 2),
        "status_latency_max_ms": round(1000 * max(s[5] for s in samples), 1),
        "rss_start_mb": round(samples[0][2], 1),
        "rss_warm_mb": round(rss_warm, 1),
        "rss_end_mb": round(rss_end, 1),
        "synths": final_status[2],
    }
    print("soak:", json.dumps(figures))
    if os.environ.get("VELTRA_SOAK_REPORT"):
        with open(os.environ["VELTRA_SOAK_REPORT"], "w") as f:
            json.dump(figures, f, indent=1)

    assert server.child.running()
    assert final_status[2] == len(nodes) + 1, "every synth still runs"
    assert max(s[5] for s in samples) < (3.0 if SANITIZED else 1.0), "every /status answered promptly"
    assert rate > 0.25, f"the sample clock ran at {rate:.3f} of the wall clock"
    if not SANITIZED:  # a loaded two-core machine may slow the JACK dummy clock a little
        assert 0.75 < rate < 1.1, f"the sample clock ran at {rate:.3f} of the wall clock"
    # every analysis replied (the short-lived ones may find their instance
    # already freed by the time their turn comes: they still reply)
    for p in ALL:
        assert analysed[p.name] == analyses_sent[p.name], (p.name, analysed, analyses_sent)
    if not SANITIZED:
        assert rss_end - rss_warm < RSS_LIMIT_MB, f"RSS grew from {rss_warm:.1f} to {rss_end:.1f} MB"
    errors = [line for line in server.lines(mark) if line.startswith("ERROR")]
    assert errors == [], errors[:5]
