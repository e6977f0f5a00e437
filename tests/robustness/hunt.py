#!/usr/bin/env python3
"""The outside hunt: random plug-in commands over UDP against a real-time server.

    hunt.py [--seconds 600] [--seed 1] [--rate 200] [--max-hold 0.05] [--report hunt.json]

Every command of every plug-in (analyzeInBg too), with arguments drawn from a
mix of -1, 2^31-1, +-1e30, NaN, infinity, strings and short blobs (and a few
ordinary values, so that analyses and units really run); the last argument is
often a completion message: mostly junk (short blobs, packets cut short or
bent), sometimes a well-formed /sync. IDs are named as users get them wrong
too: strings, NaN, infinities, 64-bit integers. Besides the junk, the hunt
sends what users do:
  - FFT settings of every shape: windows 16 to 16384, hops of 1, below half
    the window, half, equal and above it (up to twice), FFT sizes -1, equal
    and double, both of Grain's phase options; through new/setParams with an
    analysis after, and through the controls of the playing units;
  - non-finite and huge values through setParams and the units' controls;
  - synths whose query unit takes a LocalBuf as its source and records into
    it, freed at random, sometimes followed at once by a synth with 256
    controls that takes over the freed memory, and analyses (foreground and
    background) of their instances afterwards.
Synths of all three plug-ins play throughout.

What must hold, checked at the end (exit status 1 otherwise):
  - the server is up and answers /status;
  - nothing ran that was not sent: every reply is one a command of the hunt
    asks for (a plug-in reply, a failed analysis's /fail, a timed
    /status.reply, a /synced of an ID the hunt sent), and the server printed
    no failure of a command it made up;
  - no command acted on an instance it did not name: each plug-in keeps
    sentinel instances at IDs 0, 2^31-1 and -2^31, which the hunt never
    names (bad IDs tend to land there). A reply or a not-found line naming
    a sentinel fails, and at the end every sentinel must still be there and
    play as it did before the hunt;
  - every output sample of every playing synth is finite and at most twice
    the largest source peak (+6 dB). Each synth plays on a bus of its own,
    and a recorder at the end of the node tree writes all of those buses to
    one sound file (DiskOut), judged afterwards sample by sample;
  - no round trip of /status or /sync held longer than --max-hold (50 ms)
    beyond the time that foreground analyses queued ahead of it took. The
    server runs those on the thread that answers, and an analysis at the
    caps (window 16384, 8193 bands) is slow by nature, so each one is
    bracketed by two probes (each a free of an ID that never held an
    instance, answered from the analysis's own stage and thread), whose
    answers measure its duration, and that duration is credited to the round
    trips it held up.

The plug-ins come from VELTRA_PLUGIN_DIR (as for the tests) and scsynth from
PATH, so that scripts/robustness.sh can run the hunt against its
AddressSanitizer build; it judges the sanitizer logs afterwards.
"""
import argparse
import json
import math
import random
import struct
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import soundfile

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "integration"))

from veltra_harness import nrt, osc, synthdef  # noqa: E402
from veltra_harness.plugins import ALL, GRAIN, LOOP  # noqa: E402
from veltra_harness.rtserver import RealTimeServer, ServerError  # noqa: E402

SR = 44100
# Buffer numbers from 100 on: the small numbers of the mix are not also the
# buffers, and as hop sizes the buffer numbers stay ordinary (see mix_value).
SOURCE, TINY_SOURCE, REPORT2, REPORT4, RECORDING = 100, 101, 102, 103, 104
SENTINEL_REPORTS = 110  # one per plug-in, from here on
SUFFIXES = ["new", "setParams", "analyze", "analyzeInBg", "free"]
# A flush empties the whole store, sentinels included, so it comes rarely
# and is followed at once by the sentinels' re-creation (see flush_and_restore).
FLUSH_SHARE = 0.01
INT_MAX, INT_MIN = 2**31 - 1, -2**31
SETTLE_MARKER = "/veltra-settle-"

# Instances: the hunt names only these, and never the sentinels' IDs.
NAMED_IDS = [1, 2, 3, -1]
SENTINEL_IDS = [0, INT_MAX, INT_MIN]
# IDs in the float range of a unit's ID input that truncate to a named ID.
UNIT_IDS = [1.0, 2.0, 3.0, -1.0, 1.5, 2.9, -1.9]

