"""VeltraGraphPlay from command to sound, in real servers.

Most tests are non-real-time renders of one score: a generated source is read
into buffer 0, the instance is created with all twelve argument slots and
analysed, and two synths run at the head and the tail of the root group: the
player (`VeltraGraphPlayQuery`, output channel 0) and, after it, a reader that
plays frame 0 of the report buffer on output channel 1 (BufRd at a constant
phase). The reader must come after the player in the node tree: placed before
it, it would show the report of the previous block.

With a hop of one block (64 samples) every block holds exactly one hop, at its
first sample, so block k of channel 1 is the frame played at hop k. Other hops
are placed by the hop bookkeeping of the resynthesis: the first hop falls on
the first sample of the block that takes the model over, hop j on sample
j * hop after it, and a block shows the last hop that started in it or before.

The unit copies its controls into the instance's parameters every block, so
the player is given the same values as the create command: a player with the
defaults would change what a later analysis reads.

Resynthesis alignment: frame t of the source is centred on source sample t * H
(it holds samples t * H - W/2 .. t * H + W/2 - 1, Hann-windowed), and the
stream adds the frame played at hop k at output sample t0 + k * H, window
product included, then divides by the summed window product. A run that plays
frames s, s + 1, ... from output sample t0 therefore gives back
out[t0 + m] = x[s * H - W/2 + m] wherever the frames overlap fully, that is
from one window after t0 until the run wraps round to frame 0.
"""
import os
import time

import numpy as np
import pytest

from veltra_harness import graphs, nrt, osc, sources, synthdef
from veltra_harness.plugins import PLAY
from veltra_harness.servers import SCSYNTH
from veltra_harness.rtserver import RealTimeServer
from veltra_harness.score import Score

SR = 44100
BLOCK = nrt.BLOCK
T_ = nrt.block_time
SOURCE, REPORT = 0, 1
PLAYER, READER = 1000, 1001
SENTINEL = -5.0
NEVER = 1_000_000  # a minDur that no render here plays out: no jumps
ERROR = f"ERROR: {PLAY.name} - "
INVALID = ERROR + "Source Buffer Supplied But Invalid"
EMPTY = ERROR + "Empty source buffer"
OUT_OF_MEMORY = ERROR + "Not enough memory to analyse the source: "


# -- scores ----------------------------------------------------------------------

def slots(**overrides):
    """The twelve argument slots: source in buffer 0, the report in buffer 1,
    window 256 at one hop per block, FFT size from the window."""
    values = {"source": SOURCE, "outputBuffer": REPORT, "window": 256, "hop": BLOCK, "fft": -1}
    values.update(overrides)
    return PLAY.args(**values)


def controls(values):
    """/s_new control pairs setting the player to the slot values `values`."""
    pairs = []
    for name, value in zip(PLAY.slot_names, values):
        pairs += [name, float(value)]
    return pairs


def report_reader():
    g = synthdef.SynthDef("report-reader", controls={"buf": REPORT, "out": 1})
    # BufRd: bufnum, phase, loop, interpolation (1: none)
    g.ar("Out", g["out"], g.ar("BufRd", g["buf"], g.ar("DC", 0), 0, 1), outputs=0)
    return g


def playback_score(tmp_path, source, values, *, analyse_at=0, report_frames=2, report_channels=1):
    """Source, report buffer full of SENTINEL, instance 1 created with
    `values`, analysed at block `analyse_at`, player and reader from block 0."""
    path = nrt.write_sound(tmp_path / "source.wav", source, SR)
    score = Score()
    score.add_synthdefs(0, [graphs.query_player(PLAY, "player"), report_reader()])
    score.add(0, "/b_allocRead", SOURCE, str(path))
    score.add(0, "/b_alloc", REPORT, report_frames, report_channels)
    score.add(0, "/b_fill", REPORT, 0, report_frames * report_channels, SENTINEL)
    score.add(0, "/cmd", PLAY.cmd("new"), 1, *values)
    score.add(T_(analyse_at) if analyse_at else 0, "/cmd", PLAY.cmd("analyze"), 1)
    score.add(0, "/s_new", "player", PLAYER, 0, 0, "id", 1, *controls(values))
    score.add(0, "/s_new", "report-reader", READER, 1, 0)  # tail: after the player
    return score


