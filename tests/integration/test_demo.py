"""The demo (scripts/demo.py) end to end on a short generated sound, its failures,
and the spectrogram its pictures are drawn on."""
import csv
import subprocess
import sys
from pathlib import Path

import numpy as np
import soundfile

from veltra_harness import plugins

REPOSITORY = Path(__file__).resolve().parents[2]
DEMO = REPOSITORY / "scripts" / "demo.py"
SR = 44100
HOP = 512  # the analysis hop of all three pieces


def run_demo(*args, timeout=60):
    return subprocess.run([sys.executable, str(DEMO), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def generated_sound(path, seconds=2.0):
    """Four half-second sections, the last a repeat of the first, so that the
    analyses find frames alike and unlike, a change between sections and a loop."""
    rng = np.random.default_rng(7)
    n = int(seconds * SR) // 4
    t = np.arange(n) / SR
    chord = sum(0.2 / k * np.sin(2 * np.pi * 220 * k * t) for k in range(1, 6))
    noise = 0.15 * rng.standard_normal(n)
    glide = 0.4 * np.sin(2 * np.pi * (500 * t + 400 * t * t))
    x = np.concatenate([chord, noise, glide, chord]) + 1e-3 * rng.standard_normal(4 * n)
    soundfile.write(str(path), x.astype(np.float32), SR, subtype="FLOAT")
    return path, len(x)


def test_demo_renders_a_sound_a_report_and_a_picture_per_plugin(tmp_path, built_plugins):
    sound, length = generated_sound(tmp_path / "four parts.wav")  # a space in the path, too
    out = tmp_path / "out"
    r = run_demo("--plugins", plugins.plugin_dir(), "--out", out, "--sound", sound,
                 "--seconds", 2)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr == ""
    steps = [line for line in r.stdout.splitlines() if line.startswith("[")]
    assert len(steps) == 7 and all(line.endswith(" s") for line in steps), r.stdout
    assert str(out.resolve()) in r.stdout

    frames = length // HOP + 1
    for plugin in plugins.ALL:
        audio, rate = soundfile.read(str(out / f"{plugin.name}.wav"), always_2d=True)
        assert rate == SR and audio.shape[1] == 1
        assert abs(len(audio) - 2 * SR) <= 64
        assert np.all(np.isfinite(audio)) and np.max(np.abs(audio)) > 1e-3, plugin.name

        png = (out / f"{plugin.name}.png").read_bytes()
        assert png.startswith(b"\x89PNG") and len(png) > 20000

        with open(out / f"{plugin.name}-report.csv", newline="") as f:
            rows = list(csv.reader(f))
        values = np.array([[float(v) for v in row] for row in rows[1:]])
        times = values[:, 0]
        assert times[0] == 0 and np.all(np.diff(times) > 0) and times[-1] < 2.0
        if plugin is plugins.LOOP:
            start, end, period, count = values[-1, 1:]
            assert 0 <= start < end <= frames and count > 0 and 0 <= period <= frames // 2
            # the opening request is the whole sound, so the first loop spans most of it
            assert values[0, 2] - values[0, 1] > frames // 2
        else:
            played = values[:, 1]
            assert np.all((played >= 0) & (played < frames)) and len(np.unique(played)) > 10
        if plugin is plugins.PLAY:
            assert np.all(values[:, 2] == 0)
        assert not (out / f"{plugin.name}-scsynth.log").exists()


def test_demo_fails_with_a_message_and_no_traceback(tmp_path, built_plugins):
    sound, _ = generated_sound(tmp_path / "sound.wav")
    broken = tmp_path / "broken"
    broken.mkdir()
    for plugin in plugins.ALL:
        (broken / f"{plugin.name}.so").write_bytes(b"not a library")
    not_sound = tmp_path / "notes.txt"
    not_sound.write_text("not a sound")
    good = plugins.plugin_dir()
    cases = [
        (("--plugins", tmp_path / "none", "--sound", sound), "plug-in folder not found"),
        (("--plugins", tmp_path, "--sound", sound), "not built in"),
        (("--plugins", good, "--sound", tmp_path / "missing.wav"), "sound file not found"),
        (("--plugins", good, "--sound", not_sound), "cannot read"),
        # the server starts but cannot load the libraries: its lines are shown and kept
        (("--plugins", broken, "--sound", sound, "--only", "VeltraGraphPlay"), "VeltraGraphPlay: "),
    ]
    for args, message in cases:
        out = tmp_path / "out"
        r = run_demo(*args, "--out", out, "--seconds", 1)
        assert r.returncode == 1, (args, r.stdout, r.stderr)
        assert r.stderr.startswith("demo: error: ") and message in r.stderr, r.stderr
        assert "Traceback" not in r.stderr
    log = out / "VeltraGraphPlay-scsynth.log"
    assert "ERROR" in log.read_text() and str(log) in r.stderr
    assert not (out / "VeltraGraphPlay.wav").exists()


def test_pictures_spectrogram_is_the_dft_of_centred_hann_frames():
    sys.path.insert(0, str(REPOSITORY / "scripts"))
    from demo import spectrum

    rng = np.random.default_rng(3)
    x = rng.standard_normal(1000)
    hop, window = 96, 64
    mags = spectrum.magnitudes(x, hop=hop, window=window)
    assert mags.shape == (1000 // hop + 1, window // 2 + 1)
    n = np.arange(window)
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * n / window)
    for t in range(mags.shape[0]):
        positions = t * hop - window // 2 + n
        segment = np.where((positions >= 0) & (positions < len(x)),
                           x[np.clip(positions, 0, len(x) - 1)], 0.0) * hann
        naive = [abs(np.sum(segment * np.exp(-2j * np.pi * k * n / window)))
                 for k in range(window // 2 + 1)]
        np.testing.assert_allclose(mags[t], naive, rtol=1e-9, atol=1e-9)
