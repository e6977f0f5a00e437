#!/usr/bin/python3
"""How long a real-time server holds its replies while a client analyses.

A real-time scsynth on JACK's dummy driver (the integration harness) loads a
one-minute test source (the same riff-and-noise design as the C++ benchmarks'
source, written with numpy) into buffer 0. For each plug-in, an instance is
created and asked to analyse the buffer; meanwhile /status is sent every 20 ms
until the analysis replies, and the time from sending each one to its
/status.reply is recorded. The same is done for a second with no analysis
running, as the baseline. The longest wait is how long the server held its
replies.

The server queues the replies of commands it performs on its audio thread
for its non-real-time thread, which is busy with the analysis; that queue
has a bounded length, and a flood of requests during a long analysis (a
/status every 5 ms for 2.5 s) overflows it, after which the analysis's own
reply is lost as well. Hence the moderate rate.

    VELTRA_PLUGIN_DIR=<build>/plugins /usr/bin/python3 bench/responsiveness.py
"""
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))

from veltra_harness.plugins import GRAIN, LOOP, PLAY  # noqa: E402
from veltra_harness.rtserver import RealTimeServer  # noqa: E402

RATE = 44100
ONE_MINUTE = 2646000


def music_like_source(length, seed=2024):
    """Eight plucked notes every 2.4 s, noise bursts, a key change every 15 s."""
    rng = np.random.default_rng(seed)
    n = np.arange(length)
    t = n / RATE
    note_len = int(0.3 * RATE)
    note = n // note_len
    since = (n - note * note_len) / RATE
    degrees = np.array([0, 3, 5, 7, 10, 7, 5, 12])
    keys = np.array([0, 5, -2, 3])
    key = keys[(t // 15.0).astype(int) % 4]
    f0 = 220.0 * 2.0 ** ((degrees[note % 8] + key) / 12.0)
    envelope = np.exp(-5.0 * since)
    x = np.zeros(length)
    for h in range(1, 7):
        x += envelope * np.exp(-0.35 * h) * np.sin(2 * np.pi * f0 * h * since)
    x += np.where(note % 2 == 0, 0.6 * np.exp(-60.0 * since) * rng.standard_normal(length), 0.0)
    # a drifting floor: the moving average of 2000 noise samples
    sums = np.concatenate(([0.0], np.cumsum(rng.standard_normal(length + 2000))))
    drift = (sums[2000:2000 + length] - sums[:length]) / 2000.0
    x += 0.3 * drift + 0.003 * rng.standard_normal(length)
    return (0.3 * x).astype(np.float32)


def ping_until(server, done, period=0.02, timeout=60.0):
    """Round trips of /status (seconds): one sent every `period` until done(),
    then every reply awaited. Replies come back in the order sent; their arrival
    is seen by polling every millisecond."""
    mark = server.mark()
    sent, arrived = [], []
    end = time.monotonic() + timeout

    def collect():
        count = sum(1 for m in server.replies(mark) if m.path == "/status.reply")
        while len(arrived) < count:
            arrived.append(time.monotonic())

    next_ping = time.monotonic()
    while not done() and time.monotonic() < end:
        now = time.monotonic()
        if now >= next_ping:
            server.send("/status")
            sent.append(now)
            next_ping += period
        collect()
        time.sleep(0.001)
    while len(arrived) < len(sent) and time.monotonic() < end:
        collect()
        time.sleep(0.001)
    return [a - s for s, a in zip(sent, arrived)]


def measure(server, plugin, ident):
    server.request("/cmd", plugin.cmd("new"), ident, *plugin.args(source=0),
                   reply=f"/{plugin.name}/new", timeout=10.0)
    mark = server.mark()
    started = time.monotonic()
    server.send("/cmd", plugin.cmd("analyze"), ident)
    finished = []

    def analysed():
        if not finished and server.wait_reply(f"/{plugin.name}/analyze", mark, timeout=0.0):
            finished.append(time.monotonic())
        return bool(finished)

    waits = ping_until(server, analysed)
    while not analysed() and time.monotonic() - started < 120.0:
        time.sleep(0.01)
    duration = (finished[0] if finished else time.monotonic()) - started
    server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free", timeout=10.0)
    return duration, waits


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "source.wav")
        soundfile.write(path, music_like_source(ONE_MINUTE), RATE, subtype="FLOAT")
        with RealTimeServer(verbosity=0) as server:
            server.request("/b_allocRead", 0, path, reply="/done", timeout=30.0)
            server.sync(timeout=30.0)
            stop = time.monotonic() + 1.0
            idle = ping_until(server, lambda: time.monotonic() > stop)
            print("/status round trips while a one-minute source (T = 5168) is analysed, real-time scsynth "
                  "on JACK dummy, 64-sample blocks")
            print(f"{'client':18} {'analysis s':>10} {'pings':>6} {'median ms':>10} {'longest ms':>11}")
            print(f"{'(idle)':18} {'-':>10} {len(idle):6d} {1e3 * statistics.median(idle):10.2f} "
                  f"{1e3 * max(idle):11.2f}")
            for ident, plugin in enumerate((PLAY, LOOP, GRAIN), start=1):
                duration, waits = measure(server, plugin, ident)
                if not waits:
                    print(f"{plugin.name:18} {duration:10.2f} no reply")
                    continue
                print(f"{plugin.name:18} {duration:10.2f} {len(waits):6d} {1e3 * statistics.median(waits):10.2f} "
                      f"{1e3 * max(waits):11.2f}")


if __name__ == "__main__":
    main()
