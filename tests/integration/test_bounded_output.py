"""Bounded output: whatever the settings and whatever value a parameter is given,
every plug-in plays finite samples whose peak stays within twice (6 dB over)
the source's peak.

Two tables, each rendered in a few non-real-time runs with many instances in
one score (one run per plug-in and phase option, two runs at a time):
  - a sweep of window 16 .. 16384 (powers of two) x hops from 1 to twice the
    window (W/2, W - 1, W, W + 1, 2W among them) x FFT size -1, W and 2W;
  - every parameter of each plug-in set to NaN, +-inf, +-1e30, 0 and -1,
    through `new`, through `setParams` (followed by a fresh analysis while
    the instance plays) and through the unit's controls (likewise).

Each instance's player records its own output into its own stretch of one
shared buffer (RecordBuf at an offset) and is freed when the stretch is full;
the buffer is written once at the end. The sweep's sources hold a fixed
number of frames at every hop (the analyses grow with the square of the
frame count), so that a hop of 1 analyses a few samples and a hop of 2W a
few seconds. A stretch lasts long enough for several hops and a whole window,
and never more than 256 hops (the frame transforms are the cost).
"""
import math
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np
import pytest

from veltra_harness import nrt, sources, synthdef
from veltra_harness.plugins import GRAIN, LOOP, PLAY
from veltra_harness.score import Score
from veltra_harness.servers import SCSYNTH

SR = 44100
BLOCK = nrt.BLOCK
T_ = nrt.block_time
FRAMES = 24  # frames of every sweep source
WINDOWS = [2 ** k for k in range(4, 15)]
BAD_VALUES = [math.nan, math.inf, -math.inf, 1e30, -1e30, 0.0, -1.0]
RECORD = 1000  # the shared record buffer, beyond every number a bad value reads as
BOUND = 2.0  # 6 dB over the source's peak


def hops_for(window):
    return sorted({1, 3, window // 4, window // 2, 3 * window // 4, window - 1, window, window + 1,
                   2 * window} - {0})


