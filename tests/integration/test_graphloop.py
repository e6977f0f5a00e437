"""VeltraGraphLoop played by a real server in non-real-time renders.

What is played is read back from the audio. With the hop equal to the window,
every hop of output is the source segment of the frame played there, faded at
its edges: Hann analysis times Hann synthesis, divided by the window product
held above 0.4 of its largest value, gives the samples back wherever the
squared window reaches 0.4 and scales them by w^2 / 0.4 nearer the edges. The sources carry faint seeded noise so that no two frames
have the same segment, and each hop is matched to the one source segment it
equals. The played sequence is then compared with a literal per-hop walk
written here.

The report is read at every block by a reader synth at the tail of the
server's root group, after the player: BufRd of each frame of the report
buffer, on output channels 1 and up. Where a test must see which blocks wrote
it, the buffer is filled with a sentinel before every block.

Timing: the player is created in block 0 and stays silent until a model is
there. The analysis runs before block k (at time 0 for block 0, else half-way
through block k, which the server handles before computing block k); block k
takes the model over, its first sample starts hop 0 and hop k starts k * hop
samples later. With a hop of 256 that is every fourth 64-sample block. A later model
with the same frame settings keeps that hop grid.
"""
from dataclasses import dataclass

import numpy as np
import pytest

from veltra_harness import graphs, nrt, synthdef
from veltra_harness.plugins import LOOP
from veltra_harness.servers import SCSYNTH
from veltra_harness.score import Score

SR = 44100
BLOCK = nrt.BLOCK
T_ = nrt.block_time
SENTINEL = -7.0
SOURCE, REPORT, PLAYER, READER = 0, 1, 1000, 1001
ERROR = f"ERROR: {LOOP.name} - "


# -- sources -------------------------------------------------------------------

def length_for(frames, hop):
    """A sample count that the analysis cuts into exactly `frames` frames (L // hop + 1)."""
    return (frames - 1) * hop + hop // 2


