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

With --background the analyses are background ones (<Name>/analyzeInBg) of a
longer source (--minutes, default 5), while a synth plays another instance (a
one-minute source analysed first) and a second synth writes the audio clock
(seconds of audio played) to a control bus. Every 20 ms /status and /c_get of
that bus, and a /sync, are sent; the report gives the /status round trips
(median, p99, longest), the longest /sync round trip, and how far the audio clock fell behind the wall clock beyond its
lag at the start (a late block shows as a lag that grows by a block or more;
UDP adds up to a millisecond of noise), with the xruns jackd logged. A five-
minute source needs about 11 GB: run it under the machine's big-memory lock.
/sync is answered only once the server's non-real-time thread has passed it
on (supernova answers /status on a thread of its own), so its longest round
trip says how long that thread was held.

--server supernova measures supernova instead (its two DSP threads, as the
integration tests run it).

    VELTRA_PLUGIN_DIR=<build>/plugins /usr/bin/python3 bench/responsiveness.py
    VELTRA_PLUGIN_DIR=<build>/plugins /usr/bin/python3 bench/responsiveness.py --background --minutes 5
    VELTRA_PLUGIN_DIR=<build>/plugins /usr/bin/python3 bench/responsiveness.py --background --minutes 3 \
        --server supernova
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))

from veltra_harness import graphs, servers, synthdef  # noqa: E402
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


class AnalysisRun:
    """A new instance `ident` of `plugin` on buffer 0, analysed by `command` from now on: done() turns
    true once the analysis has replied, seconds() is how long it took (or has taken so far)."""

    def __init__(self, server, plugin, ident, command):
        server.request("/cmd", plugin.cmd("new"), ident, *plugin.args(source=0),
                       reply=f"/{plugin.name}/new", timeout=10.0)
        self.server, self.plugin = server, plugin
        self.mark = server.mark()
        self.started = time.monotonic()
        self.finished = None
        server.send("/cmd", plugin.cmd(command), ident)

    def done(self):
        if self.finished is None and self.server.wait_reply(f"/{self.plugin.name}/analyze", self.mark, timeout=0.0):
            self.finished = time.monotonic()
        return self.finished is not None

    def seconds(self):
        return (self.finished if self.finished is not None else time.monotonic()) - self.started


def measure(server, plugin, ident):
    run = AnalysisRun(server, plugin, ident, "analyze")
    waits = ping_until(server, run.done)
    while not run.done() and time.monotonic() - run.started < 120.0:
        time.sleep(0.01)
    duration = run.seconds()
    server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free", timeout=10.0)
    return duration, waits


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def clock_def(name="audio-clock"):
    """Writes the seconds of audio played since it started to control bus `bus`."""
    g = synthdef.SynthDef(name, controls={"bus": 0})
    g.kr("Out", g["bus"], g.kr("Sweep", 0, 1), outputs=0)
    return g


def watch_until(server, done, clock_bus, period=0.02, timeout=300.0):
    """/status, /c_get of the clock bus and /sync every `period` until done().
    Returns the /status round trips, (wall time sent, audio clock) pairs and
    the /sync round trips."""
    mark = server.mark()
    sent, arrived = [], []
    syncs = []  # (id, mark before it, sent), answered in order
    synced = []
    end = time.monotonic() + timeout
    first_sync = 700_000

    def collect():
        replies = server.replies(mark)
        count = sum(1 for m in replies if m.path == "/status.reply")
        while len(arrived) < count:
            arrived.append(time.monotonic())
        # the harness's own queries leave out /synced: look for each one's answer
        while len(synced) < len(syncs):
            ident, since, _ = syncs[len(synced)]
            if server.wait_reply("/synced", since, 0.0, where=lambda m: m.args == (ident,)) is None:
                break
            synced.append(time.monotonic())
        return [m.args[1] for m in replies if m.path == "/c_set" and m.args[0] == clock_bus]

    next_ping = time.monotonic()
    clock_sent = []
    while not done() and time.monotonic() < end:
        now = time.monotonic()
        if now >= next_ping:
            server.send("/status")
            server.send("/c_get", clock_bus)
            syncs.append((first_sync + len(syncs), server.mark(), time.monotonic()))
            server.send("/sync", syncs[-1][0])
            sent.append(now)
            clock_sent.append(now)
            next_ping += period
        collect()
        time.sleep(0.001)
    while (len(arrived) < len(sent) or len(synced) < len(syncs)) and time.monotonic() < end:
        collect()
        time.sleep(0.001)
    values = collect()
    clock = list(zip(clock_sent, values))
    waits = [(a - s, s - sent[0]) for s, a in zip(sent, arrived)]
    sync_waits = [a - s for (_, _, s), a in zip(syncs, synced)]
    return waits, clock, sync_waits


def clock_lag(clock):
    """How much later than at the start the audio clock read, at worst (seconds):
    the lag of audio time behind the wall clock, less its smallest value over
    the first second."""
    if not clock:
        return float("nan")
    lags = [wall - audio for wall, audio in clock]
    start = clock[0][0]
    base = min(lag for (wall, _), lag in zip(clock, lags) if wall - start < 1.0)
    return max(lags) - base


def late_blocks(jack_lines, kind):
    """(cycles the server had not finished, cycles jackd's timer was late for), from jackd's log."""
    late = sum(1 for line in jack_lines if "XRun" in line and kind.name in line)
    timer = sum(1 for line in jack_lines if "JackTimedDriver::Process XRun" in line)
    return late, timer


