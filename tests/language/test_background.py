"""Background analysis through the client classes against a real-time scsynth:
the action, the progress function, the server answering meanwhile, supersede.

The analyses run on one worker thread (VELTRA_ANALYSIS_THREADS=1 in the
server's environment), so that the long source reports progress on any
machine. Skipped, with the reason, when the plug-ins under test have no
background command.
"""
import pytest
import soundfile

from reference import IDS
from sclang import Sclang
from veltra_harness import sources
from veltra_harness.rtserver import RealTimeServer

RATE = 44100
UNKNOWN_COMMAND = ("unable to find cmd plugin", "FAILURE IN SERVER /cmd failed")
PROBE_ID = 999999


def tones(seconds):
    return sources.stepped_tones(seconds, RATE, seed=3)


def knows_background_command(server):
    mark = server.mark()
    server.send("/cmd", "VeltraGraphPlay/analyzeInBg", PROBE_ID)
    server.send("/sync", 1)
    lines = server.settle(mark)
    return not any(text in line for line in lines for text in UNKNOWN_COMMAND)


@pytest.fixture(scope="module")
def session(tmp_path_factory, built_plugins):
    folder = tmp_path_factory.mktemp("background")
    short, long = folder / "short.wav", folder / "long.wav"
    soundfile.write(str(short), tones(1.0), RATE, subtype="FLOAT")
    # 60 s at hop 256: 10336 frames, one to a few seconds of analysis on one thread even
    # on a fast machine, so that a request sent a tenth of a second later finds the first
    # still running.
    soundfile.write(str(long), tones(60.0), RATE, subtype="FLOAT")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("VELTRA_ANALYSIS_THREADS", "1")
        with RealTimeServer(verbosity=0, extra_args=("-i", "2", "-o", "2", "-l", "8")) as server:
            if not knows_background_command(server):
                pytest.skip("the plug-ins under test have no <Name>/analyzeInBg command")
            mark = server.mark()
            run = Sclang(folder / "sclang").run("background.scd", timeout=240, port=server.port,
                                                short=short, long=long, clients=IDS)
            lines = server.settle(mark)
    return run, lines


def test_action_runs_when_the_model_is_ready(session):
    run, _ = session
    run.assert_checks("server-running", *(f"background-action-{n}" for n in IDS))
    assert run.returncode == 0, run.output


def test_server_answers_and_progress_rises_meanwhile(session):
    run, _ = session
    run.assert_checks(*(f"{kind}-{n}" for n in IDS for kind in ("answers-meanwhile", "progress")))


def test_a_superseded_request_runs_nothing(session):
    run, _ = session
    run.assert_checks(*(f"superseded-{n}" for n in IDS))


def test_server_printed_no_error(session):
    _, lines = session
    problems = [line for line in lines if "ERROR" in line or "FAILURE" in line]
    assert not problems, "\n".join(lines)
