#!/usr/bin/python3
"""Model files as a set sees them: analyse at home, read at the gig, measured in a real-time scsynth.

For each plug-in, one real-time scsynth on JACK's dummy driver loads the benchmark song
(bench/responsiveness.py's riff-and-noise design) and then:

  1. analyses it (the foreground command, timed from the request to the reply); the model's memory
     is the rise of the server's resident memory;
  2. writes the model (`<Name>/write`, timed to its reply) and takes the file's size;
  3. frees the instance and twice makes a new one on the same buffer and reads the file into it
     (`<Name>/read`, timed to its reply; the second surely from the page cache), sending /status
     every 20 ms meanwhile: the longest wait for its answer shows whether the server kept answering.

Run the whole script pinned (`taskset -c 0,1 ...`) for the two-CPU figures.

    taskset -c 0,1 /usr/bin/python3 bench/model_files.py --plugins build/plugins --minutes 5
"""
import argparse
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

import soundfile

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))

from responsiveness import RATE, music_like_source  # noqa: E402
from veltra_harness.plugins import GRAIN, LOOP, PLAY  # noqa: E402
from veltra_harness.rtserver import RealTimeServer  # noqa: E402

HOP = 512
PLUGINS = {"play": PLAY, "loop": LOOP, "grain": GRAIN}


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise KeyError("VmRSS")


def timed(server, plugin, suffix, *args, timeout=900.0):
    """Seconds from the request to its reply; raises with the failure's text."""
    mark = server.mark()
    start = time.monotonic()
    server.send("/cmd", plugin.cmd(suffix), *args)
    while time.monotonic() - start < timeout:
        for m in server.replies(mark):
            if m.path == f"/{plugin.name}/{suffix}":
                return time.monotonic() - start
            if m.path == "/fail" and m.args[0] == plugin.cmd(suffix):
                raise RuntimeError(m.args[1])
        time.sleep(0.005)
    raise TimeoutError(suffix)


def longest_status_wait(server, running):
    """The longest /status round trip while `running` is set, sent every 20 ms."""
    longest = 0.0
    while running.is_set():
        start = time.monotonic()
        server.request("/status", reply="/status.reply", timeout=10.0)
        longest = max(longest, time.monotonic() - start)
        time.sleep(0.02)
    return longest


def measure(plugin, minutes, folder):
    frames = int(minutes * 60 * RATE) // HOP + 1
    song = os.path.join(folder, "song.wav")
    if not os.path.exists(song):
        soundfile.write(song, music_like_source(int(minutes * 60 * RATE), seed=7), RATE, subtype="FLOAT")
    model_path = os.path.join(folder, f"{plugin.name}.model")
    with RealTimeServer(verbosity=0) as server:
        pid = server.child.pid
        server.request("/b_allocRead", 0, song, reply="/done", timeout=120.0)
        server.sync(timeout=120.0)
        values = plugin.args(source=0)
        server.request("/cmd", plugin.cmd("new"), 1, *values, reply=f"/{plugin.name}/new", timeout=10.0)
        before = resident_kb(pid)
        analysis = timed(server, plugin, "analyze", 1)
        model = 1024.0 * (resident_kb(pid) - before)
        write = timed(server, plugin, "write", 1, model_path)
        size = os.path.getsize(model_path)
        server.request("/cmd", plugin.cmd("free"), 1, reply=f"/{plugin.name}/free", timeout=60.0)
        reads, waits = [], []
        for ident in (2, 3):
            # A fresh instance each time: a read into one that already holds an unplayed model
            # would also time freeing that model.
            server.request("/cmd", plugin.cmd("new"), ident, *values, reply=f"/{plugin.name}/new", timeout=10.0)
            running = threading.Event()
            running.set()
            result = {}
            pinger = threading.Thread(target=lambda: result.update(wait=longest_status_wait(server, running)))
            pinger.start()
            try:
                reads.append(timed(server, plugin, "read", ident, model_path))
            finally:
                running.clear()
                pinger.join()
            waits.append(result.get("wait", float("nan")))
            server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free", timeout=60.0)
    os.remove(model_path)
    return {"T": frames, "analysis": analysis, "write": write, "reads": reads, "size": size, "model": model,
            "waits": waits}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugins-dir", default="build/plugins")
    parser.add_argument("--minutes", type=float, default=5.0)
    parser.add_argument("--plugins", default="play,loop,grain")
    options = parser.parse_args()
    os.environ["VELTRA_PLUGIN_DIR"] = str(Path(options.plugins_dir).resolve())
    print(f"cpus {len(os.sched_getaffinity(0))}; {options.minutes:g} min of source; read 1 from disk or cache, "
          "read 2 from the page cache; status = longest /status wait during the read")
    print(f"{'plugin':18} {'T':>6} {'analysis s':>10} {'write s':>8} {'read 1 s':>8} {'read 2 s':>8} "
          f"{'x faster':>8} {'file MB':>8} {'model MB':>8} {'status ms':>9}")
    with tempfile.TemporaryDirectory() as folder:
        for key in options.plugins.split(","):
            plugin = PLUGINS[key]
            r = measure(plugin, options.minutes, folder)
            print(f"{plugin.name:18} {r['T']:6d} {r['analysis']:10.2f} {r['write']:8.2f} {r['reads'][0]:8.2f} "
                  f"{r['reads'][1]:8.2f} {r['analysis'] / r['reads'][1]:8.1f} {r['size'] / 1e6:8.1f} "
                  f"{r['model'] / 1e6:8.1f} {1000 * max(r['waits']):9.1f}", flush=True)


if __name__ == "__main__":
    main()
