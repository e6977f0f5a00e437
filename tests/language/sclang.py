"""Runs the SuperCollider language on a script of ours, sealed off from the user's set-up.

    run = Sclang(tmp_path).run("client_messages.scd", source="/tmp/a.wav")
    assert run.returncode == 0, run.output
    run.assert_checks("new-defaults", "setMsg")

Each run gets a class-library configuration that compiles the standard class
library and this repository's class folders only (no Extensions of the user
or the system), a HOME and XDG_RUNTIME_DIR of its own under the test's
temporary folder, and its own UDP port. The script is wrapped so that an
uncaught error exits with 1 instead of leaving the interpreter waiting, and a
watchdog exits with 2 when the script never finishes; `timeout` ends the
process from outside as a last resort. A class library that does not compile
ends the run as soon as sclang says so (it would wait for a recompile).

Scripts report checks as lines "CHECK PASS <name>" or "CHECK FAIL <name>: why"
through `~check.(name, condition, detail)`, get their arguments as
environment variables (`~source`, ...) and end with `~finish.()`, which
exits 0 only when no check failed.
"""
import os
import re
import signal
import socket
import subprocess
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parents[1]
SCRIPTS = HERE / "scd"
CLASS_FOLDERS = (REPO_ROOT / "sclang", REPO_ROOT / "plugins")
STANDARD_LIBRARY = Path(os.environ.get("VELTRA_SC_CLASS_LIBRARY",
                                       "/usr/share/SuperCollider/SCClassLibrary"))
SCLANG = os.environ.get("VELTRA_SCLANG", "sclang")
COMPILE_FAILED = "Library has not been compiled successfully"
_CHECK = re.compile(r"^CHECK (PASS|FAIL) ([^:\s]+)(?::\s?(.*))?$")

_PRELUDE = r"""
~failures = 0;
~check = { |name, ok, detail = ""|
	if(ok == true) { ("CHECK PASS " ++ name).postln } {
		~failures = ~failures + 1;
		("CHECK FAIL " ++ name ++ ": " ++ detail).postln
	};
	ok == true
};
~finish = { "CHECK END".postln; if(~failures == 0) { 0.exit } { 1.exit } };
// Asynchronous parts run in a routine; an error there must end the run too.
~fork = { |body| Routine { try(body) { |error| error.reportError; "CHECK ABORT".postln; 1.exit } }
	.play(AppClock) };
AppClock.sched(%(watchdog)s, { "CHECK TIMEOUT".postln; 2.exit });
try { %(script)s.load } { |error| error.reportError; "CHECK ABORT".postln; 1.exit };
"""


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sc_literal(value):
    """A Python value written as SuperCollider source."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, (str, Path)):
        text = str(value).replace("\\", "\\\\").replace('"', '\\"')
        return f'"{text}"'
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(sc_literal(v) for v in value) + "]"
    raise TypeError(f"no SuperCollider literal for {value!r}")


@dataclass
class Run:
    returncode: int
    output: str

    @property
    def lines(self):
        return self.output.splitlines()

    def checks(self):
        """{name: (passed, detail)} of every reported check."""
        found = {}
        for line in self.lines:
            m = _CHECK.match(line.strip())
            if m and m.group(1) in ("PASS", "FAIL"):
                found[m.group(2)] = (m.group(1) == "PASS", m.group(3) or "")
        return found

    def completed(self):
        return any(line.strip() == "CHECK END" for line in self.lines)

    def errors(self):
        """ERROR lines posted after the class library compiled (an error in a reply
        handler is posted and the script goes on)."""
        after = self.output.split("compile done", 1)[-1]
        return [line for line in after.splitlines() if "ERROR" in line]

    def assert_checks(self, *names):
        """Every named check reported and passed, nothing posted an error, and the
        script got to its end."""
        checks = self.checks()
        missing = [n for n in names if n not in checks]
        failed = {n: checks[n][1] for n in names if n in checks and not checks[n][0]}
        assert not missing and not failed and not self.errors() and self.completed(), (
            f"missing checks {missing}, failed {failed}, errors {self.errors()}"
            f"\n--- sclang output ---\n{self.output}")


class Sclang:
    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.home = self.workdir / "home"
        self.runtime = self.workdir / "runtime"
        self.home.mkdir(parents=True, exist_ok=True)
        self.runtime.mkdir(mode=0o700, parents=True, exist_ok=True)
        self.config = self.workdir / "sclang_conf.yaml"
        folders = [STANDARD_LIBRARY, *CLASS_FOLDERS]
        self.config.write_text(
            "includePaths:\n" + "".join(f"    - {f}\n" for f in folders)
            + "excludePaths: []\npostInlineWarnings: false\nexcludeDefaultPaths: true\n")

    def env(self):
        env = dict(os.environ)
        env.update(HOME=str(self.home), XDG_RUNTIME_DIR=str(self.runtime),
                   QT_QPA_PLATFORM="offscreen", QTWEBENGINE_DISABLE_SANDBOX="1")
        return env

    def run(self, script, timeout=40, **arguments):
        """Run scd/<script> with `arguments` as environment variables (~name)."""
        path = SCRIPTS / script
        lines = [f"~{k} = {sc_literal(v)};" for k, v in arguments.items()]
        wrapper = self.workdir / f"run_{path.stem}.scd"
        wrapper.write_text("(\n" + "\n".join(lines) + _PRELUDE % {
            "watchdog": timeout - 5, "script": sc_literal(path)} + ")\n")
        cmd = ["timeout", "-k", "5", str(timeout), SCLANG, "-u", str(free_udp_port()),
               "-l", str(self.config), str(wrapper)]
        proc = subprocess.Popen(cmd, cwd=self.workdir, env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                errors="replace", start_new_session=True)
        lines = []
        # A class library that does not compile leaves the interpreter waiting
        # for a recompile; end it (its own process group) as soon as that shows.
        for line in proc.stdout:
            lines.append(line)
            if line.startswith(COMPILE_FAILED):
                os.killpg(proc.pid, signal.SIGTERM)
                break
        proc.stdout.close()
        try:
            returncode = proc.wait(timeout + 15)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            returncode = proc.wait()
        return Run(returncode, "".join(lines))
