"""Scores made in the language render in scsynth -N: each plug-in analyses a
source and plays it, and its report buffer holds frame numbers of the source."""
import subprocess

import numpy as np
import pytest
import soundfile

from reference import ALL, GRAIN, LOOP, PLAY, IDS
from sclang import Sclang
from veltra_harness import plugins
from veltra_harness.processes import die_with_parent

RATE = 44100
SOURCE_SECONDS = 1.5
DURATION = 1.0
TONES = (220.0, 330.0, 495.0)


def source_signal():
    """Three tones of 1/8 s in turn, repeated, over a little noise: the source repeats
    every 3/8 s, so every plug-in finds alike frames in it."""
    t = np.arange(int(SOURCE_SECONDS * RATE)) / RATE
    step = (t // 0.125).astype(int) % 3
    tone = 0.3 * np.sin(2 * np.pi * np.array(TONES)[step] * t)
    noise = 0.01 * np.random.default_rng(7).standard_normal(len(t))
    return (tone + noise).astype(np.float32)


def tone_share(audio):
    """Share of the signal's energy within 20 Hz of the source's three tones."""
    power = np.abs(np.fft.rfft(audio * np.hanning(len(audio)))) ** 2
    freqs = np.fft.rfftfreq(len(audio), 1 / RATE)
    near = np.min(np.abs(freqs[:, None] - np.array(TONES)[None, :]), axis=1) < 20
    return float(power[near].sum() / power.sum())


def frames_of(plugin):
    """Frames of the source at the plug-in's default settings (a hop of -1 is half the window)."""
    window, hop = (dict(plugin.slots)[k] for k in ("windowSize", "hopSize"))
    hop = window // 2 if hop < 1 else hop
    return len(source_signal()) // hop + 1


@pytest.fixture(scope="module")
def scores(tmp_path_factory):
    folder = tmp_path_factory.mktemp("nrt")
    source = folder / "source.wav"
    soundfile.write(str(source), source_signal(), RATE, subtype="FLOAT")
    run = Sclang(folder / "sclang").run(
        "nrt_score.scd", clients=IDS, source=source, outDir=folder, duration=DURATION,
        reportFrames=[p.report_frames for p in ALL])
    run.assert_checks(*(f"score-{name}{suffix}" for name in IDS for suffix in ("", "-background")))
    assert run.returncode == 0, run.output
    return folder


def render(folder, stem):
    out = folder / f"{stem}.wav"
    proc = subprocess.run(
        ["scsynth", "-N", str(folder / f"{stem}.osc"), "_", str(out), str(RATE), "WAV",
         "float", "-o", "1", "-i", "0", "-D", "0", "-U", plugins.search_path()],
        cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
        text=True, errors="replace", timeout=60, preexec_fn=die_with_parent)
    return proc


# Lines of a server whose plug-ins lack a command.
UNKNOWN_COMMAND = ("unable to find cmd plugin", "FAILURE IN SERVER /cmd failed")


@pytest.mark.parametrize("background", [False, True], ids=["analyze", "analyzeInBg"])
@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_score_renders_analysis_and_playback(scores, built_plugins, plugin, background):
    stem = plugin.name + ("-background" if background else "")
    proc = render(scores, stem)
    if background and any(text in proc.stdout for text in UNKNOWN_COMMAND):
        pytest.skip(f"these plug-ins have no {plugin.name}/analyzeInBg command")
    assert proc.returncode == 0, proc.stdout
    problems = [line for line in proc.stdout.splitlines() if "ERROR" in line or "FAILURE" in line]
    assert not problems, proc.stdout
    audio, rate = soundfile.read(str(scores / f"{stem}.wav"), dtype="float32")
    assert rate == RATE
    assert abs(len(audio) - DURATION * RATE) <= 64, len(audio)
    assert np.isfinite(audio).all()
    rms = float(np.sqrt(np.mean(audio.astype(np.float64) ** 2)))
    assert 0.02 < rms < 1.0, f"RMS {rms} (the source's is about 0.21)\n{proc.stdout}"
    # Resynthesised source frames: the energy stays on the source's tones.
    assert tone_share(audio[4096:]) > 0.8

    report, _ = soundfile.read(str(scores / f"{stem}-report.wav"), dtype="float32")
    assert len(report) == plugin.report_frames
    frames = frames_of(plugin)
    if plugin is PLAY:
        assert 0 <= report[0] < frames and report[0] == int(report[0]) and report[1] == 0, report
    elif plugin is GRAIN:
        clusters = dict(plugin.slots)["nClusters"]
        assert 0 <= report[0] < frames and 0 <= report[1] < clusters, report
    elif plugin is LOOP:
        assert 0 <= report[0] <= report[1] <= frames and report[2] >= 0 and report[3] >= 0, report