def row(name, seconds, progress, waits, clock, xruns, sync_waits):
    times = [w for w, _ in waits]
    longest, at = max(waits)
    sync = f"{1e3 * max(sync_waits):9.2f}" if sync_waits else f"{'-':>9}"
    return (f"{name:18} {seconds:10.2f} {progress!s:>8} {len(times):6d} {1e3 * statistics.median(times):10.2f} "
            f"{1e3 * percentile(times, 0.99):8.2f} {1e3 * longest:11.2f} {at:6.2f} {sync} "
            f"{1e3 * clock_lag(clock):13.2f} {xruns[0]:>6d} / {xruns[1]:<3d}")


def background(minutes, plugins, idle_seconds, kind):
    block = 64
    with tempfile.TemporaryDirectory() as folder:
        long_path = os.path.join(folder, "long.wav")
        short_path = os.path.join(folder, "short.wav")
        soundfile.write(long_path, music_like_source(int(minutes * 60 * RATE), seed=7), RATE, subtype="FLOAT")
        soundfile.write(short_path, music_like_source(ONE_MINUTE), RATE, subtype="FLOAT")
        rt = RealTimeServer(verbosity=0, block=block, server=kind)
        with rt as server:
            jack_log = len(rt.jack.child.log)
            server.request("/b_allocRead", 0, long_path, reply="/done", timeout=120.0)
            server.request("/b_allocRead", 1, short_path, reply="/done", timeout=30.0)
            server.sync(timeout=120.0)
            clock_bus = 10
            # one definition per /d_recv: supernova started only the first of a two-definition file
            for definition in (graphs.query_player(PLAY, "bench-player"), clock_def()):
                server.request("/d_recv", synthdef.encode_file([definition]), reply="/done")
            values = PLAY.args(source=1)
            server.request("/cmd", PLAY.cmd("new"), 100, *values, reply=f"/{PLAY.name}/new", timeout=10.0)
            server.request("/cmd", PLAY.cmd("analyze"), 100, reply=f"/{PLAY.name}/analyze", timeout=60.0)
            pairs = []
            for name, value in zip(PLAY.slot_names, values):
                pairs += [name, float(value)]
            server.send("/s_new", "bench-player", 1000, 0, 0, "id", 100, *pairs)
            server.send("/s_new", "audio-clock", 1001, 1, 0, "bus", clock_bus)
            server.sync()
            time.sleep(0.5)
            jack_before = len(rt.jack.child.log)
            stop = time.monotonic() + idle_seconds
            idle, idle_clock, idle_syncs = watch_until(server, lambda: time.monotonic() > stop, clock_bus)
            idle_xruns = late_blocks(rt.jack.child.log.since(jack_before), kind)
            frames = int(minutes * 60 * RATE) // 512 + 1
            print(f"Background analysis of {minutes:g} min (T = {frames}) while another instance plays, "
                  f"real-time {kind.name} on JACK dummy, {block}-sample blocks; /status, /c_get and /sync "
                  f"every 20 ms")
            print(f"late blocks: jackd's count of cycles {kind.name} had not finished (and, after the slash, of"
                  " cycles jackd's own timer was late for: the machine's load)")
            print(f"{'client':18} {'analysis s':>10} {'progress':>8} {'pings':>6} {'median ms':>10} "
                  f"{'p99 ms':>8} {'longest ms':>11} {'at s':>6} {'sync ms':>9} {'clock lag ms':>13} "
                  f"{'late blocks':>12}")
            print(row("(idle)", idle_seconds, "-", idle, idle_clock, idle_xruns, idle_syncs))
            for ident, plugin in enumerate(plugins, start=1):
                run = AnalysisRun(server, plugin, ident, "analyzeInBg")
                jack_before = len(rt.jack.child.log)
                waits, clock, sync_waits = watch_until(server, run.done, clock_bus)
                xruns = late_blocks(rt.jack.child.log.since(jack_before), kind)
                duration = run.seconds()
                progress = sum(1 for m in server.replies(run.mark) if m.path == f"/{plugin.name}/progress")
                lines = [line for line in server.lines(run.mark) if plugin.name in line]
                print(row(plugin.name, duration, progress, waits, clock, xruns, sync_waits)
                      + (f"  {lines}" if lines else ""))
                server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free", timeout=60.0)
                server.sync(timeout=60.0)
            scsynth_late, timer_late = late_blocks(rt.jack.child.log.since(jack_log), kind)
            print(f"late blocks in the whole run, loading the sources included: {scsynth_late} / {timer_late}")


def foreground():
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--background", action="store_true", help="background analyses of a longer source")
    parser.add_argument("--minutes", type=float, default=5.0, help="source length for --background")
    parser.add_argument("--plugins", default="play,loop,grain", help="for --background: which, in order")
    parser.add_argument("--idle", type=float, default=10.0, help="for --background: seconds watched idle first")
    parser.add_argument("--server", default="scsynth", choices=sorted(servers.KNOWN),
                        help="for --background: which server")
    options = parser.parse_args()
    if options.background:
        chosen = {"play": PLAY, "loop": LOOP, "grain": GRAIN}
        background(options.minutes, [chosen[name] for name in options.plugins.split(",")], options.idle,
                   servers.KNOWN[options.server])
    else:
        foreground()


if __name__ == "__main__":
    main()
