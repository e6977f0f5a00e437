#!/usr/bin/env python3
"""The outside hunt: random plug-in commands over UDP against a real-time server.

    hunt.py [--seconds 600] [--seed 1] [--rate 200] [--report hunt.json]

Every command of every plug-in, with arguments drawn from a mix of 0, -1,
2^31-1, +-1e30, NaN, infinity, strings and short blobs (and a few ordinary
values, so that analyses and units really run); the last argument is often a
completion message: mostly junk (short blobs, packets cut short or bent),
sometimes a well-formed /sync. Synths of all three plug-ins play throughout,
and their controls get the same mix. Every 0.25 s a /status and a /sync are
timed: the first answers from the audio thread, the second waits behind
everything queued on the non-real-time thread.

What must hold, checked at the end (exit status 1 otherwise):
  - the server is up and answers /status;
  - nothing ran that was not sent: every reply is one a command of the hunt
    asks for (a plug-in reply, a failed analysis's /fail, a timed
    /status.reply, a /synced of an ID the hunt sent), and the server printed no failure of a command it made up
    (junk that the server performs answers /fail, /done or /status.reply,
    prints "FAILURE IN SERVER", or quits);
  - no round trip of /status or /sync took longer than --max-hold (1 s).

The plug-ins come from VELTRA_PLUGIN_DIR (as for the tests) and scsynth from
PATH, so that scripts/robustness.sh can run the hunt against its
AddressSanitizer build; it judges the sanitizer logs afterwards.
"""
import argparse
import json
import math
import random
import re
import struct
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "integration"))

from veltra_harness import graphs, nrt, osc, synthdef  # noqa: E402
from veltra_harness.plugins import ALL  # noqa: E402
from veltra_harness.rtserver import RealTimeServer, ServerError  # noqa: E402

SR = 44100
# Buffer numbers from 100 on: the small numbers of the mix are not also the
# buffers, and as hop sizes the buffer numbers stay ordinary (see mix_value).
SOURCE, TINY_SOURCE, REPORT2, REPORT4 = 100, 101, 102, 103
SUFFIXES = ["new", "setParams", "analyze", "free", "flush"]
INT_MAX = 2**31 - 1
SETTLE_MARKER = "/veltra-settle-"


def mix_value(rng):
    """One argument of the outside hunt's mix, or now and then an ordinary one."""
    roll = rng.random()
    if roll < 0.70:
        return rng.choice([0, -1, INT_MAX, -2**31, 1e30, -1e30, math.nan, math.inf, -math.inf,
                           "x", "", b"\x00", b"\x00\x01", b"\x01\x02\x03", 0.0, -1.0])
    # No small counts among them: as a hop, 10 samples make a 4410-sample
    # source 442 frames, whose analysis with 1025 bands takes about 0.2 s
    # (T^2 bands of work) on the non-real-time thread; at the hunt's thirty
    # analyses a second they queue up and hold every reply for seconds. That
    # is the work asked for, not a fault; the hunt looks for holds that
    # absurd or malformed values cause.
    return rng.choice([64, 256, 512, 2048, 0.3, 0.5, 0.9, SOURCE, TINY_SOURCE, REPORT2, REPORT4])


def junk_completion(rng):
    """Bytes that look like a completion message but are not an OSC packet
    (never empty: liblo cannot make a blob of 0 bytes)."""
    kind = rng.randrange(6)
    message = osc.encode_message("/sync", rng.randrange(1 << 30))
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(1 + rng.randrange(7)))
    if kind == 1:
        return bytes([0, 0, 0, rng.randrange(64)])  # a command number
    if kind == 2:
        return message[: rng.choice([1, 2, 3, 5, 6, 7, 9, 10, 11, len(message) - 4])]
    if kind == 3:
        return b"\x00" + message[1:]  # no address
    if kind == 4:
        return message.replace(b",i", b"i,")  # type tags bent
    return b"#bundle\x00" + bytes(8) + struct.pack(">i", rng.choice([-4, 0, 3, 4, 1000])) + bytes(4)


