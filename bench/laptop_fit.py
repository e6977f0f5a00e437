#!/usr/bin/python3
"""Memory and time of analyses as a laptop sees them, measured from outside a real-time scsynth.

For each build given (--build NAME=PLUGIN_DIR, several to compare side by side in one run), each
plug-in and each source length (--minutes), one real-time scsynth on JACK's dummy driver loads the
benchmark song (bench/responsiveness.py's riff-and-noise design) into a buffer and then:

  1. analyses it (the foreground command, timed from the request to the reply): the analysis's peak
     is the rise of the server's peak resident memory (VmHWM, reset through /proc/PID/clear_refs)
     above its resident memory before, and the model is the rise of the resident memory once done;
  2. plays the instance with a synth and analyses again: the peak of a second analysis while the
     first model plays;
  3. waits --settle seconds after the second reply: what an idle instance holds after a re-analysis.

Figures are bytes per frame pair (T^2, T = frames of the model) beside their sizes. A build or a
length the machine cannot hold is not started: --max-gb bounds the estimate (the build's own figures
at the shorter length times the square of the ratio of lengths). Run the whole script pinned
(`taskset -c 0,1 ...`) for the two-CPU figures: the server and its pool inherit the pinning.

    taskset -c 0,1 /usr/bin/python3 bench/laptop_fit.py --build old=/work/old/build/plugins \\
        --build new=build/plugins --minutes 1,5
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import soundfile

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))

from responsiveness import RATE, music_like_source  # noqa: E402
from veltra_harness import graphs, synthdef  # noqa: E402
from veltra_harness.plugins import GRAIN, LOOP, PLAY  # noqa: E402
from veltra_harness.rtserver import RealTimeServer  # noqa: E402

HOP = 512
PLUGINS = {"play": PLAY, "loop": LOOP, "grain": GRAIN}


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def analyse(server, pid, plugin, ident, timeout):
    """(seconds, peak rise bytes, resident rise bytes, lines) of one foreground analysis."""
    before = status_kb(pid, "VmRSS")
    reset_peak(pid)
    mark = server.mark()
    start = time.monotonic()
    server.send("/cmd", plugin.cmd("analyze"), ident)
    refused = None
    deadline = start + timeout
    while time.monotonic() < deadline:
        replies = server.replies(mark)
        if any(m.path == f"/{plugin.name}/analyze" for m in replies):
            break
        failed = [m for m in replies if m.path == "/fail" and m.args[0] == plugin.cmd("analyze")]
        if failed:
            refused = failed[0].args[1]
            break
        time.sleep(0.02)
    seconds = time.monotonic() - start
    peak = status_kb(pid, "VmHWM")
    after = status_kb(pid, "VmRSS")
    lines = [line for line in server.lines(mark) if plugin.name in line and "ERROR" in line]
    if refused is not None and not lines:
        lines = [refused]
    return seconds, 1024.0 * (peak - before), 1024.0 * (after - before), lines


def measure(plugin, minutes, settle, timeout):
    frames = int(minutes * 60 * RATE) // HOP + 1
    pairs = float(frames) ** 2
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "song.wav")
        soundfile.write(path, music_like_source(int(minutes * 60 * RATE), seed=7), RATE, subtype="FLOAT")
        with RealTimeServer(verbosity=0) as server:
            pid = server.child.pid
            server.request("/b_allocRead", 0, path, reply="/done", timeout=120.0)
            server.sync(timeout=120.0)
            base = status_kb(pid, "VmRSS")
            values = plugin.args(source=0)
            server.request("/cmd", plugin.cmd("new"), 1, *values, reply=f"/{plugin.name}/new", timeout=10.0)
            seconds, peak, model, lines = analyse(server, pid, plugin, 1, timeout)
            row = {"T": frames, "seconds": seconds, "peak": peak / pairs, "model": model / pairs,
                   "lines": lines}
            if lines:
                return row
            server.request("/d_recv", synthdef.encode_file([graphs.query_player(plugin, "fit-player")]),
                           reply="/done")
            pairs_args = []
            for name, value in zip(plugin.slot_names, values):
                pairs_args += [name, float(value)]
            server.send("/s_new", "fit-player", 1000, 0, 0, "id", 1, *pairs_args)
            server.sync()
            time.sleep(0.5)
            playing = status_kb(pid, "VmRSS")
            second_seconds, _, _, lines = analyse(server, pid, plugin, 1, timeout)
            if lines:  # the guard refused the second analysis: nothing more to measure
                row["lines"] += lines
                return row
            row["second"] = 1024.0 * (status_kb(pid, "VmHWM") - base) / pairs
            row["second seconds"] = second_seconds
            time.sleep(settle)
            row["idle"] = 1024.0 * (status_kb(pid, "VmRSS") - base) / pairs
            row["idle models"] = (status_kb(pid, "VmRSS") - base) / max(playing - base, 1)
            row["lines"] += lines
            server.request("/cmd", plugin.cmd("free"), 1, reply=f"/{plugin.name}/free", timeout=60.0)
            return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, help="NAME=PLUGIN_DIR, repeatable")
    parser.add_argument("--minutes", default="1,5", help="source lengths, comma-separated")
    parser.add_argument("--plugins", default="play,loop,grain")
    parser.add_argument("--settle", type=float, default=1.5, help="seconds after the second reply")
    parser.add_argument("--max-gb", type=float, default=18.0, help="skip runs estimated above this")
    parser.add_argument("--timeout", type=float, default=900.0, help="seconds per analysis")
    options = parser.parse_args()
    lengths = [float(m) for m in options.minutes.split(",")]
    print(f"cpus {len(os.sched_getaffinity(0))}; bytes per frame pair (T^2); second = peak of a re-analysis "
          "while the first model plays; idle = after it, in models")
    print(f"{'build':8} {'plugin':18} {'min':>5} {'T':>6} {'analysis s':>10} {'peak':>6} {'model':>6} "
          f"{'second':>7} {'2nd s':>7} {'idle':>6} {'models':>6}")
    for build in options.build:
        name, folder = build.split("=", 1)
        os.environ["VELTRA_PLUGIN_DIR"] = str(Path(folder).resolve())
        for key in options.plugins.split(","):
            plugin = PLUGINS[key]
            worst = None  # bytes per pair seen at a shorter length
            for minutes in lengths:
                frames = int(minutes * 60 * RATE) // HOP + 1
                if worst is not None and worst * frames ** 2 / 2 ** 30 > options.max_gb:
                    print(f"{name:8} {plugin.name:18} {minutes:5g} {frames:6d} not run: about "
                          f"{worst * frames ** 2 / 2 ** 30:.0f} GB")
                    continue
                r = measure(plugin, minutes, options.settle, options.timeout)
                worst = max(r["peak"], r.get("second", 0.0))
                tail = (f"{r['second']:7.2f} {r['second seconds']:7.2f} {r['idle']:6.2f} "
                        f"{r['idle models']:6.2f}") if "second" in r else ""
                print(f"{name:8} {plugin.name:18} {minutes:5g} {r['T']:6d} {r['seconds']:10.2f} "
                      f"{r['peak']:6.2f} {r['model']:6.2f} {tail} {r['lines'] if r['lines'] else ''}",
                      flush=True)


if __name__ == "__main__":
    main()