def render(score, tmp_path, blocks, server=SCSYNTH):
    """Renders blocks 0 .. blocks - 1 on two channels: audio, report."""
    r = nrt.render(score, tmp_path, channels=2, end_time=T_(blocks - 1), verbosity=1, server=server)
    assert r.returncode == 0, r.output
    assert len(r.audio) == blocks * BLOCK, r.output
    return r


def reported(r):
    """Frame 0 of the report as seen at the end of every block."""
    return r.audio[BLOCK - 1::BLOCK, 1].astype(np.float64)


def frames_of(r):
    """The reported frames as integers; every block must have a report."""
    values = reported(r)
    assert np.all(values != SENTINEL), "blocks without a report"
    assert np.all(values == np.rint(values))
    return values.astype(np.int64)


def plugin_lines(r):
    return [line for line in r.lines if PLAY.name in line or line.startswith("ERROR:")]


def start_frame(frames, start):
    """lrint((T - 1) * start) for the float32 control value: halves to even."""
    return int(np.rint((frames - 1) * float(np.float32(start))))


def last_hop(block, hop):
    """Index of the last hop starting in block `block` or before (hop 0 at sample 0)."""
    return (block * BLOCK + BLOCK - 1) // hop


def assert_resynthesis(out, x, *, t0, s, window, hop, frames):
    """Output `out` (from sample t0 on) is the run s, s+1, ... of the frames of
    the mono source `x` resynthesised: out[t0 + m] == x[s*hop - window//2 + m]
    (x taken as 0 outside the source) from one window after t0 until the run
    wraps. Returns how many samples were compared."""
    end = min(t0 + (frames - s) * hop, len(out))
    begin = t0 + window
    assert end - begin > 4 * window, "too little to compare"
    m = np.arange(begin - t0, end - t0)
    index = s * hop - window // 2 + m
    reference = np.where((index >= 0) & (index < len(x)), x[np.clip(index, 0, len(x) - 1)], 0.0)
    error = np.abs(out[begin:end].astype(np.float64) - reference)
    worst = int(np.argmax(error))
    assert error[worst] <= 5e-7, f"sample {begin + worst}: {out[begin + worst]} vs {reference[worst]}"
    return end - begin


# -- runs without jumps ----------------------------------------------------------

@pytest.mark.parametrize("window,hop,start,expected_start", [
    (256, 64, 0.0, 0),
    (256, 64, 0.125, 12),   # 12.5 rounds to the even 12
    (256, 64, 0.375, 38),   # 37.5 rounds to the even 38
    (256, 64, 1.0, 100),    # the last frame, then on from frame 0
    (256, 96, 0.25, 16),    # T = 67: 16.5 -> 16; hops at offsets 0, 32, -, 0, ...
    (512, 256, 0.5, 12),    # T = 26: 12.5 -> 12; one hop every fourth block
])
def test_without_jumps_playback_runs_on_from_the_start_frame(tmp_path, built_plugins, window, hop,
                                                             start, expected_start):
    length = 6400
    frames = length // hop + 1
    assert start_frame(frames, start) == expected_start
    values = slots(window=window, hop=hop, minDur=NEVER, start=start)
    score = playback_score(tmp_path, sources.white_noise(length), values)
    blocks = 160
    r = render(score, tmp_path, blocks)
    expected = [(expected_start + last_hop(k, hop)) % frames for k in range(blocks)]
    np.testing.assert_array_equal(frames_of(r), expected)
    assert plugin_lines(r) == []


