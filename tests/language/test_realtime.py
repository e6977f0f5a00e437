"""The client classes against a real-time scsynth on a private JACK dummy server.

One server and one sclang run serve the whole module (starting them is the
slow part); the tests below read the checks that run reported and the lines
the server printed. The sclang script notes which ERROR lines it provoked, so
that every other ERROR line fails the run.
"""
import re

import numpy as np
import pytest
import soundfile

from reference import IDS
from sclang import Sclang
from veltra_harness.rtserver import RealTimeServer

RATE = 44100


@pytest.fixture(scope="module")
def session(tmp_path_factory, built_plugins):
    folder = tmp_path_factory.mktemp("realtime")
    source = folder / "source.wav"
    t = np.arange(RATE) / RATE
    soundfile.write(str(source), (0.3 * np.sin(2 * np.pi * 330 * t) * (1 + (t * 8 % 1))).astype(
        np.float32), RATE, subtype="FLOAT")
    # Two input and two output buses, as the language's default server options assume,
    # and no more logins than the language accepts.
    with RealTimeServer(verbosity=0, extra_args=("-i", "2", "-o", "2", "-l", "8")) as server:
        run = Sclang(folder / "sclang").run("realtime.scd", timeout=50, port=server.port,
                                            source=source, clients=IDS)
        lines = server.settle()
    return run, lines


def notes(run, what):
    """(plug-in, id) of every "NOTE <what> <plug-in> <id>" line."""
    return [tuple(line.split()[2:4]) for line in run.lines if line.startswith(f"NOTE {what} ")]


def test_run_completed(session):
    run, lines = session
    run.assert_checks("server-running")
    assert run.completed() and run.returncode == 0, run.output


def test_new_action_reports_creation_and_refusal(session):
    run, lines = session
    run.assert_checks(*(f"new-{n}" for n in IDS), *(f"new-refused-{n}" for n in IDS))
    for name, ident in notes(run, "in-use"):
        assert f"ERROR: {name} ID {ident} already in use" in lines


def test_analyze_action_runs_when_the_reply_arrives(session):
    run, lines = session
    run.assert_checks(*(f"{kind}-{n}" for n in IDS
                        for kind in ("analyze-waits", "analyze", "analyze-failed-silent",
                                     "analyze-overlapping", "set-waits-for-new")))
    assert sorted(n for n, _ in notes(run, "empty-source")) == sorted(IDS)
    for name, _ in notes(run, "empty-source"):
        assert f"ERROR: {name} - Empty source buffer" in lines


def test_play_sounds_in_stereo_and_follows_set(session):
    run, _ = session
    run.assert_checks(*(f"{kind}-{n}" for n in IDS
                        for kind in ("play-stereo", "set-reaches-synth", "play-twice-refused",
                                     "play-after-free")))


def test_free_action_runs_and_the_instance_is_gone(session):
    run, lines = session
    run.assert_checks(*(f"{kind}-{n}" for n in IDS
                        for kind in ("free", "free-stops-synth", "analyze-after-free",
                                     "free-before-start")))
    gone = notes(run, "not-found")
    assert len(gone) == len(IDS)  # after flush, which the objects do not know of
    for name, ident in gone:
        assert lines.count(f"ERROR: {name} no instance with ID {ident}") == 1, lines
    # A unit that lost its instance says so once, not every block.
    for name, ident in notes(run, "may-miss"):
        assert lines.count(f"ERROR: {name} no instance with ID {ident}") <= 1, lines


def test_version_reaches_each_plugin(session):
    _, lines = session
    versions = [line for line in lines if line.startswith("Norvane Toolkit: version ")]
    assert len(versions) == len(IDS), lines
    assert all(re.fullmatch(r"Norvane Toolkit: version [0-9a-f]{40}", v) for v in versions), versions


def test_server_printed_no_other_error(session):
    run, lines = session
    expected = {f"ERROR: {n} ID {i} already in use" for n, i in notes(run, "in-use")}
    expected |= {f"ERROR: {n} - Empty source buffer" for n, _ in notes(run, "empty-source")}
    expected |= {f"ERROR: {n} no instance with ID {i}" for n, i in notes(run, "not-found") + notes(run, "may-miss")}
    unexpected = [line for line in lines if ("ERROR" in line or "FAILURE" in line)
                  and line not in expected]
    assert not unexpected, "\n".join(lines)
