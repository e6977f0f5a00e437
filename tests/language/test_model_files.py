"""Model files through the client classes against a real-time scsynth: write's and
read's actions, onFailure with the server's message, the path checked in the language."""
import pytest
import soundfile

from reference import IDS
from sclang import Sclang
from veltra_harness import sources
from veltra_harness.rtserver import RealTimeServer

RATE = 44100


@pytest.fixture(scope="module")
def session(tmp_path_factory, built_plugins):
    folder = tmp_path_factory.mktemp("model-files")
    source = folder / "source.wav"
    soundfile.write(str(source), sources.stepped_tones(2.0, RATE, seed=3), RATE, subtype="FLOAT")
    models = folder / "models"
    models.mkdir()
    with RealTimeServer(verbosity=0, extra_args=("-i", "2", "-o", "2", "-l", "8")) as server:
        mark = server.mark()
        run = Sclang(folder / "sclang").run("model_files.scd", timeout=180, port=server.port, source=source,
                                            folder=models, clients=IDS)
        lines = server.settle(mark)
    return run, lines


def test_write_and_read_run_their_actions_with_the_same_frames(session):
    run, _ = session
    run.assert_checks("server-running", *(f"{kind}-{n}" for n in IDS for kind in ("write-action", "read-action")))


def test_a_refusal_runs_on_failure_and_a_bad_path_is_not_sent(session):
    run, lines = session
    run.assert_checks(*(f"{kind}-{n}" for n in IDS for kind in ("read-onFailure", "path-checked")))
    assert run.returncode == 0, run.output
    # the one refusal each: the missing file
    problems = [line for line in lines if "ERROR" in line and "missing.model" not in line]
    assert not problems, "\n".join(lines)