def song(length, seed):
    """A chord that swells and fades, with bursts of noise: peaks near 0.5."""
    n = np.arange(length)
    chord = sources.steady_chord(length, freqs=(196.0, 246.9, 293.7, 1174.7), sample_rate=SR, level=0.1, seed=seed)
    swell = 0.6 + 0.4 * np.sin(2 * np.pi * n / max(length, 1) * 3.0)
    bursts = sources.white_noise(length, seed=seed, level=0.08) * ((n // 2205) % 4 == 0)
    return (chord * swell + bursts).astype(np.float32)


def recorder_def(plugin):
    """The plug-in's query unit on one control per argument slot, recorded into
    buffer `buf` from frame `offset` on (no looping)."""
    g = synthdef.SynthDef(f"bounded-{plugin.name}",
                          controls={"id": 0, "buf": RECORD, "offset": 0,
                                    **dict(zip(plugin.slot_names, plugin.defaults))})
    signal = g.ar(plugin.query, 1, g["id"], *[g[name] for name in plugin.slot_names])
    # RecordBuf: bufnum, offset, recLevel, preLevel, run, loop, trigger, doneAction, inputs
    g.ar("RecordBuf", g["buf"], g["offset"], 1, 0, 1, 0, 1, 0, signal, outputs=0)
    return g


@dataclass
class Case:
    label: str
    offset: int
    blocks: int
    source_peak: float


@dataclass
class Run:
    """One score of instances of one plug-in, each recorded into its own stretch."""
    plugin: object
    workdir: object
    score: Score = field(default_factory=Score)
    cases: list = field(default_factory=list)
    buffers: int = 0
    peaks: dict = field(default_factory=dict)  # source buffer -> its peak
    frames: int = 0

    def __post_init__(self):
        self.score.add_synthdefs(0, [recorder_def(self.plugin)])

    def source(self, samples):
        number = self.buffers
        self.buffers += 1
        path = nrt.write_sound(self.workdir / f"source{number}.wav", samples, SR)
        self.score.add(0, "/b_allocRead", number, str(path))
        self.peaks[number] = float(np.max(np.abs(samples)))
        return number

    def instance(self, label, source, blocks, args, controls=None, events=()):
        """Instance with `args` analysed at time 0, its player's controls `controls`
        (default: `args`); `events` are (block, path, *args), "ID" and "NODE" in
        them standing for the instance and the player."""
        ident = 10 + len(self.cases)
        node = 1000 + ident
        self.score.add(0, "/cmd", self.plugin.cmd("new"), ident, *args)
        self.score.add(0, "/cmd", self.plugin.cmd("analyze"), ident)
        self.score.add(0, "/s_new", f"bounded-{self.plugin.name}", node, 0, 0, "id", ident, "offset",
                       self.frames, *synthdef.control_pairs(self.plugin.slot_names, controls or args))
        for block, *message in events:
            message = [ident if m == "ID" else node if m == "NODE" else m for m in message]
            self.score.add(T_(block), *message)
        self.score.add(T_(blocks), "/n_free", node)
        self.cases.append(Case(label, self.frames, blocks, self.peaks[source]))
        self.frames += blocks * BLOCK

    def render(self, name):
        last = max(c.blocks for c in self.cases) + 1
        self.score.add(0, "/b_alloc", RECORD, self.frames, 1)
        path = self.workdir / f"{name}-record.wav"
        self.score.add(T_(last), "/b_write", RECORD, str(path), "wav", "float")
        r = nrt.render(self.score, self.workdir, channels=1, end_time=T_(last + 1), verbosity=0, name=name,
                       server=SCSYNTH, timeout=240)
        assert r.returncode == 0, r.output[-3000:]
        recorded, _ = nrt.read_sound(path)
        return r, recorded[:, 0].astype(np.float64)


def check(run, recorded, *, sound=True):
    """Every stretch finite and within the bound (and not silent, with `sound`)."""
    faults, silent, worst = [], [], 0.0
    for c in run.cases:
        x = recorded[c.offset:c.offset + c.blocks * BLOCK]
        if not np.all(np.isfinite(x)):
            faults.append(f"{c.label}: non-finite samples")
            continue
        peak = float(np.max(np.abs(x)))
        worst = max(worst, peak / c.source_peak)
        if peak > BOUND * c.source_peak:
            faults.append(f"{c.label}: peak {peak:.4g} over {BOUND} x source peak {c.source_peak:.3g}")
        if sound and peak == 0.0:
            silent.append(c.label)
    assert not faults, f"{len(faults)} of {len(run.cases)}: " + "; ".join(faults[:20])
    assert not silent, f"silent: {silent[:20]}"
    return worst


def render_all(runs):
    with ThreadPoolExecutor(max_workers=2) as pool:
        futures = [pool.submit(run.render, name) for name, run in runs.items()]
        return [f.result() for f in futures]


# -- the sweep ---------------------------------------------------------------------

def sweep_run(plugin, tmp_path, name, **fixed):
    run = Run(plugin, tmp_path / name)
    run.workdir.mkdir()
    by_hop = {}
    for window in WINDOWS:
        for hop in hops_for(window):
            if hop not in by_hop:
                by_hop[hop] = run.source(song(sources.length_for(FRAMES, hop), seed=hop % 97))
            samples = min(window + 4 * hop, 256 * hop)
            blocks = max(2, -(-samples // BLOCK))
            for fft in (-1, window, 2 * window):
                args = plugin.args(source=by_hop[hop], window=window, hop=hop, fft=fft, maxFFTSize=2 * window,
                                   **fixed)
                run.instance(f"{name} {window}/{hop}/{fft}", by_hop[hop], blocks, args)
    return run


def test_every_window_hop_and_fft_size_plays_within_the_bound(tmp_path, built_plugins):
    runs = {
        "grain-rtpghi": sweep_run(GRAIN, tmp_path, "grain-rtpghi", phase=1),
        "grain-original": sweep_run(GRAIN, tmp_path, "grain-original", phase=0),
        "play": sweep_run(PLAY, tmp_path, "play"),
        "loop": sweep_run(LOOP, tmp_path, "loop"),
    }
    for run, (render, recorded) in zip(runs.values(), render_all(runs)):
        errors = [line for line in render.lines if line.startswith("ERROR")]
        assert not errors, errors[:10]
        check(run, recorded)


# -- bad values ---------------------------------------------------------------------

def bad_value_run(plugin, tmp_path, name, frames=40, **fixed):
    """Every slot at every bad value, through new, setParams and the controls.
    `frames`: the source's frames at a hop of 512."""
    run = Run(plugin, tmp_path / name)
    run.workdir.mkdir()
    # Buffer 0 is the source: a bad buffer number reads as 0 (NaN, 0), as none
    # (-1) or as a number beyond the server's buffers.
    source = run.source(song(sources.length_for(frames, 512), seed=4))
    good = plugin.args(source=source, **fixed)
    blocks, change = 80, 20
    for slot, slot_name in enumerate(plugin.slot_names):
        for value in BAD_VALUES:
            bad = list(good)
            bad[slot] = value
            label = f"{name} {slot_name}={value}"
            run.instance(label + " through new", source, blocks, bad, controls=good)
            run.instance(label + " through setParams", source, blocks, good,
                         events=[(change, "/cmd", plugin.cmd("setParams"), "ID", *bad),
                                 (change, "/cmd", plugin.cmd("analyze"), "ID")])
            run.instance(label + " through controls", source, blocks, good,
                         events=[(change, "/n_set", "NODE", slot_name, float(value)),
                                 (change + 1, "/cmd", plugin.cmd("analyze"), "ID")])
    return run


def test_any_value_of_any_parameter_plays_within_the_bound(tmp_path, built_plugins):
    runs = {
        "bad-grain-rtpghi": bad_value_run(GRAIN, tmp_path, "bad-grain-rtpghi", phase=1),
        "bad-grain-original": bad_value_run(GRAIN, tmp_path, "bad-grain-original", phase=0),
        "bad-play": bad_value_run(PLAY, tmp_path, "bad-play"),
        # Loop's hop follows its window (W/2): a bad window or maximum FFT size
        # brings the smallest window, 4, and a hop of 2; a short source keeps
        # that analysis to about a thousand frames.
        "bad-loop": bad_value_run(LOOP, tmp_path, "bad-loop", frames=5),
    }
    for run, (_, recorded) in zip(runs.values(), render_all(runs)):
        check(run, recorded, sound=False)