def chord_loop(period, hop, frames, seed=1, noise=1e-2):
    """`period` different three-note chords, one per hop, repeated: the sound
    repeats every `period` frames. Faint noise makes every frame's samples unique."""
    rng = np.random.default_rng(seed)
    n = np.arange(hop)
    cycle = []
    for _ in range(period):
        freqs = rng.uniform(200.0, 4000.0, 3)
        phases = rng.uniform(0.0, 2 * np.pi, 3)
        cycle.append(sum(np.sin(2 * np.pi * f * n / SR + p) for f, p in zip(freqs, phases)) / 4)
    cycle = np.concatenate(cycle)
    length = length_for(frames, hop)
    x = np.tile(cycle, length // len(cycle) + 1)[:length]
    return (x + rng.uniform(-noise, noise, length)).astype(np.float32)


def click_train(period, hop, frames, offset=100):
    """One full-scale sample every `period` hops, silence between."""
    x = np.zeros(length_for(frames, hop), dtype=np.float32)
    x[offset::period * hop] = 1.0
    return x


def noise_source(hop, frames, seed=5):
    return np.random.default_rng(seed).uniform(-0.5, 0.5, length_for(frames, hop)).astype(np.float32)


# -- rendering -----------------------------------------------------------------

def report_reader(frames):
    g = synthdef.SynthDef(f"report-reader-{frames}", controls={"buf": 0})
    values = [g.ar("BufRd", g["buf"], g.ar("DC", i), 0, 1) for i in range(frames)]
    g.ar("Out", 1, *values, outputs=0)
    return g


def control_pairs(**controls):
    out = []
    for name, value in controls.items():
        out += [name, float(value)]
    return out


@dataclass
class Played:
    audio: np.ndarray   # the player's output
    report: np.ndarray  # blocks x report frames: the report buffer as read after each block
    lines: list         # printed lines naming the plug-in


def render_loop(tmp_path, source, blocks, *, window, hop, report_frames=4, events=(),
                analyze_block=0, refill=False, source_number=SOURCE, server=SCSYNTH, **params):
    """Instance 1 analysed from `source` (loaded into buffer 0; the instance reads
    buffer `source_number`) at `analyze_block`, played from block 0 by a synth whose
    controls match the instance's arguments; `events` are extra
    (block, path, *args) commands; `refill` writes the sentinel before every block."""
    args = LOOP.args(source=source_number, outputBuffer=REPORT, window=window, hop=hop, fft=-1, **params)
    score = Score()
    score.add_synthdefs(0, [graphs.query_player(LOOP, "player"), report_reader(report_frames)])
    if source is not None:
        score.add(0, "/b_allocRead", SOURCE, str(nrt.write_sound(tmp_path / "source.wav", source, SR)))
    score.add(0, "/b_alloc", REPORT, report_frames, 1)
    score.add(0, "/b_fill", REPORT, 0, report_frames, SENTINEL)
    score.add(0, "/cmd", LOOP.cmd("new"), 1, *args)
    score.add(T_(analyze_block) if analyze_block else 0, "/cmd", LOOP.cmd("analyze"), 1)
    score.add(0, "/s_new", "player", PLAYER, 0, 0,
              "id", 1, *control_pairs(**dict(zip(LOOP.slot_names, args))))
    score.add(0, "/s_new", report_reader(report_frames).name, READER, 1, 0, "buf", REPORT)
    for block, path, *rest in events:
        score.add(T_(block), path, *rest)
    if refill:
        for block in range(1, blocks):
            score.add(T_(block), "/b_fill", REPORT, 0, report_frames, SENTINEL)
    r = nrt.render(score, tmp_path, channels=1 + report_frames, end_time=T_(blocks - 1), verbosity=1,
                   server=server)
    assert r.returncode == 0, r.output
    assert len(r.audio) == blocks * BLOCK, r.output
    return Played(r.audio[:, 0], r.audio[BLOCK - 1::BLOCK, 1:].astype(np.float64),
                  [line for line in r.lines if LOOP.name in line])


def set_request(hop_index, hop, start, end):
    """An /n_set of the player's start and end that the given hop is the first to see."""
    return (hop_index * hop // BLOCK, "/n_set", PLAYER, "start", float(start), "end", float(end))


# -- reading the played frames ---------------------------------------------------

def frame_segments(source, window, hop):
    """What the hop of each frame plays when frames do not overlap (hop >= window):
    the analysis frame's samples (the frame is centred on sample t * hop, zero
    outside the source), faded where the squared window is below 0.4."""
    frames = len(source) // hop + 1
    padded = np.concatenate([np.zeros(window // 2), source.astype(np.float64), np.zeros(window + hop)])
    segments = np.array([padded[t * hop:t * hop + window] for t in range(frames)])
    product = np.square(0.5 - 0.5 * np.cos(2 * np.pi * np.arange(window) / window))
    return segments * (product / np.maximum(product, 0.4 * product.max()))


def played_frames(audio, source, hop, hops):
    """The source frame of each of the first `hops` hops (hop equal to the window)."""
    segments = frame_segments(source, hop, hop)
    out = []
    for k in range(hops):
        start = k * hop
        piece = audio[start:start + hop].astype(np.float64)
        error = np.abs(segments - piece).max(axis=1)
        best = int(np.argmin(error))
        assert error[best] < 1e-4, f"hop {k} plays no single source frame (off by {error[best]})"
        out.append(best)
    return out


# -- literal references ----------------------------------------------------------

def frame_of(frames, fraction):
    """A start or end control (a 32-bit float) as a frame: nearest, halves to even."""
    return round(frames * float(np.float32(fraction)))


def nearest_candidate(candidates, s, e):
    """The candidate nearest to (s, e); the cases are chosen so that it is unique."""
    distance = [(i - s) ** 2 + (j - e) ** 2 for i, j in candidates]
    best = min(distance)
    assert distance.count(best) == 1, f"ambiguous request ({s}, {e}): fix the case"
    return candidates[distance.index(best)]


def all_pairs(frames, step=1):
    """Every (i, j), i < j < frames, with j - i a multiple of `step`, in scan order."""
    return [(i, j) for i in range(frames) for j in range(i + step, frames, step)]


def reference_walk(frames, requests, candidates):
    """The frame played at each hop, for `requests[k]` = (start, end) in force at hop k.

    A new model starts at frame 0 with the whole source as its loop and searches
    at its first hop; afterwards it searches only when a rounded request changes.
    The loop change never moves the position: the advance wraps at the source's
    end and jumps to the loop start once the position reaches the loop end."""
    position, loop, asked, out = 0, (0, frames), None, []
    for start, end in requests:
        s, e = frame_of(frames, start), frame_of(frames, end)
        if (s, e) != asked:
            asked = (s, e)
            if candidates:
                loop = nearest_candidate(candidates, s, e)
        out.append(position)
        position = (position + 1) % frames
        if position >= loop[1]:
            position = loop[0]
    return out


def requests_per_hop(hops, changes, initial=(0.0, 1.0)):
    """(start, end) in force at each hop, from {hop: (start, end)}."""
    current, out = initial, []
    for k in range(hops):
        current = changes.get(k, current)
        out.append(current)
    return out


def hop_blocks(blocks, hop, first_block=0):
    """The blocks in which a hop starts, when the first hop is at the start of `first_block`."""
    starts = range(first_block * BLOCK, blocks * BLOCK, hop)
    return sorted({s // BLOCK for s in starts})


# -- tests -----------------------------------------------------------------------

@pytest.mark.parametrize("kind,period,frames", [
    ("chords", 5, 60),
    ("chords", 12, 100),
    ("clicks", 7, 60),
    ("clicks", 3, 40),
])
def test_a_repeating_source_reports_its_period(tmp_path, built_plugins, kind, period, frames):
    make = chord_loop if kind == "chords" else click_train
    played = render_loop(tmp_path, make(period, 256, frames), 8, window=512, hop=256)
    assert played.lines == []
    # hops at blocks 0 and 4; the report holds between them
    assert np.all(played.report[:, 2] == period), played.report[:, 2]


def test_a_source_too_short_for_a_repetition_reports_period_zero(tmp_path, built_plugins):
    # five frames: the lag similarity has fewer than three values, so no peak
    played = render_loop(tmp_path, noise_source(256, 5), 8, window=256, hop=256,
                         threshold=1.0, quantize=1)
    # no period: the quantize step is 1, so with threshold 1 every pair is a candidate
    np.testing.assert_array_equal(played.report[0], [0, 4, 0, 5 * 4 / 2])


@pytest.mark.parametrize("threshold,quantize,asked", [
    (0.0, 0, (0.0, 1.0)),
    (0.0, 0, (0.2, 0.55)),   # nothing to search: the loop stays the whole source
    (1.0, 0, (0.0, 1.0)),    # (0, T) itself is no pair: the nearest is (0, T - 1)
    (1.0, 0, (0.2, 0.55)),
    (1.0, 1, (0.1, 0.65)),   # lengths are multiples of the period: (6, 39) gives (5, 40)
    (1.0, 1, (0.5, 0.92)),
])
def test_candidates_and_the_chosen_loop_follow_threshold_and_quantize(tmp_path, built_plugins,
                                                                       threshold, quantize, asked):
    # Frame distances never reach 1, so threshold 1 admits every pair and 0 none;
    # the candidate set is then known without computing a distance.
    period, frames = 5, 60
    source = chord_loop(period, 256, frames)
    start, end = asked
    played = render_loop(tmp_path, source, 8, window=512, hop=256, threshold=threshold,
                         quantize=quantize, start=start, end=end)
    candidates = [] if threshold == 0 else all_pairs(frames, period if quantize else 1)
    s, e = frame_of(frames, start), frame_of(frames, end)
    loop = nearest_candidate(candidates, s, e) if candidates else (0, frames)
    np.testing.assert_array_equal(played.report[0], [*loop, period, len(candidates)])
    assert played.lines == []


@pytest.mark.parametrize("window", [256, 512])
def test_threshold_zero_plays_the_whole_source_round(tmp_path, built_plugins, window):
    period, frames, hop = 4, 40, 256
    source = chord_loop(period, hop, frames)
    rounds = 2.5
    blocks = int(rounds * frames * hop) // BLOCK
    played = render_loop(tmp_path, source, blocks, window=window, hop=hop, threshold=0.0)
    np.testing.assert_array_equal(np.unique(played.report, axis=0), [[0, frames, period, 0]])
    # the audio repeats every T hops, once the first frame's overlap has passed
    cycle = frames * hop
    tail = played.audio[window:]
    np.testing.assert_allclose(tail[cycle:], tail[:len(tail) - cycle], atol=1e-5)
    assert np.abs(played.audio).max() > 0.1
    if window == hop:
        hops = blocks * BLOCK // hop
        assert played_frames(played.audio, source, hop, hops) == [k % frames for k in range(hops)]


# Loop changes under a running position, with every pair a candidate, so that a
# request (s, e) inside the source is itself the loop. {hop: (start, end)}.
T48 = 48


def frac(frame):
    """The start or end control value that requests `frame` of T48."""
    return frame / T48


@pytest.mark.parametrize("changes", [
    pytest.param({}, id="whole-source-request-skips-the-last-frame"),
    pytest.param({30: (frac(10), frac(20))}, id="position-past-the-new-end-jumps-to-its-start"),
    pytest.param({3: (frac(10), frac(20))}, id="position-before-the-new-start-runs-forward"),
    pytest.param({15: (frac(10), frac(30)), 50: (frac(10), frac(12))}, id="inside-then-past-the-end"),
    pytest.param({24: (frac(10), frac(20) + 0.3 / T48), 30: (frac(10), frac(20) + 0.6 / T48)},
                 id="moves-within-one-frame-then-to-the-next"),
    pytest.param({5: (frac(40), frac(45)), 20: (frac(2), 1.0)}, id="loop-near-the-end-then-end-one"),
    # 48 * 7/32 = 10.5 gives 10 and 48 * 29/32 = 43.5 gives 44: halves go to the even frame
    pytest.param({10: (7 / 32, 29 / 32)}, id="requests-round-halves-to-even"),
])
def test_loop_changes_follow_the_play_position_rules(tmp_path, built_plugins, changes):
    hop, hops = 256, 90
    source = chord_loop(4, hop, T48)
    blocks = hops * hop // BLOCK
    events = [set_request(k, hop, *request) for k, request in changes.items()]
    played = render_loop(tmp_path, source, blocks, window=hop, hop=hop, threshold=1.0, events=events)
    assert played.lines == []
    requests = requests_per_hop(hops, changes)
    expected = reference_walk(T48, requests, all_pairs(T48))
    assert played_frames(played.audio, source, hop, hops) == expected
    # the report after each hop shows the loop that hop used
    last_start, last_end = requests[-1]
    loop = nearest_candidate(all_pairs(T48), frame_of(T48, last_start), frame_of(T48, last_end))
    np.testing.assert_array_equal(played.report[-1][:2], loop)
    assert played.report[-1][3] == T48 * (T48 - 1) // 2


def test_with_sparse_candidates_the_reported_loop_is_the_one_played(tmp_path, server):
    # A low threshold admits only some pairs; which of them is nearest to a
    # request is the plug-in's to say, but the audio must loop exactly the pair
    # it reports, from the hop at which it reports it.
    period, frames, hop, hops = 6, 60, 256, 120
    source = chord_loop(period, hop, frames, seed=3)
    changes = {0: (0.31, 0.52), 40: (0.05, 0.33), 75: (0.6, 0.95)}
    events = [set_request(k, hop, *request) for k, request in changes.items()]
    played = render_loop(tmp_path, source, hops * hop // BLOCK, window=hop, hop=hop,
                         threshold=0.1, start=0.31, end=0.52, events=events, server=server)
    assert played.lines == []
    count = played.report[0][3]
    assert 0 < count < frames * (frames - 1) / 2
    loops = [tuple(int(v) for v in played.report[k * hop // BLOCK][:2]) for k in range(hops)]
    assert len(set(loops)) == 3, loops  # one loop per request
    position, expected = 0, []
    for loop in loops:
        assert 0 <= loop[0] < loop[1] <= frames
        expected.append(position)
        position = (position + 1) % frames
        if position >= loop[1]:
            position = loop[0]
    assert played_frames(played.audio, source, hop, hops) == expected


def test_a_new_analysis_restarts_at_frame_zero_and_a_failed_one_changes_nothing(tmp_path,
                                                                                built_plugins):
    period, hop, hops = 4, 256, 120
    source = chord_loop(period, hop, T48)
    loop = (frac(10), frac(20))
    at = [k * hop // BLOCK for k in range(hops)]  # block of each hop
    analyze = (LOOP.cmd("analyze"), 1)
    events = [
        # failed analyses, which leave the playing model alone: no bands, then no source
        (at[20] + 1, "/n_set", PLAYER, "numBands", 0),
        (at[22], "/cmd", *analyze),
        (at[24] + 1, "/n_set", PLAYER, "numBands", 64, "source", -1),
        (at[26], "/cmd", *analyze),
        (at[30] + 1, "/n_set", PLAYER, "source", SOURCE),
        # the same settings give a new model: it plays from frame 0 and, although
        # the request has not changed, searches its loop at its first hop
        (at[40], "/cmd", *analyze),
        # a threshold change does nothing until the next analysis
        (at[70] + 1, "/n_set", PLAYER, "threshold", 0.0),
        (at[80], "/cmd", *analyze),
    ]
    played = render_loop(tmp_path, source, at[-1] + hop // BLOCK, window=hop, hop=hop,
                         threshold=1.0, start=loop[0], end=loop[1], events=events)
    assert len(played.lines) == 2, played.lines
    assert played.lines[0].startswith(ERROR) and "numBands" in played.lines[0]
    assert played.lines[1] == ERROR + "Source Buffer Supplied But Invalid"
    requests = [loop] * hops
    everything = all_pairs(T48)
    expected = (reference_walk(T48, requests[:40], everything)
                + reference_walk(T48, requests[40:80], everything)
                + reference_walk(T48, requests[80:], []))
    assert played_frames(played.audio, source, hop, hops) == expected
    count = T48 * (T48 - 1) // 2
    for k, report in [(39, (10, 20, period, count)), (40, (10, 20, period, count)),
                      (79, (10, 20, period, count)), (80, (0, T48, period, 0))]:
        np.testing.assert_array_equal(played.report[at[k]], report, err_msg=f"hop {k}")


@pytest.mark.parametrize("report_frames", [3, 4, 5])
def test_only_a_four_frame_report_buffer_is_written_and_at_every_hop(tmp_path, built_plugins,
                                                                    report_frames):
    # A hop of 96 on 64-sample blocks starts frames in two blocks out of three;
    # the model is taken over in block 10, and nothing is written before.
    period, frames, hop, blocks, first = 5, 50, 96, 40, 10
    source = chord_loop(period, hop, frames)
    played = render_loop(tmp_path, source, blocks, window=2 * hop, hop=hop, threshold=0.0,
                         report_frames=report_frames, analyze_block=first, refill=True)
    assert played.lines == []
    expected = np.full((blocks, report_frames), SENTINEL)
    if report_frames == 4:
        expected[hop_blocks(blocks, hop, first)] = [0, frames, period, 0]
    np.testing.assert_array_equal(played.report, expected)
    assert np.all(played.audio[:first * BLOCK] == 0)
    assert np.abs(played.audio[first * BLOCK:]).max() > 0.1


# `message` None: the wording is free, but the line must name numBands.
@pytest.mark.parametrize("source,buffer,num_bands,message", [
    ("none", -1, 64, "Source Buffer Supplied But Invalid"),
    ("none", 5000, 64, "Source Buffer Supplied But Invalid"),   # beyond the global buffers
    ("none", 3, 64, "Empty source buffer"),                      # never allocated
    ("noise", SOURCE, 0, None),
    ("noise", SOURCE, -2, None),
])
def test_analysis_errors_print_one_line_and_leave_nothing_to_play(tmp_path, built_plugins, source,
                                                                 buffer, num_bands, message):
    sound = noise_source(256, 20) if source == "noise" else None
    played = render_loop(tmp_path, sound, 12, window=512, hop=256, numBands=num_bands,
                         source_number=buffer)
    assert len(played.lines) == 1, played.lines
    if message is not None:
        assert played.lines == [ERROR + message]
    else:
        assert played.lines[0].startswith(ERROR) and "numBands" in played.lines[0]
    assert np.all(played.audio == 0)
    assert np.all(played.report == SENTINEL)