PEAK = 1.5  # of every source, global and synth-local
BOUND = 2 * PEAK  # the source's peak plus 6 dB
LOCAL_FRAMES = 4410  # a synth-local source as long as SOURCE (not 2 or 4: never a report target)
# Audio buses, one per playing synth, recorded together: the three players,
# then the slots of the synth-local sources. Above the server's hardware
# buses (8 out, 8 in by default).
PLAYER_BUS, LOCAL_SLOTS = 64, 3
CHANNELS = len(ALL) + LOCAL_SLOTS
MONITOR_BUS = PLAYER_BUS + CHANNELS  # the sentinels' monitors: not recorded
TIMING_PERIOD = 0.25
PROBE_IDS = 1_000_000  # from here on, one per probe (see send_analysis)


@dataclass(frozen=True)
class Int64:
    """An OSC 'h' argument (liblo's encoder of the harness takes no 64-bit integers)."""
    value: int


def _pad(data):
    return data + b"\x00" * (4 - len(data) % 4)


def encode(path, *args):
    """One OSC message; Int64 arguments are packed here, the rest by liblo."""
    if not any(isinstance(a, Int64) for a in args):
        return osc.encode_message(path, *args)
    tags, body = ",", b""
    for a in args:
        if isinstance(a, Int64):
            tags, body = tags + "h", body + struct.pack(">q", a.value)
        elif isinstance(a, bool) or not isinstance(a, (int, float, str, bytes)):
            raise TypeError(a)
        elif isinstance(a, int):
            tags, body = tags + "i", body + struct.pack(">i", a)
        elif isinstance(a, float):
            tags, body = tags + "f", body + struct.pack(">f", a)
        elif isinstance(a, str):
            tags, body = tags + "s", body + _pad(a.encode())
        else:
            tags, body = tags + "b", body + struct.pack(">i", len(a)) + a + b"\x00" * (-len(a) % 4)
    return _pad(path.encode()) + _pad(tags.encode()) + body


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
    # absurd or malformed values cause. (Short hops come with the shaped
    # settings below, at a bounded cost.)
    return rng.choice([64, 256, 512, 2048, 0.3, 0.5, 0.9, SOURCE, TINY_SOURCE, REPORT2, REPORT4])


def mix_id(rng):
    """An instance ID as a controlling program might send it, right or wrong;
    never one of the sentinels' IDs (nor 0.0 or 2^31-1, which are them)."""
    return rng.choice([*NAMED_IDS, *NAMED_IDS, "x", "1", "", math.nan, math.inf, -math.inf, 1e30, -1e30,
                       Int64(2**31), Int64(2**40), Int64(-2**40), Int64(1 + 2**32)])