def test_a_change_of_start_restarts_at_the_new_frame(tmp_path, built_plugins):
    length, frames = 6400, 101
    changes = {  # block: start; frame s = lrint(100 * start)
        20: 0.2,      # restart at 20
        40: 0.204,    # still rounds to 20: plays on
        60: 0.9,      # restart at 90, later wraps round to 0
        85: 0.0,      # restart at 0
        100: 0.005,   # 0.5 rounds to the even 0: plays on
        110: 1.0,     # restart at 100
    }
    values = slots(minDur=NEVER, start=0.5)
    score = playback_score(tmp_path, sources.white_noise(length), values)
    for block, start in changes.items():
        score.add(T_(block), "/n_set", PLAYER, "start", start)
    blocks = 130
    r = render(score, tmp_path, blocks)

    # the walk written plainly: restart whenever the rounded start frame changes
    expected, start, last, current = [], 0.5, -1, 0
    for k in range(blocks):
        start = changes.get(k, start)
        s = start_frame(frames, start)
        if s != last:
            last, current = s, s
        else:
            current = (current + 1) % frames
        expected.append(current)
    np.testing.assert_array_equal(frames_of(r), expected)


# -- jumps -----------------------------------------------------------------------

def replay_walk(frames, count, start, min_dur, min_dist, forget, joined=lambda hop: True):
    """Checks the reported frames (one per hop) hop by hop against the rules of
    the walk, and returns the jumps as (hop, from, to, kind). At hop h either
    every two frames are joined (`joined(h)`) or none is.

    Only the random choice among the candidates is not known here. A jump
    lands on a candidate, a frame more than min_dist away whose jump is not
    barred (kind "free"); when there is none, on frame 0, or frame 1 when it
    leaves frame 0 (kind "barred out" when the bars took the last candidates,
    "none" when no frame lies far enough away). Without edges the walk moves
    on by one frame and tries again at the next hop (kind "no edge"). A jump
    i -> j taken at hop h bars i -> j at hops h + 1 .. h + forget - 1.
    """
    assert frames[0] == start, "the first hop plays the start frame"
    run, taken, jumps = 0, {}, []
    for h in range(1, len(frames)):
        c, f = int(frames[h - 1]), int(frames[h])
        if run < min_dur:
            assert f == (c + 1) % count, f"hop {h}: {c} -> {f} inside a run of {run}"
            run += 1
            continue
        far = {j for j in range(count) if abs(j - c) > min_dist}
        candidates = {j for j in far if h - taken.get((c, j), -forget) >= forget}
        if not joined(h):
            assert f == (c + 1) % count, f"hop {h}: {c} -> {f} without edges"
            kind = "no edge"
        elif candidates:
            assert f in candidates, f"hop {h}: jump {c} -> {f} is not allowed"
            kind = "free"
        else:
            assert f == (1 if c == 0 else 0), f"hop {h}: {c} -> {f} with no frame to jump to"
            kind = "barred out" if far else "none"
        taken[(c, f)] = h
        jumps.append((h, c, f, kind))
        if kind != "no edge":
            run = 0
    return jumps


@pytest.mark.parametrize("frames,min_dur,min_dist,forget,blocks,kinds", [
    (201, 5, 20, 1, 700, {"free"}),           # long runs, a wide spread of targets
    (201, 1, 180, 1, 300, {"free", "none"}),  # targets near either end only
    # Only frames 0, 1, 10 and 11 have targets (1 and 10 a single one). A bar
    # of 9 hops often takes it; it ends at an even hop, which jumps two hops
    # apart do reach, so a bar one hop too long or short shows.
    (12, 1, 9, 1, 300, {"free", "none"}),
    (12, 1, 9, 10, 300, {"free", "barred out", "none"}),
    (12, 2, 30, 1, 60, {"none"}),             # never a frame far enough away
])
def test_jumps_follow_min_dur_min_dist_and_forget(tmp_path, built_plugins, frames, min_dur, min_dist,
                                                 forget, blocks, kinds):
    # Steady noise and a threshold of 1, above every Jensen-Shannon distance
    # (at most sqrt(ln 2)): every two frames are joined.
    length = sources.length_for(frames, BLOCK)
    values = slots(threshold=1.0, minDur=min_dur, minDist=min_dist, forget=forget, start=0.5)
    score = playback_score(tmp_path, sources.white_noise(length, seed=frames), values)
    r = render(score, tmp_path, blocks)
    played = frames_of(r)
    assert played.max() < frames
    jumps = replay_walk(played, frames, start_frame(frames, 0.5), min_dur, min_dist, forget)
    assert len(jumps) == (blocks - 1) // (min_dur + 1)
    assert {kind for *_, kind in jumps} == kinds
    if frames > 100 and min_dist < 100:
        # each jump chooses uniformly among some 160 frames: about 70 distinct
        # targets in 116 jumps; a fixed or badly skewed choice gives far fewer
        assert len({to for _, _, to, _ in jumps}) >= 40