class Hunt:
    def __init__(self, server, rng, rate):
        self.server = server
        self.rng = rng
        self.interval = 1.0 / rate
        self.sync_ids = set()
        self.next_sync = 1 << 30
        self.status_sent = 0
        self.counts = {"commands": 0, "unit controls": 0, "junk completions": 0, "valid completions": 0}
        self.holds = {"status": [], "sync": []}
        self.long_holds = []  # (seconds into the hunt, what, seconds held, the messages sent just before)
        self.recent = []
        self.started = time.monotonic()
        self.max_hold = 1.0
        self.nodes = []

    def setup(self, workdir):
        t = np.arange(4410) / SR
        tone = (0.5 * np.sin(2 * np.pi * 440 * t) * (1 + (t * 20).astype(int) % 3)).astype(np.float32)
        for number, samples in ((SOURCE, tone), (TINY_SOURCE, tone[:100])):
            path = nrt.write_sound(workdir / f"hunt-source{number}.wav", samples, SR)
            self.server.request("/b_allocRead", number, str(path), reply="/done")
        self.server.request("/b_alloc", REPORT2, 2, 1, reply="/done")
        self.server.request("/b_alloc", REPORT4, 4, 1, reply="/done")
        players = [graphs.query_player(p, f"hunt-{p.name}") for p in ALL]
        self.server.request("/d_recv", synthdef.encode_file(players), reply="/done")
        for k, plugin in enumerate(ALL):
            report = REPORT4 if plugin.name == "VeltraGraphLoop" else REPORT2
            extra = {"nClusters": 2} if plugin.name == "VeltraGraphGrain" else {}
            args = plugin.args(source=SOURCE, outputBuffer=report, window=512, hop=128, **extra)
            self.server.request("/cmd", plugin.cmd("new"), 1, *args, reply=f"/{plugin.name}/new")
            self.server.request("/cmd", plugin.cmd("analyze"), 1, reply=f"/{plugin.name}/analyze", timeout=30)
            node = 5000 + k
            pairs = [x for name, value in zip(plugin.slot_names, args) for x in (name, float(value))]
            self.server.send("/s_new", f"hunt-{plugin.name}", node, 0, 0, "id", 1.0, *pairs)
            self.nodes.append((plugin, node))
        self.server.sync()

    def completion(self):
        if self.rng.random() < 0.15:
            self.next_sync += 1
            self.sync_ids.add(self.next_sync)
            self.counts["valid completions"] += 1
            return osc.encode_message("/sync", self.next_sync)
        self.counts["junk completions"] += 1
        return junk_completion(self.rng)

    def command(self):
        rng = self.rng
        plugin = rng.choice(ALL)
        suffix = rng.choice(SUFFIXES)
        args = [rng.choice([0, 1, 2, -1, INT_MAX, "x", 1e30, math.nan])]  # the ID
        if suffix in ("new", "setParams"):
            args += [mix_value(rng) for _ in range(rng.randrange(plugin.slots + 4))]
        elif rng.random() < 0.2:
            args += [mix_value(rng) for _ in range(rng.randrange(4))]
        if suffix != "flush" and rng.random() < 0.6:
            args.append(self.completion())
        self.send("/cmd", plugin.cmd(suffix), *args)
        self.counts["commands"] += 1

    def unit_control(self):
        plugin, node = self.rng.choice(self.nodes)
        name = self.rng.choice(["id", *plugin.slot_names])
        value = self.rng.choice([0.0, -1.0, float(INT_MAX), 1e30, -1e30, math.nan, math.inf, 0.9, 0.5, 64.0])
        self.send("/n_set", node, name, value)
        self.counts["unit controls"] += 1

    def send(self, path, *args):
        self.recent = (self.recent + [f"{path} {args!r}"[:200]])[-8:]
        self.server.send(path, *args)

    def time_round_trips(self):
        start = time.monotonic()
        self.status_sent += 1
        self.server.request("/status", reply="/status.reply", timeout=30.0)
        self.held("status", start)
        start = time.monotonic()
        self.server.sync(timeout=30.0)
        self.held("sync", start)

    def held(self, what, start):
        seconds = time.monotonic() - start
        self.holds[what].append(seconds)
        if seconds > self.max_hold:
            self.long_holds.append((round(start - self.started, 1), what, round(seconds, 3), self.recent))

    def run(self, seconds):
        """Sends the mix for `seconds`; ServerError when the server stops answering."""
        start = time.monotonic()
        next_timing = start
        while time.monotonic() - start < seconds and self.server.child.running():
            if time.monotonic() >= next_timing:
                self.time_round_trips()
                next_timing += 0.25
            if self.rng.random() < 0.9:
                self.command()
            else:
                self.unit_control()
            time.sleep(self.interval)


