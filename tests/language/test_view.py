"""frames, loops and VeltraGraphView with the real sclang and a real-time scsynth, the
window rendered under the offscreen Qt platform (one server and one sclang run)."""
import numpy as np
import pytest
import soundfile

from reference import IDS
from sclang import Sclang
from veltra_harness.rtserver import RealTimeServer

RATE = 44100


def pitched_sections(seconds):
    """Five pitches in turn, 0.25 s each: clusters, sudden changes and loops to show."""
    n = np.arange(int(seconds * RATE))
    pitches = np.array([220.0, 330.0, 440.0, 275.0, 550.0])
    f = pitches[(n // (RATE // 4)) % len(pitches)]
    decay = 1.0 - 0.7 * (n % (RATE // 4)) / (RATE // 4)  # each note fades: a waveform to see
    return (0.5 * decay * np.sin(2 * np.pi * f * n / RATE)).astype(np.float32)


@pytest.fixture(scope="module")
def session(tmp_path_factory, built_plugins):
    folder = tmp_path_factory.mktemp("view")
    source = folder / "source.wav"
    soundfile.write(str(source), pitched_sections(2.5), RATE, subtype="FLOAT")
    pictures = folder / "pictures"
    pictures.mkdir()
    with RealTimeServer(verbosity=0, extra_args=("-i", "2", "-o", "2", "-l", "8")) as server:
        run = Sclang(folder / "sclang").run("view.scd", timeout=90, port=server.port, source=source,
                                            clients=IDS, pictures=pictures)
    return run, pictures


def test_facts_and_view_for_every_plugin(session):
    run, pictures = session
    kinds = ["frames-refused", "analyzed", "frames", "view-facts", "view-frames", "view-frame", "view-moves",
             "view-reanalysed", "view-stops"]
    run.assert_checks("server-running", "loops-VeltraGraphLoop", *(f"{k}-{n}" for k in kinds for n in IDS))
    for name in IDS:
        assert (pictures / f"{name}.png").stat().st_size > 0