def test_threshold_zero_leaves_no_edges_and_playback_runs_on(tmp_path, built_plugins):
    # Without edges a jump cannot happen: each attempt moves on by one frame.
    frames = 101
    values = slots(threshold=0.0, minDur=3, minDist=1, start=0.9)
    score = playback_score(tmp_path, sources.white_noise(6400), values)
    blocks = 150
    r = render(score, tmp_path, blocks)
    np.testing.assert_array_equal(frames_of(r), [(90 + k) % frames for k in range(blocks)])


def test_playback_follows_a_change_of_threshold_at_the_next_hop(tmp_path, built_plugins):
    # Analysed with every pair joined; threshold 0 from block 100 to 199
    # removes every edge, then 1 joins them all again.
    frames, min_dur, min_dist = 101, 4, 10
    values = slots(threshold=1.0, minDur=min_dur, minDist=min_dist, start=0.5)
    score = playback_score(tmp_path, sources.white_noise(6400), values)
    score.add(T_(100), "/n_set", PLAYER, "threshold", 0.0)
    score.add(T_(200), "/n_set", PLAYER, "threshold", 1.0)
    r = render(score, tmp_path, 300)
    jumps = replay_walk(frames_of(r), frames, 50, min_dur, min_dist, 1,
                        joined=lambda hop: not 100 <= hop < 200)
    kinds = [(hop, kind) for hop, _, _, kind in jumps]
    assert {kind for _, kind in kinds} == {"free", "no edge"}
    assert all((kind == "no edge") == (100 <= hop < 200) for hop, kind in kinds)


# -- sound -----------------------------------------------------------------------

@pytest.mark.parametrize("window,hop,fft,start,stereo", [
    (256, 64, -1, 0.0, False),
    (512, 128, 1024, 0.3, False),   # the frame zero-padded to twice its length
    (1024, 256, -1, 0.5, True),     # channel 1 differs and must not be heard
])
def test_a_run_without_jumps_gives_the_source_back(tmp_path, server, window, hop, fft, start, stereo):
    length = 12000
    frames = length // hop + 1
    x = sources.white_noise(length, seed=3)
    source = sources.stereo(x, sources.steady_chord(length)) if stereo else x
    values = slots(window=window, hop=hop, fft=fft, minDur=NEVER, start=start)
    score = playback_score(tmp_path, source, values)
    s = start_frame(frames, start)
    blocks = ((frames - s) * hop) // BLOCK + 4
    r = render(score, tmp_path, blocks, server)
    compared = assert_resynthesis(r.audio[:, 0], x, t0=0, s=s, window=window, hop=hop, frames=frames)
    assert compared > length // 3


def test_playback_is_silent_until_the_analysis(tmp_path, built_plugins):
    analysed = 12
    length, frames, hop, window = 6400, 101, BLOCK, 256
    x = sources.white_noise(length, seed=5)
    values = slots(minDur=NEVER, start=0.25)
    r = render(playback_score(tmp_path, x, values, analyse_at=analysed), tmp_path, 100)
    t0 = analysed * BLOCK
    assert np.all(r.audio[:t0, 0] == 0.0)
    report = reported(r)
    assert np.all(report[:analysed] == SENTINEL)  # nothing written before
    np.testing.assert_array_equal(report[analysed:], [(25 + k) % frames for k in range(100 - analysed)])
    assert np.any(r.audio[t0:t0 + BLOCK, 0] != 0.0)  # sound from the first block on
    assert_resynthesis(r.audio[:, 0], x, t0=t0, s=25, window=window, hop=hop, frames=frames)