def fft_shape(rng):
    """(window, hop, FFT size) of one of the shapes users choose.

    The shortest hop is bounded by the FFT size (at least F/128 samples), so
    that one playing synth costs at most about 44100 x 128 transform points
    a second, and an analysis of the 4410-sample source at most some
    hundreds of frames at the large windows: hop 1 comes with windows up to
    64 (and the tiny source, below).
    """
    window = 2 ** rng.randrange(4, 15)
    if rng.random() < 0.1:
        window = rng.randrange(16, 16385)  # not a power of two
    fft = rng.choice([-1, window, 2 * window])
    transform = max(window, fft)
    shortest = max(1, transform // 128)
    shape = rng.choice(["1", "short", "half", "equal", "long"])
    if shape == "1":
        hop = shortest
    elif shape == "short":
        hop = rng.randrange(shortest, max(shortest, window // 2 - 1) + 1)
    elif shape == "half":
        hop = max(shortest, window // 2)
    elif shape == "equal":
        hop = window
    else:
        hop = rng.randrange(window + 1, 2 * window + 1)
    return window, hop, fft


def ordinary_values(plugin, rng, **overrides):
    """A full argument list of ordinary values with shaped FFT settings."""
    window, hop, fft = fft_shape(rng)
    values = {"source": SOURCE, "numBands": rng.choice([1, 16, 64, 256, 8193]),
              "window": window, "hop": hop, "fft": fft, "maxFFTSize": rng.choice([16384, -1, max(window, fft)])}
    if plugin is GRAIN:
        values.update(nClusters=rng.choice([1, 2, 3]), phase=rng.choice([0, 1]))
    values.update(overrides)
    return plugin.args(**values)


def completion_junk(rng):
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


junk_completion = completion_junk  # the name other modules know


def local_source_player(plugin):
    """A synth whose query unit takes a LocalBuf as its source and records a
    tone into it: controls "id", "bus", "freq" and every slot but "source"."""
    slots = [(n, v) for n, v in zip(plugin.slot_names, plugin.defaults) if n != "source"]
    g = synthdef.SynthDef(f"hunt-local-{plugin.name}", controls={"id": 0, "bus": 0, "freq": 440, **dict(slots)})
    count = g.ir("MaxLocalBufs", 1)
    local = g.ir("LocalBuf", 1, LOCAL_FRAMES, count)
    # A local buffer holds whatever the memory held before until the tone has
    # filled it once; cleared, an early analysis reads silence, not garbage
    # whose peak no bound could know.
    g.ir("ClearBuf", local)
    tone = g.ar("BinaryOpUGen", g.ar("SinOsc", g["freq"], 0), PEAK, special=2)  # *
    # RecordBuf: bufnum, offset, recLevel, preLevel, run, loop, trigger, doneAction, inputs
    g.ar("RecordBuf", local, 0, 1, 0, 1, 1, 1, 0, tone, outputs=0)
    inputs = [local if n == "source" else g[n] for n in plugin.slot_names]
    g.ar("Out", g["bus"], g.ar(plugin.query, 1, g["id"], *inputs), outputs=0)
    return g


FILLER_CONTROLS = (16, 64, 256)


def filler(controls):
    """Controls of 440 and one unit: takes over a freed synth's memory (of
    several sizes, so that one of them fits the freed block)."""
    g = synthdef.SynthDef(f"hunt-filler-{controls}", controls={f"c{i}": 440 for i in range(controls)})
    g.kr("Out", 1000, g[f"c{controls - 1}"], outputs=0)
    return g


def recorder():
    """Writes the buses of the playing synths to the open sound file of RECORDING."""
    g = synthdef.SynthDef("hunt-recorder")
    channels = g.ar("In", PLAYER_BUS, outputs=CHANNELS)
    g.ar("DiskOut", RECORDING, *channels, outputs=1)
    return g


class Hunt:
    def __init__(self, server, rng, rate):
        self.server = server
        self.rng = rng
        self.interval = 1.0 / rate
        self.sync_ids = set()
        self.next_sync = 1 << 30
        self.status_sent = 0
        self.counts = {"commands": 0, "unit controls": 0, "junk completions": 0, "valid completions": 0,
                       "shaped settings": 0, "foreground analyses": 0, "background analyses": 0,
                       "local synths": 0, "local synths freed then analysed": 0, "fillers": 0}
        self.round_trips = []  # (what, sent, answered, the messages sent just before)
        self.analyses = []  # (plugin name, probe before, probe after, what was sent)
        self.recent = []
        self.started = time.monotonic()
        self.max_hold = 0.05
        self.players = []  # (plugin, node, bus)
        self.locals = [None] * LOCAL_SLOTS  # (plugin, node, id) per slot
        self.fillers = []
        self.next_node = 6000
        self.signatures = {}
        self.calibration = {}
        # Sentinel replies the hunt asked for: those of their re-creation after a flush.
        self.restored = {}  # (reply path, ID) -> count
        self.next_probe = PROBE_IDS

    # --- setting up -------------------------------------------------------
    def setup(self, workdir):
        t = np.arange(4410) / SR
        tone = (PEAK / 3 * np.sin(2 * np.pi * 440 * t) * (1 + (t * 20).astype(int) % 3)).astype(np.float32)
        for number, samples in ((SOURCE, tone), (TINY_SOURCE, tone[:100])):
            path = nrt.write_sound(workdir / f"hunt-source{number}.wav", samples, SR)
            self.server.request("/b_allocRead", number, str(path), reply="/done")
        self.server.request("/b_alloc", REPORT2, 2, 1, reply="/done")
        self.server.request("/b_alloc", REPORT4, 4, 1, reply="/done")
        for k, plugin in enumerate(ALL):
            self.server.request("/b_alloc", SENTINEL_REPORTS + k, 4 if plugin is LOOP else 2, 1, reply="/done")
        defs = [self.player_def(p) for p in ALL]
        defs += [local_source_player(p) for p in ALL] + [filler(n) for n in FILLER_CONTROLS] + [recorder()]
        self.server.load_synthdefs(defs)
        self.calibrate()
        for k, plugin in enumerate(ALL):
            for ident in SENTINEL_IDS:
                args = self.sentinel_args(plugin)
                self.server.request("/cmd", plugin.cmd("new"), ident, *args, reply=f"/{plugin.name}/new")
                self.server.request("/cmd", plugin.cmd("analyze"), ident, reply=f"/{plugin.name}/analyze", timeout=60)
            self.signatures[plugin.name] = self.signature(plugin)
        for k, plugin in enumerate(ALL):
            report = REPORT4 if plugin is LOOP else REPORT2
            extra = {"nClusters": 2} if plugin is GRAIN else {}
            args = plugin.args(source=SOURCE, outputBuffer=report, window=512, hop=128, **extra)
            self.server.request("/cmd", plugin.cmd("new"), 1, *args, reply=f"/{plugin.name}/new")
            self.server.request("/cmd", plugin.cmd("analyze"), 1, reply=f"/{plugin.name}/analyze", timeout=30)
            node = 5000 + k
            pairs = synthdef.control_pairs(plugin.slot_names, args)
            self.server.send("/s_new", f"hunt-{plugin.name}", node, 0, 0, "id", 1.0, "bus", PLAYER_BUS + k, *pairs)
            self.players.append((plugin, node, PLAYER_BUS + k))
        self.recording = Path(workdir).resolve() / "hunt-output.wav"
        self.server.request("/b_alloc", RECORDING, 65536, CHANNELS, reply="/done")
        self.server.request("/b_write", RECORDING, str(self.recording), "wav", "float", 0, 0, 1, reply="/done")
        self.server.send("/s_new", "hunt-recorder", 4999, 1, 0)  # at the tail: after every player
        self.server.sync()

    @staticmethod
    def player_def(plugin):
        slots = list(zip(plugin.slot_names, plugin.defaults))
        g = synthdef.SynthDef(f"hunt-{plugin.name}", controls={"id": 0, "bus": 0, **dict(slots)})
        g.ar("Out", g["bus"], g.ar(plugin.query, 1, g["id"], *[g[n] for n, _ in slots]), outputs=0)
        return g

    @staticmethod
    def sentinel_args(plugin):
        extra = {"nClusters": 2} if plugin is GRAIN else {}
        return plugin.args(source=SOURCE, window=1024, hop=256, **extra)

    def calibrate(self):
        """Times a foreground analysis at the caps (window 16384, 8193 bands,
        Grain's clustering) of the 0.1 s source, for the report."""
        for plugin in ALL:
            extra = {"nClusters": 10} if plugin is GRAIN else {}
            args = plugin.args(source=SOURCE, numBands=8193, window=16384, hop=64, fft=-1, **extra)
            self.server.request("/cmd", plugin.cmd("new"), 9, *args, reply=f"/{plugin.name}/new")
            self.server.sync()
            began = time.monotonic()
            self.server.send("/cmd", plugin.cmd("analyze"), 9)
            self.server.sync(timeout=120)
            self.calibration[plugin.name] = round(time.monotonic() - began, 3)
            self.server.send("/cmd", plugin.cmd("free"), 9)
        self.server.sync()

    def signature(self, plugin):
        """How the sentinel at ID 0 plays (played here by a monitor, on a bus of
        its own): whether it is there, the largest frame index it reports (Grain,
        Play) or its loop report (Loop)."""
        k = ALL.index(plugin)
        report = SENTINEL_REPORTS + k
        frames = 4 if plugin is LOOP else 2
        self.server.send("/b_fill", report, 0, frames, -7.0)
        args = self.sentinel_args(plugin)
        args[plugin.slot_names.index("outputBuffer")] = report
        pairs = synthdef.control_pairs(plugin.slot_names, args)
        node = 4900 + k
        self.server.send("/s_new", f"hunt-{plugin.name}", node, 0, 0, "id", 0.0, "bus", MONITOR_BUS, *pairs)
        seen = []
        for _ in range(8):
            time.sleep(0.05)
            seen.append(tuple(self.server.request("/b_getn", report, 0, frames, reply="/b_setn").args[3:]))
        self.server.send("/n_free", node)
        self.server.sync()
        if plugin is LOOP:
            return {"reports": sorted(set(seen))}
        return {"largest frame": max(s[0] for s in seen), "written": any(s[0] != -7.0 for s in seen)}

    # --- sending ---------------------------------------------------------
    def completion(self):
        if self.rng.random() < 0.15:
            self.counts["valid completions"] += 1
            return encode("/sync", self.new_sync_id())
        self.counts["junk completions"] += 1
        return completion_junk(self.rng)

    def new_sync_id(self):
        self.next_sync += 1
        self.sync_ids.add(self.next_sync)
        return self.next_sync

    def send(self, path, *args):
        self.recent = (self.recent + [f"{path} {args!r}"[:200]])[-8:]
        self.server.send_raw(encode(path, *args))

    def send_analysis(self, plugin, suffix, *args):
        """An analysis; a foreground one between two probes, whose answers tell
        when the server's command thread began and ended it.

        A probe is a free of an ID that never held an instance: it is answered
        from the command thread's first stage, as the analysis runs in its
        first stage, so the two answers come just before and just after it.
        (A /sync would not do: its answer comes from a later stage, queued
        behind the analysis.)"""
        if suffix == "analyzeInBg":
            self.counts["background analyses"] += 1
            self.send("/cmd", plugin.cmd(suffix), *args)
            return
        self.counts["foreground analyses"] += 1
        before, after = self.next_probe, self.next_probe + 1
        self.next_probe += 2
        self.server.send("/cmd", plugin.cmd("free"), before)
        self.send("/cmd", plugin.cmd(suffix), *args)
        self.server.send("/cmd", plugin.cmd("free"), after)
        self.analyses.append((plugin.name, before, after, self.recent[-1]))

    def flush_and_restore(self, plugin):
        """A flush of `plugin`, then its sentinels made and analysed again
        with the arguments they had, before any other command."""
        self.send("/cmd", plugin.cmd("flush"))
        for ident in SENTINEL_IDS:
            self.send("/cmd", plugin.cmd("new"), ident, *self.sentinel_args(plugin))
            self.send_analysis(plugin, "analyze", ident)  # timed by its probes like any other
            for path in (f"/{plugin.name}/new", f"/{plugin.name}/analyze"):
                self.restored[(path, ident)] = self.restored.get((path, ident), 0) + 1
        self.counts["flushes"] = self.counts.get("flushes", 0) + 1

    def command(self):
        rng = self.rng
        plugin = rng.choice(ALL)
        if rng.random() < FLUSH_SHARE:
            self.flush_and_restore(plugin)
            return
        suffix = rng.choice(SUFFIXES)
        args = [mix_id(rng)]
        if suffix in ("new", "setParams"):
            values = [mix_value(rng) for _ in range(rng.randrange(plugin.slots + 4))]
            # A report buffer holds frame indices, not sound: as a source it
            # would make loud output legitimately.
            if values and values[0] in (REPORT2, REPORT4):
                values[0] = SOURCE
            args += values
        elif rng.random() < 0.2:
            args += [mix_value(rng) for _ in range(rng.randrange(4))]
        if rng.random() < 0.6:
            args.append(self.completion())
        if suffix.startswith("analyze"):
            self.send_analysis(plugin, suffix, *args)
        else:
            self.send("/cmd", plugin.cmd(suffix), *args)
        self.counts["commands"] += 1

    def shaped_settings(self):
        """FFT settings of some shape for a named instance or a player, then an analysis."""
        rng = self.rng
        self.counts["shaped settings"] += 1
        if rng.random() < 0.5:
            plugin, node, _ = rng.choice(self.players)
            values = ordinary_values(plugin, rng)
            shape = ("window", "hop", "fft", "numBands", "phase", "nClusters", "maxFFTSize")
            pairs = synthdef.control_pairs(plugin.slot_names, values, keep=lambda name: name in shape)
            self.send("/n_set", node, *pairs)
            ident = 1
        else:
            plugin, ident = rng.choice(ALL), rng.choice(NAMED_IDS)
            values = ordinary_values(plugin, rng, source=rng.choice([SOURCE, SOURCE, TINY_SOURCE]))
            self.send("/cmd", plugin.cmd(rng.choice(["new", "setParams"])), ident, *values)
        self.send_analysis(plugin, rng.choice(["analyze", "analyzeInBg"]), ident)

    def unit_control(self):
        plugin, node, _ = self.rng.choice(self.players)
        name = self.rng.choice(["id", *plugin.slot_names])
        if name == "id":
            value = self.rng.choice(UNIT_IDS)
        else:
            value = self.rng.choice([0.0, -1.0, float(INT_MAX), 1e30, -1e30, math.nan, math.inf, -math.inf,
                                     0.9, 0.5, 64.0])
        self.send("/n_set", node, name, value)
        self.counts["unit controls"] += 1

    def local_source(self):
        """Starts a synth-local source in a free slot, or frees one (then, often,
        a filler takes its memory and its instance is analysed)."""
        rng = self.rng
        slot = rng.randrange(LOCAL_SLOTS)
        if self.locals[slot] is None:
            plugin, ident = rng.choice(ALL), rng.choice(NAMED_IDS)
            values = ordinary_values(plugin, rng)
            if rng.random() < 0.5:
                self.send("/cmd", plugin.cmd("new"), ident, *values)
            pairs = synthdef.control_pairs(plugin.slot_names, values, keep=lambda name: name != "source")
            node = self.next_node = self.next_node + 1
            self.send("/s_new", f"hunt-local-{plugin.name}", node, 0, 0, "id", float(ident),
                      "bus", PLAYER_BUS + len(ALL) + slot, "freq", rng.choice([220.0, 440.0, 1000.0]), *pairs)
            self.locals[slot] = (plugin, node, ident)
            self.counts["local synths"] += 1
            if rng.random() < 0.3:
                self.send_analysis(plugin, rng.choice(["analyze", "analyzeInBg"]), ident)
            return
        plugin, node, ident = self.locals[slot]
        self.locals[slot] = None
        self.send("/n_free", node)
        for _ in range(rng.choice([0, 0, 1, 2, 3])):
            filler_node = self.next_node = self.next_node + 1
            self.send("/s_new", f"hunt-filler-{rng.choice(FILLER_CONTROLS)}", filler_node, 0, 0)
            self.fillers.append(filler_node)
            self.counts["fillers"] += 1
        if rng.random() < 0.7:
            self.counts["local synths freed then analysed"] += 1
            self.send_analysis(plugin, rng.choice(["analyze", "analyzeInBg"]), ident)
        while len(self.fillers) > 6:
            self.send("/n_free", self.fillers.pop(0))

    def time_round_trips(self):
        for what in ("status", "sync"):
            start = time.monotonic()
            if what == "status":
                self.status_sent += 1
                self.server.request("/status", reply="/status.reply", timeout=60.0)
            else:
                self.server.sync(timeout=60.0)
            self.round_trips.append((what, start, time.monotonic(), self.recent))

    def run(self, seconds):
        """Sends the mix for `seconds`; ServerError when the server stops answering."""
        start = time.monotonic()
        next_timing = start
        while time.monotonic() - start < seconds and self.server.child.running():
            if time.monotonic() >= next_timing:
                self.time_round_trips()
                next_timing += TIMING_PERIOD
            roll = self.rng.random()
            if roll < 0.80:
                self.command()
            elif roll < 0.90:
                self.unit_control()
            elif roll < 0.95:
                self.shaped_settings()
            else:
                self.local_source()
            time.sleep(self.interval)

    def stop_synths(self):
        for entry in self.locals:
            if entry:
                self.server.send("/n_free", entry[1])
        for node in self.fillers:
            self.server.send("/n_free", node)
        for _, node, _ in self.players:
            self.server.send("/n_free", node)
        self.server.send("/n_free", 4999)
        self.server.request("/b_close", RECORDING, reply="/done", timeout=30.0)

    # --- judging ---------------------------------------------------------
    def holds(self):
        """Each timed round trip's hold less the time foreground analyses queued
        ahead of it took (measured by their probes)."""
        arrivals = {}
        for when, message in self.server.timed_replies():
            if message and message.path.endswith("/free") and len(message.args) == 2:
                arrivals.setdefault(message.args[1], when)  # (success, ID)
        spans, longest = [], (0.0, None)
        for name, before, after, what in self.analyses:
            if before in arrivals and after in arrivals:
                spans.append((arrivals[before], arrivals[after]))
                took = arrivals[after] - arrivals[before]
                if took > longest[0]:
                    longest = (took, what)
        spans.sort()
        result = []
        for what, sent, answered, recent in self.round_trips:
            credited = sum(max(0.0, min(b, answered) - max(a, sent)) for a, b in spans if a < answered and b > sent)
            result.append((what, sent, answered - sent, answered - sent - credited, recent))
        return result, longest


def judge_recording(path, bound=BOUND, block=SR * 10):
    """Peak and bad samples of each recorded channel, from the sound file."""
    names = [f"{p.name} player" for p in ALL] + [f"local slot {k}" for k in range(LOCAL_SLOTS)]
    peaks = np.zeros(CHANNELS)
    first_bad, bad, frames = [], 0, 0
    with soundfile.SoundFile(str(path)) as f:
        for chunk in f.blocks(blocksize=block, dtype="float32", always_2d=True):
            finite = np.isfinite(chunk)
            over = ~finite | (np.abs(np.where(finite, chunk, 0)) > bound)
            peaks = np.maximum(peaks, np.max(np.where(finite, np.abs(chunk), np.inf), axis=0))
            if over.any():
                bad += int(over.sum())
                for frame, channel in np.argwhere(over)[:5]:
                    if len(first_bad) < 10:
                        first_bad.append((round((frames + int(frame)) / SR, 4), names[channel],
                                          float(chunk[frame, channel])))
            frames += len(chunk)
    return {"recorded s": round(frames / SR, 1), "bound": bound,
            "peaks": {n: float(p) for n, p in zip(names, peaks)},
            "samples above the bound or not finite": bad, "first of them (s, synth, value)": first_bad}


def replied_id(message):
    """The instance ID of a plug-in reply: new and free answer (success, ID)."""
    return message.args[-1] if message.path.endswith(("/new", "/free")) else message.args[0]


def unsolicited(server, hunt, mark, end=None):
    """Replies and printed lines from `mark` to `end` that no message of the
    hunt asked for, and those that name a sentinel instance."""
    names = {f"/{p.name}/{s}" for p in ALL for s in ("new", "free", "analyze", "progress")}
    replies, sentinels, status_replies = [], [], 0
    restored = dict(hunt.restored)
    end = end or server.mark()
    for data, message in server._replies[mark[0]:end[0]]:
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
            if message.args[-1] in SENTINEL_IDS:  # an analysis of an instance the hunt never named
                sentinels.append(f"{message.path} {message.args}")
        elif message.path not in names:
            replies.append(f"{message.path} {message.args}")
        elif message.args and replied_id(message) in SENTINEL_IDS:
            key = (message.path, replied_id(message))
            if restored.get(key, 0) > 0:
                restored[key] -= 1
            else:
                sentinels.append(f"{message.path} {message.args}")
    if status_replies > hunt.status_sent:
        replies.append(f"{status_replies - hunt.status_sent} /status.reply nobody asked for")
    lines = server.lines(mark)[: end[1] - mark[1]]
    failures = [line for line in lines if "FAILURE IN SERVER" in line and SETTLE_MARKER not in line]
    sentinels += [line for line in lines
                  if any(line.rstrip().endswith(f"no instance with ID {i}") for i in SENTINEL_IDS)]
    return replies, failures, sentinels


def percentile(values, q):
    return float(np.percentile(values, q)) if values else math.nan


def sentinels_intact(server, h):
    """Every sentinel still there, and the one at ID 0 playing as before the hunt."""
    problems = []
    for plugin in ALL:
        mark = server.mark()
        for ident in SENTINEL_IDS:
            server.send("/cmd", plugin.cmd("analyze"), ident)
        lines = server.settle(mark, timeout=120.0)
        problems += [f"{plugin.name}: {line}" for line in lines if "no instance with ID" in line]
        now = h.signature(plugin)
        before = h.signatures[plugin.name]
        if plugin is LOOP:
            if now != before:
                problems.append(f"{plugin.name} sentinel plays other loops: {before} before, {now} after")
        elif not now["written"] or now["largest frame"] > before["largest frame"] * 1.5 + 2:
            problems.append(f"{plugin.name} sentinel plays otherwise: {before} before, {now} after")
    return problems


def hunt(seconds, seed=1, rate=200.0, max_hold=0.05, workdir=Path("."), keep_recording=False):
    """Runs the hunt; returns (passed, report)."""
    workdir = Path(workdir).resolve()
    with RealTimeServer(verbosity=0) as server:
        h = Hunt(server, random.Random(seed), rate)
        h.max_hold = max_hold
        h.setup(workdir)
        mark = server.settled_mark()
        began = h.started = time.monotonic()
        answering, recording, sentinel_problems = False, None, ["not checked: the server stopped"]
        judged = None  # the mark at the hunt's end, before its own checks
        try:
            h.run(seconds)
            if server.child.running():
                server.sync(timeout=120.0)
                h.status_sent += 1
                answering = server.request("/status", reply="/status.reply", timeout=5.0).args[0] == 1
                judged = server.settled_mark(timeout=60.0)
                h.stop_synths()
                sentinel_problems = sentinels_intact(server, h)
        except ServerError as e:
            print(f"hunt: the server stopped answering: {e}")
        elapsed = time.monotonic() - began
        up = server.child.running()
        replies, failures, sentinels = unsolicited(server, h, mark, judged)
        lines = len(server.lines(mark))
        holds, longest_analysis = h.holds()
    if h.recording.is_file():
        try:
            recording = judge_recording(h.recording)
        except RuntimeError as e:
            recording = {"error": str(e)}
    over = [x for x in holds if x[3] > max_hold]
    sync_holds = [x[2] for x in holds if x[0] == "sync"]
    status_holds = [x[2] for x in holds if x[0] == "status"]
    loud = recording is None or "error" in recording or recording["samples above the bound or not finite"] > 0
    report = {
        "seconds": round(elapsed, 1),
        "seed": seed,
        **h.counts,
        "foreground analysis at the caps, s (setup)": h.calibration,
        "longest foreground analysis s (probed)": [round(longest_analysis[0], 3), longest_analysis[1]],
        "timed round trips": len(holds),
        "longest /status s": round(max(status_holds, default=math.inf), 3),
        "longest /sync s": round(max(sync_holds, default=math.inf), 3),
        "99th percentile /sync s": round(percentile(sync_holds, 99), 3),
        "longest hold beyond foreground analyses s": round(max((x[3] for x in holds), default=math.inf), 3),
        f"round trips held beyond analyses > {max_hold} s (count)": len(over),
        "holds above the limit (s into the hunt, what, held, beyond analyses, sent before)":
            [(round(x[1] - h.started, 1), x[0], round(x[2], 3), round(x[3], 3), x[4][-3:]) for x in over[:10]],
        "printed lines": lines,
        "server up": up,
        "server answering": answering,
        "output": recording,
        "unsolicited replies": replies[:20],
        "unsolicited replies (count)": len(replies),
        "server failures (count)": len(failures),
        "server failures": failures[:20],
        "acted on a sentinel (count)": len(sentinels) + len(sentinel_problems),
        "acted on a sentinel": (sentinel_problems + sentinels)[:20],
    }
    if over:
        print(f"hunt: {len(over)} round trips held more than {max_hold} s beyond the analyses ahead of them")
    if loud:
        print(f"hunt: output samples above {BOUND} or not finite (or no recording)")
    if recording and not loud and not keep_recording:
        h.recording.unlink()
    passed = (up and answering and not replies and not failures and not over and not loud
              and not sentinels and not sentinel_problems)
    return passed, report


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rate", type=float, default=200.0, help="messages a second, at most")
    parser.add_argument("--max-hold", type=float, default=0.05,
                        help="seconds a round trip may wait beyond the foreground analyses ahead of it")
    parser.add_argument("--report", type=Path)
    parser.add_argument("--keep-recording", action="store_true",
                        help="keep hunt-output.wav (the synths' buses) when the output passes too")
    options = parser.parse_args()
    workdir = options.report.parent if options.report else Path(".")
    ok, report = hunt(options.seconds, options.seed, options.rate, options.max_hold, workdir,
                      options.keep_recording)
    print(json.dumps(report, indent=2, default=str))
    if options.report:
        options.report.write_text(json.dumps(report, indent=2, default=str))
    print("hunt: " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