def unsolicited(server, hunt, mark):
    """Replies and printed lines since `mark` that no message of the hunt asked for."""
    names = {f"/{p.name}/{s}" for p in ALL for s in ("new", "free", "analyze")}
    replies, status_replies = [], 0
    for data, message in server._replies[mark[0]:]:
        if message is None:
            replies.append(repr(data[:32]))
        elif message.path == "/status.reply":
            status_replies += 1
        elif message.path == "/synced":
            if message.args and message.args[0] >= (1 << 30) and message.args[0] not in hunt.sync_ids:
                replies.append(f"/synced {message.args}")
        elif message.path == "/fail" and message.args and str(message.args[0]).startswith(SETTLE_MARKER):
            pass
        elif message.path == "/fail" and message.args[:1] in {(f"{p.name}/analyze",) for p in ALL}:
            pass  # a failed analysis the hunt asked for
        elif message.path not in names:
            replies.append(f"{message.path} {message.args}")
    if status_replies > hunt.status_sent:
        replies.append(f"{status_replies - hunt.status_sent} /status.reply nobody asked for")
    failures = [line for line in server.lines(mark)
                if "FAILURE IN SERVER" in line and SETTLE_MARKER not in line]
    return replies, failures


def percentile(values, q):
    return float(np.percentile(values, q)) if values else math.nan


def hunt(seconds, seed=1, rate=200.0, max_hold=1.0, workdir=Path(".")):
    """Runs the hunt; returns (passed, report)."""
    with RealTimeServer(verbosity=0) as server:
        h = Hunt(server, random.Random(seed), rate)
        h.max_hold = max_hold
        h.setup(Path(workdir).resolve())
        mark = server.settled_mark()
        began = h.started = time.monotonic()
        answering = False
        try:
            h.run(seconds)
            if server.child.running():
                server.sync(timeout=60.0)
                h.status_sent += 1
                answering = server.request("/status", reply="/status.reply", timeout=5.0).args[0] == 1
                server.settle()
        except ServerError as e:
            print(f"hunt: the server stopped answering: {e}")
        elapsed = time.monotonic() - began
        up = server.child.running()
        replies, failures = unsolicited(server, h, mark)
        lines = len(server.lines(mark))

    longest = {k: max(v) if v else math.inf for k, v in h.holds.items()}
    report = {
        "seconds": round(elapsed, 1),
        "seed": seed,
        **h.counts,
        "timed round trips": len(h.holds["status"]),
        "longest /status s": round(longest["status"], 3),
        "longest /sync s": round(longest["sync"], 3),
        "99th percentile /sync s": round(percentile(h.holds["sync"], 99), 3),
        "printed lines": lines,
        "holds above the limit": [hold[:4] for hold in h.long_holds[:10]],
        "server up": up,
        "server answering": answering,
        "unsolicited replies": replies[:20],
        "unsolicited replies (count)": len(replies),
        "server failures (count)": len(failures),
        "server failures": failures[:20],
    }
    held = max(longest.values()) > max_hold
    if held:
        print(f"hunt: a round trip took {max(longest.values()):.3f} s (at most {max_hold} s)")
    return up and answering and not replies and not failures and not held, report


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rate", type=float, default=200.0, help="messages a second, at most")
    parser.add_argument("--max-hold", type=float, default=1.0)
    parser.add_argument("--report", type=Path)
    options = parser.parse_args()
    workdir = options.report.parent if options.report else Path(".")
    ok, report = hunt(options.seconds, options.seed, options.rate, options.max_hold, workdir)
    print(json.dumps(report, indent=2))
    if options.report:
        options.report.write_text(json.dumps(report, indent=2))
    print("hunt: " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