@pytest.mark.parametrize("report_frames,report_channels", [(1, 1), (2, 1), (3, 1), (2, 2)])
def test_only_a_report_buffer_of_two_frames_is_written(tmp_path, built_plugins, report_frames,
                                                       report_channels):
    blocks = 30
    values = slots(minDur=NEVER, start=0.5)
    score = playback_score(tmp_path, sources.white_noise(6400), values, report_frames=report_frames,
                           report_channels=report_channels)
    written = tmp_path / "report.wav"
    score.add(T_(blocks), "/b_write", REPORT, str(written), "wav", "float")  # after block blocks - 1
    r = nrt.render(score, tmp_path, channels=2, end_time=T_(blocks + 1), verbosity=1)
    assert r.returncode == 0, r.output
    data, _ = nrt.read_sound(written)
    expected = np.full((report_frames, report_channels), SENTINEL, dtype=np.float32)
    if report_frames == 2:
        expected[:, 0] = [50 + blocks - 1, 0]  # the last hop's frame, then 0; channel 0 only
    np.testing.assert_array_equal(data, expected)
    assert np.any(r.audio[:, 0] != 0.0)  # playback goes on whatever the report buffer


# -- failures --------------------------------------------------------------------

@pytest.mark.parametrize("case,source,expected", [
    ("no buffer", -1, [INVALID]),
    ("beyond the buffer table", 5000,
     ["ERROR: bufnum 5000 is invalid for global buffers", INVALID]),
    ("never allocated", 7, [EMPTY]),
    ("freed", 2, [EMPTY]),
])
def test_analysis_of_an_unusable_source_prints_its_error_and_plays_nothing(tmp_path, built_plugins,
                                                                          case, source, expected):
    values = slots(source=source, minDur=NEVER)
    score = playback_score(tmp_path, sources.white_noise(6400), values, analyse_at=2)
    if case == "freed":
        # a buffer of no frames cannot be allocated: one allocated, then freed
        score.add(0, "/b_alloc", 2, 512, 1)
        score.add(T_(1), "/b_free", 2)
    r = render(score, tmp_path, 20)
    assert plugin_lines(r) == expected
    assert np.all(r.audio[:, 0] == 0.0)
    assert np.all(reported(r) == SENTINEL)


def test_a_source_too_long_for_the_matrices_fails_and_playback_goes_on(tmp_path, built_plugins):
    # At hop 1 a source of five million samples has T = 5,000,001 frames, and
    # one T x T matrix of doubles would take 2e14 bytes: more than the whole
    # address space of a process (2^47 bytes on x86-64), so the allocation
    # fails at once whatever the overcommit setting. What the analysis
    # allocates before it (source copy, spectrogram and magnitudes, at a
    # window and FFT size of 4 and no mel bands) peaks at about 430 MB.
    long_source, long_length = 2, 5_000_000
    length, frames = 6400, 101
    x = sources.white_noise(length, seed=9)
    values = slots(minDur=NEVER)
    score = playback_score(tmp_path, x, values)
    score.add(T_(10), "/b_alloc", long_source, long_length, 1)
    score.add(T_(10), "/n_set", PLAYER, "source", long_source, "window", 4, "hop", 1, "fft", 4,
              "numBands", 0)
    score.add(T_(11), "/cmd", PLAY.cmd("analyze"), 1)
    blocks = 60
    r = render(score, tmp_path, blocks)
    lines = plugin_lines(r)
    assert len(lines) == 1 and lines[0].startswith(OUT_OF_MEMORY), lines
    # the model played before is kept and plays on, sound and report alike
    np.testing.assert_array_equal(frames_of(r), np.arange(blocks))
    assert_resynthesis(r.audio[:, 0], x, t0=0, s=0, window=256, hop=BLOCK, frames=frames)


# -- real time -------------------------------------------------------------------

def exact_reply(server, mark, path, *ints, timeout=10.0):
    """The reply `path` after `mark`, checked byte for byte to carry `ints` as int32."""
    message = server.wait_reply(path, mark, timeout)
    assert message is not None, f"no {path}; got {server.replies(mark)}"
    raw = [d for d in server.raw_replies(mark) if osc.decode_message(d).path == path]
    assert raw[0] == osc.encode_message(path, *[osc.Typed("i", v) for v in ints])
    return message


