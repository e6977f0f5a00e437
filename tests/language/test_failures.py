"""Failures the language hears, against a real-time scsynth that the language
boots and reboots itself on a private JACK dummy server.

An analysis that fails (an empty source, an ID the server no longer has after
a flush, a source that needs more memory than the machine has, too few frames
for the clustering) reaches the failure function with the server's message,
blocking and in the background, and never the action; without a failure
function the message is posted. The language sees the reboot as a user's
`s.reboot`: the objects made before it are gone, refuse every method with the
restart message, and what they waited for never runs.

One sclang run boots the server for the whole module; the analyses run on one
worker thread (VELTRA_ANALYSIS_THREADS=1), so that the long source is still
being analysed in the background when the reboot comes.
"""
import os
import signal

import pytest
import soundfile

from reference import IDS
from sclang import Sclang, free_udp_port
from veltra_harness import plugins
from veltra_harness import sources
from veltra_harness.rtserver import JackServer

RATE = 44100
# The failures every plug-in's analysis can meet (the script's case names); Grain's
# clustering also refuses a source of too few frames, which the other two analyse.
KINDS = ("empty", "flushed", "memory")


def tones(seconds):
    return sources.stepped_tones(seconds, RATE, seed=5)


def ended(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


@pytest.fixture(scope="module")
def session(tmp_path_factory, built_plugins):
    folder = tmp_path_factory.mktemp("failures")
    sources = {"source": 1.0, "short": 2048 / RATE, "long": 5.0, "huge": 60.0}
    for name, seconds in sources.items():
        soundfile.write(str(folder / f"{name}.wav"), tones(seconds), RATE, subtype="FLOAT")
    # The server's lines go to a file of their own: posted by the language they would
    # read as its errors.
    log = folder / "server.log"
    program = folder / "scsynth.sh"
    program.write_text(f'#!/bin/sh\nexec stdbuf -oL -eL scsynth "$@" >>"{log}" 2>&1\n')
    program.chmod(0o755)
    jack = JackServer()
    pids = []
    try:
        with pytest.MonkeyPatch.context() as patch:
            patch.setenv("VELTRA_ANALYSIS_THREADS", "1")
            patch.setenv("JACK_NO_START_SERVER", "1")
            run = Sclang(folder / "sclang").run(
                "failures.scd", timeout=60, port=free_udp_port(), jack=jack.name, program=program,
                plugins=plugins.search_path(), clients=IDS,
                **{name: folder / f"{name}.wav" for name in sources})
        pids = [int(line.split()[2]) for line in run.lines if line.startswith("NOTE pid ")]
    finally:
        # The servers the language booted: ended by the script, or here by their pid.
        for pid in pids:
            if not ended(pid):
                os.kill(pid, signal.SIGKILL)
        jack.stop()
    return run, log.read_text() if log.exists() else ""


def assert_checks(session, *names):
    """Run.assert_checks, with the server's lines beside the language's when it fails."""
    run, log = session
    try:
        run.assert_checks(*names)
    except AssertionError as error:
        raise AssertionError(f"{error}\n--- server ---\n{log}") from None


def test_each_failure_reaches_the_failure_function(session):
    assert_checks(session, "booted", *(f"{kind}-{mode}-{name}" for name in IDS for kind in KINDS
                                     for mode in ("blocking", "background")),
                          "fewFrames-blocking-VeltraGraphGrain", "fewFrames-background-VeltraGraphGrain")


def test_a_failure_without_a_failure_function_is_posted(session):
    run, _ = session
    for name in IDS:
        start = next(line for line in run.lines if line.startswith(f"NOTE posted {name} "))
        ident = start.split()[3]
        posted = run.output.split(start, 1)[1].split("NOTE posted-end", 1)[0]
        warnings = [line for line in posted.splitlines()
                    if line.startswith(f"WARNING: {name}: the analysis of instance {ident} failed: ")]
        assert len(warnings) == 1 and "empty source" in warnings[0].lower(), posted


def test_after_a_reboot_the_objects_are_gone(session):
    assert_checks(session, "rebooted", "reboot-drops-pending", *(f"gone-refuses-{n}" for n in IDS),
                          *(f"after-reboot-{n}" for n in IDS))
    assert session[0].returncode == 0, session[0].output
