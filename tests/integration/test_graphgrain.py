"""VeltraGraphGrain played by a real server in non-real-time renders.

The walk is read back from the report: a reader synth at the tail of the root
group, after every player, copies each player's two-frame report buffer to two
output channels at every block (BufRd of frames 0 and 1), so the last sample
of a block holds the frame and the cluster label the walk was on after that
block's hops. The player's own audio goes to the channel before them.

Timing: players run from block 0 with controls equal to their instance's
arguments (the unit copies its controls into the instance every block, so the
analysis reads them). An analysis scheduled in block a lands before that
block is computed; the block takes the model over and its first hop falls on
its first sample. With the default hop of 512 and 64-sample blocks, hop k of
the model then falls in block a + 8k; a control set in block b is seen by the
first hop in a block >= b.

The main source is a low tone followed by louder noise, 64 hops each: 129
frames, whose windows lie wholly in the tone for frames 0..62 and wholly in the
noise for frames 66..128.
"""
from dataclasses import dataclass, field

import numpy as np
import pytest

from veltra_harness import nrt, sources, synthdef
from veltra_harness.plugins import GRAIN
from veltra_harness.servers import SCSYNTH
from veltra_harness.score import Score

SR = 44100
BLOCK = nrt.BLOCK
WINDOW, HOP = 2048, 512          # the plug-in's default FFT settings
BLOCKS_PER_HOP = HOP // BLOCK
SECTION = 64 * HOP               # samples of each section of the main source
FRAMES = (2 * SECTION + HOP // 2) // HOP + 1  # 129
TONE_FRAMES = range(0, 63)       # frames whose window lies wholly in the tone
NOISE_FRAMES = range(66, FRAMES) # ... wholly in the noise
SENTINEL = -7.0
ERROR = f"ERROR: {GRAIN.name} - "


# -- sources -------------------------------------------------------------------

def length_for(frames):
    return sources.length_for(frames, HOP)


def tone_then_noise(seed=3):
    """A 110 Hz tone (RMS 0.18), then white noise (RMS 0.4): two sections whose
    frames are alike within and far apart between."""
    tone = sources.steady_chord(SECTION, freqs=(110.0,), sample_rate=SR, level=0.25)
    noise = sources.white_noise(length_for(FRAMES) - SECTION, seed=seed, level=0.4)
    return np.concatenate([tone, noise])


def noise_source(frames, seed):
    return sources.white_noise(length_for(frames), seed=seed)


@pytest.fixture(scope="module")
def source():
    return tone_then_noise()


# -- rendering -----------------------------------------------------------------

def player_def():
    """`Out.ar(out, VeltraGraphGrainQuery.ar(1, id, <one control per slot>))`."""
    g = synthdef.SynthDef("grain-player",
                          controls={"id": 0, "out": 0, **dict(zip(GRAIN.slot_names, GRAIN.defaults))})
    signal = g.ar(GRAIN.query, 1, g["id"], *[g[name] for name in GRAIN.slot_names])
    g.ar("Out", g["out"], signal, outputs=0)
    return g


def reader_def():
    """Frames 0 and 1 of the one-channel buffer `buf` on buses out, out + 1."""
    g = synthdef.SynthDef("report-reader", controls={"buf": 0, "out": 0})
    values = [g.ar("BufRd", g["buf"], g.ar("DC", i), 0, 1) for i in (0, 1)]
    g.ar("Out", g["out"], *values, outputs=0)
    return g


def pairs(**controls):
    out = []
    for name, value in controls.items():
        out += [name, float(value)]
    return out


@dataclass
class Player:
    ident: int
    node: int
    bus: int  # its audio; a report that is read follows on bus + 1 and bus + 2


@dataclass
class Session:
    """One score: sources, instances and their players, rendered once."""
    workdir: object
    score: Score = field(default_factory=Score)
    channels: int = 0
    buffers: int = 0
    instances: int = 0

    def __post_init__(self):
        self.score.add_synthdefs(0, [player_def(), reader_def()])

    def buffer(self, frames=2, channels=1, fill=SENTINEL):
        number = self.buffers
        self.buffers += 1
        self.score.add(0, "/b_alloc", number, frames, channels)
        self.score.add(0, "/b_fill", number, 0, frames * channels, float(fill))
        return number

    def load(self, samples):
        number = self.buffers
        self.buffers += 1
        path = nrt.write_sound(self.workdir / f"source{number}.wav", samples, SR)
        self.score.add(0, "/b_allocRead", number, str(path))
        return number

    def play(self, source, *, analyze_block=0, report_buffer=None, **params):
        """A new instance on buffer `source`, analysed in `analyze_block`, and its
        player from block 0 with the same values. Without `report_buffer` the report
        goes to a fresh two-frame buffer that the reader copies onto the player's
        buses; a given buffer is not read."""
        ident = 10 + self.instances
        self.instances += 1
        read = report_buffer is None
        if read:
            report_buffer = self.buffer()
        args = GRAIN.args(source=source, outputBuffer=report_buffer, **params)
        player = Player(ident, 1000 + 2 * ident, self.channels)
        self.channels += 3 if read else 1
        self.score.add(0, "/cmd", GRAIN.cmd("new"), ident, *args)
        self.analyze(player, analyze_block)
        self.score.add(0, "/s_new", "grain-player", player.node, 0, 0,
                       "id", ident, "out", player.bus, *pairs(**dict(zip(GRAIN.slot_names, args))))
        if read:
            self.score.add(0, "/s_new", "report-reader", player.node + 1, 1, 0,
                           "buf", report_buffer, "out", player.bus + 1)
        return player

    def analyze(self, player, block):
        self.score.add(nrt.block_time(block) if block else 0, "/cmd", GRAIN.cmd("analyze"), player.ident)

    def set(self, player, block, **controls):
        self.score.add(nrt.block_time(block), "/n_set", player.node, *pairs(**controls))

    def write(self, buffer, block, name):
        """Saves `buffer` as it stands after `block` has been computed."""
        path = self.workdir / f"{name}.wav"
        self.score.add(nrt.block_time(block + 1), "/b_write", buffer, str(path), "wav", "float")
        return path

    def render(self, blocks, name="render", server=SCSYNTH):
        r = nrt.render(self.score, self.workdir, channels=max(self.channels, 1),
                       end_time=nrt.block_time(blocks - 1), verbosity=1, name=name, server=server)
        assert r.returncode == 0, r.output
        assert len(r.audio) == blocks * BLOCK, r.output  # the server ran to the end
        return Rendered(r)


@dataclass
class Rendered:
    render: nrt.Render

    def audio(self, player):
        return self.render.audio[:, player.bus].astype(np.float64)

    def report(self, player):
        """Blocks x 2: (frame, label) as read after each block."""
        a = self.render.audio
        return a[BLOCK - 1::BLOCK, player.bus + 1:player.bus + 3].astype(np.float64)

    def hops(self, player, first_block, count):
        """(frame, label) after each of `count` hops from the hop in `first_block`, checked
        to have changed nowhere between hops."""
        report = self.report(player)
        blocks = first_block + BLOCKS_PER_HOP * np.arange(count)
        for b in blocks:
            held = report[b:b + BLOCKS_PER_HOP]
            assert np.all(held == held[0]), f"report written between the hops after block {b}"
        return [(int(f), int(l)) for f, l in report[blocks]]

    @property
    def errors(self):
        return [line for line in self.render.lines if line.startswith(ERROR)]


def frame_of(start, frames=FRAMES):
    """A start control (a 32-bit float) as a frame: nearest, halves to even."""
    return round((frames - 1) * float(np.float32(start)))


def rms(x):
    return float(np.sqrt(np.mean(np.square(x))))


def cyclic_after(frame):
    """The other frames in the order a hand-over searches them: frame + 1, ..., wrapping."""
    return [(frame + k) % FRAMES for k in range(1, FRAMES)]


def section_of(frame):
    return "tone" if frame in TONE_FRAMES else "noise" if frame in NOISE_FRAMES else "edge"


# -- the walk --------------------------------------------------------------------

ANALYSIS = 3  # the block whose first sample carries the first hop
# (start, first hop that reads it, blocks before that hop's block at which it is
# set). 77/256 and 79/256 put (T - 1) * start on 38.5 and 39.5: frames 38 and 40.
WALKS = [(0.3, 0, None), (0.8, 30, 0), (77 / 256, 60, 5), (79 / 256, 90, 7), (0.75, 120, 1)]
HOPS_PER_WALK = 30


@pytest.mark.parametrize("clusters", [1, 2, 0])
def test_a_walk_keeps_its_cluster_until_start_moves_and_then_jumps_there(tmp_path, built_plugins,
                                                                         source, clusters):
    s = Session(tmp_path)
    p = s.play(s.load(source), analyze_block=ANALYSIS, nClusters=clusters, randomness=0.5,
               forgetfulness=8, phase=0, start=WALKS[0][0])
    for start, hop, lead in WALKS[1:]:
        s.set(p, ANALYSIS + BLOCKS_PER_HOP * hop - lead, start=start)
    total = WALKS[-1][1] + HOPS_PER_WALK
    r = s.render(ANALYSIS + BLOCKS_PER_HOP * total)

    # Nothing is played or reported before the analysis arrives.
    assert np.all(r.audio(p)[:ANALYSIS * BLOCK] == 0)
    assert np.all(r.report(p)[:ANALYSIS] == SENTINEL)

    hops = r.hops(p, ANALYSIS, total)
    label_of, labels_by_section = {}, {"tone": set(), "noise": set()}
    for start, first, _ in WALKS:
        walk = hops[first:first + HOPS_PER_WALK]
        frames = [f for f, _ in walk]
        assert frames[0] == frame_of(start), f"start {start}: {walk}"
        assert len(set(frames)) > 3, f"the walk from {start} hardly moves: {frames}"
        assert len({label for _, label in walk}) == 1, f"label changed in the walk from {start}: {walk}"
        # no edge joins tone and noise frames, whatever the clustering
        section = section_of(frames[0])
        assert {section_of(f) for f in frames} <= {section, "edge"}, walk
        labels_by_section[section].add(walk[0][1])
        for frame, label in walk:
            assert label_of.setdefault(frame, label) == label, f"frame {frame} reported with two labels"
    if clusters == 1:
        assert set(label_of.values()) == {0}
    else:
        assert not labels_by_section["tone"] & labels_by_section["noise"]


@pytest.mark.parametrize("forgetfulness", [0, 2, 5, 12])
def test_nearest_first_walks_retake_a_transition_only_after_forgetfulness_hops(tmp_path, built_plugins,
                                                                               source, forgetfulness):
    # With randomness 0 the walk always takes the nearest allowed frame, so
    # without the memory it would swing between two frames for ever.
    s = Session(tmp_path)
    src = s.load(source)
    players = [s.play(src, nClusters=1, randomness=0, forgetfulness=forgetfulness, phase=0, start=start)
               for start in (0.3, 0.8)]
    hops = 60
    r = s.render(BLOCKS_PER_HOP * hops)
    for p in players:
        frames = [f for f, _ in r.hops(p, 0, hops)]
        taken, gaps = {}, []
        for k, transition in enumerate(zip(frames, frames[1:])):
            assert transition[0] != transition[1], f"stood still at hop {k + 1}: {frames}"
            if transition in taken:
                gaps.append(k - taken[transition])
            taken[transition] = k
        assert gaps, f"a deterministic walk on a finite graph repeats itself: {frames}"
        if forgetfulness <= 2:
            # taken again as soon as it is allowed: back and forth between two
            # frames from the first hop that reaches a pair of mutual nearest
            swing = frames[2:]
            assert swing[2:] == swing[:-2] and len(set(swing)) == 2, frames
        else:
            assert min(gaps) >= forgetfulness, frames
            assert len(set(frames)) > 3, frames


@pytest.mark.parametrize("clusters", [1, 2])
def test_without_edges_each_hop_hands_over_to_the_next_frame_of_its_cluster(tmp_path, built_plugins,
                                                                            source, clusters):
    s = Session(tmp_path)
    p = s.play(s.load(source), nClusters=clusters, threshold=0, phase=0, start=0)
    per_walk = 70
    s.set(p, BLOCKS_PER_HOP * per_walk - 3, start=0.5)
    r = s.render(BLOCKS_PER_HOP * 2 * per_walk)
    hops = r.hops(p, 0, 2 * per_walk)
    label_of = {}
    for frame, label in hops:
        assert label_of.setdefault(frame, label) == label, f"frame {frame} reported with two labels"
    # the two walks together pass every frame, so every hand-over below is checked
    # against the labels of all the frames it skips
    assert sorted(label_of) == list(range(FRAMES))
    for walk, start in ((hops[:per_walk], 0.0), (hops[per_walk:], 0.5)):
        frames = [f for f, _ in walk]
        # a jump without any edge in the graph stays on the requested frame
        assert frames[0] == frame_of(start)
        for a, b in zip(frames, frames[1:]):
            assert b == next(j for j in cyclic_after(a) if label_of[j] == label_of[a]), frames
        if clusters == 1:
            assert frames == [(frames[0] + k) % FRAMES for k in range(per_walk)]
    if clusters == 2:
        tone = {label_of[f] for f in TONE_FRAMES}
        noise = {label_of[f] for f in NOISE_FRAMES}
        assert len(tone) == 1 and len(noise) == 1 and tone != noise, label_of


def test_original_phases_on_a_straight_walk_give_the_source_back(tmp_path, server, source):
    # Threshold 0 with one cluster plays frame 0, 1, 2, ... at the analysis hop:
    # overlap-add of the source's own spectra, normalised by the summed window
    # product, is the source itself, late by the half window that centres frame 0
    # on sample 0.
    s = Session(tmp_path)
    p = s.play(s.load(source), nClusters=1, threshold=0, phase=0, start=0)
    r = s.render(BLOCKS_PER_HOP * (FRAMES - 1), server=server)
    audio = r.audio(p)
    span = slice(WINDOW, (FRAMES - 1) * HOP)  # whole windows, before the walk wraps round
    expected = np.concatenate([np.zeros(WINDOW // 2), source.astype(np.float64)])[span]
    np.testing.assert_allclose(audio[span], expected, rtol=0, atol=1e-5)
    # frame 0's first half lies before the source: rounding noise only
    assert np.abs(audio[:WINDOW // 2]).max() < 1e-6


# -- phases ----------------------------------------------------------------------

def test_original_phases_without_randomness_render_the_same_twice(tmp_path, built_plugins, source):
    # The random walk's engine is seeded anew for every model, so only a walk
    # that draws nothing repeats; the randomised player shows the renders do differ.
    s = Session(tmp_path)
    src = s.load(source)
    fixed = s.play(src, nClusters=2, randomness=0, forgetfulness=5, phase=0, start=0.3)
    drawn = s.play(src, nClusters=2, randomness=1, forgetfulness=5, phase=0, start=0.3)
    for p in (fixed, drawn):
        s.set(p, BLOCKS_PER_HOP * 40 - 2, start=0.8)
    hops = 80
    first, second = (s.render(BLOCKS_PER_HOP * hops, name=name) for name in ("first", "second"))
    assert rms(first.audio(fixed)[WINDOW:]) > 0.1
    np.testing.assert_array_equal(first.audio(fixed), second.audio(fixed))
    np.testing.assert_array_equal(first.report(fixed), second.report(fixed))
    assert first.hops(drawn, 0, hops) != second.hops(drawn, 0, hops)


def smoothed_level(x, length=1024):
    return np.sqrt(np.convolve(np.square(x), np.ones(length) / length, mode="same"))


def test_rtpghi_phases_keep_the_loudness_and_sound_one_hop_behind(tmp_path, built_plugins, source):
    s = Session(tmp_path)
    src = s.load(source)
    straight = {phase: s.play(src, nClusters=1, threshold=0, phase=phase, start=0) for phase in (0, 1)}
    walk = s.play(src, nClusters=2, phase=1, start=0.3)
    s.set(walk, BLOCKS_PER_HOP * 64, start=0.8)
    r = s.render(BLOCKS_PER_HOP * (FRAMES - 1))
    tone, noise = rms(source[WINDOW // 2:SECTION - WINDOW // 2]), rms(source[SECTION + WINDOW // 2:])

    # Each section of the output (from one window after the walk entered it)
    # against the same section of the source.
    played = {
        "straight": (r.audio(straight[1]), WINDOW, SECTION + 2 * WINDOW),
        "walk": (r.audio(walk), WINDOW, SECTION + WINDOW),
    }
    for name, (audio, tone_from, noise_from) in played.items():
        assert np.all(np.isfinite(audio)), name
        end = (FRAMES - 1) * HOP
        for section, level, span in (("tone", tone, slice(tone_from, SECTION)),
                                     ("noise", noise, slice(noise_from, end))):
            ratio = rms(audio[span]) / level
            assert 1 / 1.5 < ratio < 1.5, f"{name}, {section}: RMS {ratio:.3f} times the source's"

    # RTPGHI returns each frame's magnitudes one hop later: the rise into the
    # louder noise comes about one hop after that of the source's own phases.
    middle = (tone + noise) / 2
    rise = [int(np.argmax(smoothed_level(r.audio(straight[phase])) > middle)) for phase in (0, 1)]
    assert abs(rise[0] - (SECTION + WINDOW // 2)) < HOP // 2, rise
    assert abs(rise[1] - rise[0] - HOP) < HOP // 2, rise


# -- failures and the report buffer ------------------------------------------------

# (frames, nClusters, accepted): the clustering needs 2c + 3 frames, and 103 for
# the automatic count; 18 frames is 0.2 s at 44.1 kHz.
CLUSTER_SIZES = [(18, 10, False), (22, 10, False), (6, 2, False), (102, 0, False),
                 (23, 10, True), (7, 2, True), (103, 0, True)]


def test_too_few_frames_for_the_clustering_print_an_error_and_the_server_goes_on(tmp_path,
                                                                                 built_plugins):
    s = Session(tmp_path)
    players = []
    for k, (frames, clusters, _) in enumerate(CLUSTER_SIZES):
        # one analysis per block, refusals first: what follows them must still work
        players.append(s.play(s.load(noise_source(frames, seed=k)), analyze_block=k + 1,
                              nClusters=clusters, start=0.5))
    blocks = len(CLUSTER_SIZES) + 1 + 2 * BLOCKS_PER_HOP
    r = s.render(blocks)
    refused = [case for case in CLUSTER_SIZES if not case[2]]
    assert len(r.errors) == len(refused), r.render.output
    for (frames, clusters, accepted), p in zip(CLUSTER_SIZES, players):
        report, audio = r.report(p), r.audio(p)
        if accepted:
            assert np.all(report[-BLOCKS_PER_HOP:, 0] >= 0), (frames, clusters)
            assert np.all(report[-BLOCKS_PER_HOP:, 0] < frames), (frames, clusters)
            assert np.any(audio != 0), (frames, clusters)
        else:
            assert np.all(report == SENTINEL), (frames, clusters)
            assert np.all(audio == 0), (frames, clusters)


def test_a_refused_clustering_leaves_the_model_playing(tmp_path, built_plugins):
    # Without edges the walk steps frame by frame from the start frame, so the
    # report shows which model plays: the first one carries on through the
    # refused analysis; the accepted one after it restarts at the start frame.
    frames = 18
    s = Session(tmp_path)
    p = s.play(s.load(noise_source(frames, seed=9)), nClusters=1, threshold=0, start=0.5)
    s.set(p, 20, nClusters=10)
    s.analyze(p, 21)
    s.set(p, 36, nClusters=2)
    s.analyze(p, 40)
    r = s.render(6 * BLOCKS_PER_HOP)
    assert len(r.errors) == 1, r.render.output
    frames_played = [f for f, _ in r.hops(p, 0, 6)]
    first = frame_of(0.5, frames)  # 8.5: frame 8
    assert frames_played[:5] == [first + k for k in range(5)]
    assert frames_played[5] == first
    assert rms(r.audio(p)[21 * BLOCK:40 * BLOCK]) > 0.05


# (frames, channels, written): only a buffer of exactly two frames is a report
# target, and only its channel 0 is written.
REPORT_SHAPES = [(2, 1, True), (2, 2, True), (3, 1, False), (1, 1, False), (4, 2, False)]


def test_only_a_two_frame_buffer_receives_the_report(tmp_path, built_plugins, source):
    # Every player walks alike (one cluster, no randomness), so each must end on
    # the reference player's last report, and play the same audio.
    s = Session(tmp_path)
    src = s.load(source)
    params = dict(nClusters=1, randomness=0, forgetfulness=5, phase=0, start=0.3)
    reference = s.play(src, **params)
    blocks = 5 * BLOCKS_PER_HOP + 3
    saved = []
    for k, (frames, channels, _) in enumerate(REPORT_SHAPES):
        buffer = s.buffer(frames, channels)
        player = s.play(src, report_buffer=buffer, **params)
        saved.append((player, s.write(buffer, blocks - 2, f"report{k}")))
    r = s.render(blocks)
    last = r.report(reference)[blocks - 2]
    assert last[0] >= 0  # the reference itself was written
    for (frames, channels, written), (player, path) in zip(REPORT_SHAPES, saved):
        data, _ = nrt.read_sound(path)
        assert data.shape == (frames, channels)
        expected = np.full((frames, channels), SENTINEL, dtype=np.float32)
        if written:
            expected[:, 0] = last
        np.testing.assert_array_equal(data, expected, err_msg=f"{frames} x {channels}")
        np.testing.assert_array_equal(r.audio(player), r.audio(reference))


# -- clusters of clean groups -------------------------------------------------------

def held_tones(frames_each, freqs, fade_hops=0):
    """Held tones of `frames_each` hops each, one after another, each pair
    cross-faded over `fade_hops` hops (0: a cut), and the group of every frame:
    the tone its whole window lies in, or None where it hears two or the edge."""
    fade = fade_hops * HOP
    out = np.zeros(0, dtype=np.float64)
    own = []
    for g, f in enumerate(freqs):
        tone = sources.steady_chord(frames_each * HOP, freqs=(f,), sample_rate=SR, level=0.25, seed=g + 1)
        begin = len(out) - fade if g > 0 else 0
        ramp = np.linspace(0.0, 1.0, fade, endpoint=False)
        head = tone[:fade] * ramp if g > 0 else np.zeros(0)
        if g > 0:
            out[begin:] = out[begin:] * (1.0 - ramp) + head
            out = np.concatenate([out, tone[fade:]])
        else:
            out = tone.astype(np.float64)
        last = g + 1 == len(freqs)
        own.append((begin + (fade if g > 0 else 0), begin + len(tone) - (0 if last else fade)))
    frames = len(out) // HOP + 1
    group = []
    for t in range(frames):
        lo, hi = t * HOP - WINDOW // 2, t * HOP + WINDOW // 2
        group.append(next((g for g, (a, b) in enumerate(own) if lo >= a and hi <= b), None))
    return out.astype(np.float32), group


CLEAN_GROUPS = [  # (what, frames per tone, tones, cross-fade hops, nClusters)
    ("two tones, c = 2", 30, (300.0, 3000.0), 0, 2),
    ("three tones, c = 3", 40, (300.0, 1200.0, 4800.0), 0, 3),
    ("three tones joined by bridge frames, c = 3", 40, (300.0, 1200.0, 4800.0), 2, 3),
    ("three tones, automatic count", 40, (300.0, 1200.0, 4800.0), 0, 0),
]


def test_clean_groups_of_frames_get_one_cluster_each(tmp_path, built_plugins):
    # Without edges a jump stays on the requested frame, so moving `start` to
    # the next frame at every hop reads every frame's label back.
    s = Session(tmp_path)
    cases = []
    for what, frames_each, freqs, fade, clusters in CLEAN_GROUPS:
        samples, group = held_tones(frames_each, freqs, fade)
        frames = len(group)
        p = s.play(s.load(samples), nClusters=clusters, threshold=0, phase=0, start=0)
        for hop in range(frames):
            s.set(p, BLOCKS_PER_HOP * hop, start=hop / (frames - 1))
        cases.append((what, p, group, len(freqs)))
    longest = max(len(group) for _, _, group, _ in cases)
    r = s.render(BLOCKS_PER_HOP * longest + 1)
    assert "Warning: empty cluster" not in r.render.output
    for what, p, group, tones in cases:
        hops = r.hops(p, 0, len(group))
        assert [f for f, _ in hops] == list(range(len(group))), what
        labels_of = {}
        for (frame, label), g in zip(hops, group):
            if g is not None:
                labels_of.setdefault(g, set()).add(label)
        assert len(labels_of) == tones, what
        assert all(len(labels) == 1 for labels in labels_of.values()), (what, labels_of)
        assert len(set().union(*labels_of.values())) == tones, (what, labels_of)