def test_real_time_replies_and_no_reply_for_a_failed_analysis(any_rt_server, tmp_path):
    rt_server = any_rt_server
    ident, source, report = 301, 30, 31
    path = nrt.write_sound(tmp_path / "source.wav", sources.white_noise(6400), SR)
    rt_server.request("/b_allocRead", source, str(path), reply="/done")
    analyze_reply = f"/{PLAY.name}/analyze"

    def command(suffix, *args):
        mark = rt_server.settled_mark()
        rt_server.send("/cmd", PLAY.cmd(suffix), ident, *args)
        return mark

    mark = command("new", *slots(source=-1, outputBuffer=report))
    exact_reply(rt_server, mark, f"/{PLAY.name}/new", 1, ident)
    assert rt_server.settle(mark) == []
    for source_number, line in [(-1, INVALID), (source + 2, EMPTY)]:  # no buffer; never allocated
        command("setParams", *slots(source=source_number, outputBuffer=report))
        mark = command("analyze")
        assert rt_server.settle(mark) == [line]  # settled: every stage has run
        assert analyze_reply not in [m.path for m in rt_server.replies(mark)]
    command("setParams", *slots(source=source, outputBuffer=report))
    mark = command("analyze")
    exact_reply(rt_server, mark, analyze_reply, ident)
    assert rt_server.settle(mark) == []
    mark = command("free")
    exact_reply(rt_server, mark, f"/{PLAY.name}/free", 1, ident)
    assert rt_server.settle(mark) == []
    rt_server.request("/b_free", source, reply="/done")


def recorder_def():
    """At the tail: per control block, the audio clock (seconds since the
    synth started), frame 0 of the report buffer `report` and the value of
    control bus `stamps`, recorded as three channels into buffer `buf` (no
    looping)."""
    g = synthdef.SynthDef("block-recorder", controls={"buf": 0, "report": 0, "stamps": 0})
    clock = g.kr("Sweep", 0, 1)  # trigger, rate: counts seconds
    frame = g.kr("Index", g["report"], 0)
    stamp = g.kr("In", g["stamps"])
    # RecordBuf: bufnum, offset, recLevel, preLevel, run, loop, trigger, doneAction, inputs
    g.kr("RecordBuf", g["buf"], 0, 1, 0, 1, 0, 1, 0, clock, frame, stamp, outputs=0)
    return g


@pytest.fixture
def single_thread_server(built_plugins, monkeypatch):
    """A real-time server whose analyses take one thread: the test below needs an analysis of a second or so,
    which the worker pool would finish before it could show anything."""
    monkeypatch.setenv("VELTRA_ANALYSIS_THREADS", "1")
    with RealTimeServer(verbosity=1) as server:
        yield server


