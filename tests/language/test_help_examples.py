"""Every code example of the help files runs, in order, against a real server.

One sclang run evaluates the `code::` blocks of every help file in sclang/ and
plugins/ (and the SuperCollider blocks of the READMEs) as a user would, one
statement at a time (scd/help_examples.scd). The examples boot Server.default
themselves: a scsynth on a private JACK dummy server, which finds the plug-ins
of this build in the Extensions folder of the run's own HOME, as a user's
installed copy; so does the non-real-time scsynth a Score example starts.
A statement fails when it does not compile, throws, or is followed by a line
with ERROR, FAILURE or an exception from the language or either server, or
when the server stops answering after it.
"""
import os
import re
import signal
from pathlib import Path

import pytest

from sclang import REPO_ROOT, Sclang, free_udp_port
from veltra_harness import plugins, servers
from veltra_harness.rtserver import JackServer

HELP_FILES = sorted([*REPO_ROOT.glob("sclang/**/*.schelp"), *REPO_ROOT.glob("plugins/*/*.schelp")])
MARKDOWN = [REPO_ROOT / "README.md", REPO_ROOT / "scripts" / "archive-README.md"]
_FENCED = re.compile(r"^```supercollider\n(.*?)^```", re.S | re.M)
# A server used before it is booted is only a warning in the language, but nothing happens.
_PROBLEM = re.compile(r"ERROR|FAILURE|exception in|Exception|DoesNotUnderstand|not installed|not running")


class InstalledSclang(Sclang):
    """sclang whose servers are on one JACK server and find the plug-ins installed in HOME."""

    def __init__(self, workdir, jack_name):
        super().__init__(workdir)
        self.jack_name = jack_name
        self.data = self.home / ".local" / "share"
        folder = self.data / "SuperCollider" / "Extensions" / "VeltraGraph" / "plugins"
        folder.mkdir(parents=True)
        for plugin in plugins.ALL:
            for server in (servers.SCSYNTH, servers.SUPERNOVA):
                library = server.library(plugin)
                (folder / library.name).symlink_to(library)

    def env(self):
        env = super().env()
        env.update(XDG_DATA_HOME=str(self.data), JACK_DEFAULT_SERVER=self.jack_name,
                   JACK_NO_START_SERVER="1")
        return env


def segments(output):
    """{(document, n): output lines of that evaluation}, the statement's own lines left out."""
    found, key = {}, None
    for line in output.splitlines():
        m = re.fullmatch(r"EXAMPLE (\S+) (\d+|END)( [\d.]+)?", line.strip())
        if m:
            key = None if m.group(2) == "END" else (m.group(1), int(m.group(2)))
            if key:
                found[key] = []
        elif key and not line.startswith("| "):
            found[key].append(line)
    return found


def statement_text(output, key):
    lines, inside = [], False
    for line in output.splitlines():
        if line.strip() == f"EXAMPLE {key[0]} {key[1]}":
            inside = True
        elif inside and line.startswith("| "):
            lines.append(line[2:])
        elif inside:
            break
    return "\n".join(lines)


@pytest.fixture(scope="module")
def examples(tmp_path_factory, built_plugins):
    markdown = [[path.name, _FENCED.findall(path.read_text())] for path in MARKDOWN]
    jack = JackServer()
    run, started = None, set()
    try:
        port = free_udp_port()
        sclang = InstalledSclang(tmp_path_factory.mktemp("help") / "sclang", jack.name)
        run = sclang.run("help_examples.scd", timeout=100, files=[str(f) for f in HELP_FILES],
                         markdown=markdown, port=port, device=f"{jack.name}:veltraHelp", settle=0.1)
        started = {int(m) for m in re.findall(r"^SERVER PID (\d+)$", run.output, re.M)}
    finally:
        # A server the language booted and could not quit; only those it reported.
        for pid in started:
            try:
                if "scsynth" in Path(f"/proc/{pid}/cmdline").read_text():
                    os.kill(pid, signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError):
                pass
        jack.stop()
    return run, markdown


def test_every_document_has_examples_and_all_ran(examples):
    run, markdown = examples
    names = [f.name for f in HELP_FILES] + [name for name, blocks in markdown]
    run.assert_checks(*(f"parses-{n}" for n in names), *(f"runs-{n}" for n in names))
    assert run.returncode == 0, run.output
    ran = {document for document, _ in segments(run.output)}
    assert ran == set(names), f"no example evaluated in {set(names) - ran}"


def test_no_example_posts_an_error(examples):
    run, _ = examples
    failures = []
    for key, lines in segments(run.output).items():
        problems = [line for line in lines if _PROBLEM.search(line)]
        if problems:
            failures.append(f"{key[0]}, evaluation {key[1]}:\n{statement_text(run.output, key)}\n"
                            + "\n".join(f"    {p}" for p in problems))
    assert not failures, "\n\n".join(failures) + "\n--- sclang output ---\n" + run.output


def test_a_refusal_shown_in_an_example_is_a_refusal(examples):
    """An example whose comment says it is an error must throw; it is not taken as an error."""
    run, _ = examples
    shown = [line for line in run.lines if line.startswith("EXAMPLE REFUSED as shown")]
    marked = [line for line in run.lines if line.startswith("| ") and "// an error" in line]
    assert len(shown) == len(marked) >= 1, run.output