def test_a_long_analysis_runs_beside_playback_without_stalling_the_server(single_thread_server, tmp_path):
    rt_server = single_thread_server
    # The server sends even the replies of real-time commands from its
    # non-real-time thread, which the analysis occupies, so nothing can be
    # asked while it runs. Commands without a reply still reach the audio
    # thread, though: every 20 ms the test sets a control bus to the next
    # number, and a recording made on the audio thread shows in which block
    # each number arrived, and what was playing then. An audio thread held up
    # by the analysis would take all numbers at once when it ends; a slow one
    # (a loaded machine) still takes them one by one.
    ident, short, long_, report, record, stamps = 302, 40, 41, 42, 43, 40
    player, recorder = 4000, 4001
    short_length, long_length = 2 * SR, 20 * SR
    rt_server.request("/b_allocRead", short, str(nrt.write_sound(
        tmp_path / "short.wav", sources.white_noise(short_length, seed=11), SR)), reply="/done")
    rt_server.request("/b_allocRead", long_, str(nrt.write_sound(
        tmp_path / "long.wav", sources.white_noise(long_length, seed=12), SR)), reply="/done")
    rt_server.request("/b_alloc", report, 2, 1, reply="/done")
    rt_server.request("/b_alloc", record, 60 * SR // BLOCK, 3, reply="/done")  # a minute of blocks
    rt_server.request("/d_recv", synthdef.encode_file([graphs.query_player(PLAY, "rt-player"),
                                                      recorder_def()]), reply="/done")
    rt_server.send("/c_set", stamps, 0.0)

    # The short source plays (no jumps, hop 512: a frame every 8 blocks) while
    # the long one is analysed for the same instance at hop 256 (3446 frames).
    short_hop, long_hop = 512, 256
    short_frames, long_frames = short_length // short_hop + 1, long_length // long_hop + 1
    values = slots(source=short, outputBuffer=report, window=2048, hop=short_hop, minDur=NEVER,
                   start=0.5)
    rt_server.request("/cmd", PLAY.cmd("new"), ident, *values, reply=f"/{PLAY.name}/new")
    rt_server.request("/cmd", PLAY.cmd("analyze"), ident, reply=f"/{PLAY.name}/analyze")
    rt_server.send("/s_new", "rt-player", player, 0, 0, "id", ident, *controls(values))
    rt_server.send("/s_new", "block-recorder", recorder, 1, 0, "buf", record, "report", report,
                   "stamps", stamps)
    # The unit hands its controls to the instance every block, so the next
    # analysis reads the long source from them.
    rt_server.send("/n_set", player, "source", long_, "window", 1024, "hop", long_hop)
    rt_server.sync()
    time.sleep(0.3)

    mark = rt_server.mark()
    rt_server.send("/cmd", PLAY.cmd("analyze"), ident)
    sent = 0
    began = time.monotonic()
    while rt_server.wait_reply(f"/{PLAY.name}/analyze", mark, timeout=0.0) is None:
        assert time.monotonic() - began < 60.0, "the analysis did not finish"
        sent += 1
        rt_server.send("/c_set", stamps, float(sent))
        time.sleep(0.02)
    took = time.monotonic() - began
    assert sent >= 10, f"the analysis took only {took:.3f} s: too short to show anything"
    assert rt_server.settle(mark) == []
    # The first hop of the new model comes when the old hop would have (the
    # hop phase carries over): up to 512 samples after the hand-over.
    time.sleep(0.1)
    status = rt_server.request("/status", reply="/status.reply").args
    assert status[2] == 2  # synths: the player and the recorder still run

    rt_server.send("/n_free", recorder)
    rt_server.sync()
    rt_server.request("/b_write", record, str(tmp_path / "record.wav"), "wav", "float", reply="/done")
    recording, _ = nrt.read_sound(tmp_path / "record.wav")
    blocks = int(np.argmax(recording[:, 0])) + 1  # the rest of the buffer was never written
    frames = recording[:blocks, 1].astype(np.int64)
    stamp = recording[:blocks, 2].astype(np.int64)

    # the numbers arrived one by one while the analysis ran ...
    arrived = {int(v): int(np.argmax(stamp == v)) for v in np.unique(stamp) if 0 < v <= sent}
    assert len(arrived) >= sent // 2, f"{len(arrived)} of {sent} numbers seen"
    # ... and at the first half of them the old model was still playing
    assert all(frames[block] < short_frames for v, block in arrived.items() if v <= sent // 2)

    # The new model is taken over at one block and restarts at
    # lrint(3445 * 0.5) = 1722; each model plays one frame per hop, none lost.
    switch = int(np.argmax(frames >= short_frames))
    assert switch > 0 and frames[switch] == 1722, "the new model did not take over"
    for part, hop, count in ((frames[:switch], short_hop, short_frames),
                             (frames[switch:], long_hop, long_frames)):
        changes = np.flatnonzero(np.diff(part)) + 1
        steps = np.diff(part)[changes - 1]
        assert np.all((steps == 1) | (steps == 1 - count)), steps  # on by one, or round to 0
        assert np.all(np.diff(changes) == hop // BLOCK)

    rt_server.send("/n_free", player)
    mark = rt_server.settled_mark()
    rt_server.send("/cmd", PLAY.cmd("free"), ident)
    exact_reply(rt_server, mark, f"/{PLAY.name}/free", 1, ident)
    for buffer in (short, long_, report, record):
        rt_server.request("/b_free", buffer, reply="/done")
