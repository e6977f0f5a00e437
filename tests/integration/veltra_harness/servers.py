"""The two SuperCollider servers the plug-ins are built for, and which of them a run tests.

    for server in servers.under_test():
        render = nrt.render(score, tmp_path, server=server)
        with RealTimeServer(server=server) as rt: ...

scsynth loads `<Name>.so`, supernova `<Name>_supernova.so`; both libraries sit
in one folder and each server skips the other's. supernova runs the units of
a parallel group on several DSP threads (`threads`, its -T).

Which servers: VELTRA_SERVERS (comma-separated names) when set, every one of
them required; otherwise scsynth, and supernova when its plug-ins are built
(a build tree made without them, or a sanitizer build that makes only the
scsynth plug-ins, tests scsynth alone).
"""
import dataclasses
import os
import re
import shutil
from dataclasses import dataclass

from . import plugins


@dataclass(frozen=True)
class Server:
    name: str
    program: str
    library_suffix: str  # appended to the plug-in name, before ".so"
    ready_line: str  # printed once the server accepts commands (a regex)
    threads: int = 1  # DSP threads (supernova's -T)
    noise: str = r"(?!)"  # lines the server prints now and then that say nothing of the plug-ins

    def is_noise(self, line):
        return re.fullmatch(self.noise, line) is not None

    @property
    def is_supernova(self):
        return self.name == "supernova"

    def library(self, plugin):
        return plugins.plugin_dir() / f"{plugin.name}{self.library_suffix}.so"

    def thread_args(self):
        return ["-T", str(self.threads)] if self.is_supernova else []

    def jack_args(self, jack_name, client_name):
        """scsynth picks its JACK server from -H "server:client"; supernova from the environment."""
        return [] if self.is_supernova else ["-H", f"{jack_name}:{client_name}"]

    def jack_env(self, jack_name):
        return {"JACK_DEFAULT_SERVER": jack_name} if self.is_supernova else {}

    def with_threads(self, threads):
        return dataclasses.replace(self, threads=threads)

    def __str__(self):
        return self.name


SCSYNTH = Server("scsynth", "scsynth", "", r"SuperCollider 3 server ready")
# Two DSP threads: parallel groups really run in parallel, yet a two-core
# machine is not flooded by helper threads waiting for work.
# On a JACK server without real-time scheduling supernova reports every xrun
# and each thread whose priority it could not raise.
SUPERNOVA = Server("supernova", "supernova", "_supernova", r"^Supernova ready", threads=2,
                   noise=r"Jack: xrun detected - resyncing clock|Warning: cannot raise thread priority")
KNOWN = {s.name: s for s in (SCSYNTH, SUPERNOVA)}


def under_test():
    """The servers of this run, scsynth first."""
    names = os.environ.get("VELTRA_SERVERS", "").replace(" ", "")
    if names:
        return [KNOWN[name] for name in names.split(",") if name]
    return [SCSYNTH] + ([SUPERNOVA] if any(SUPERNOVA.library(p).is_file() for p in plugins.ALL) else [])


def problems(server):
    """Why `server` cannot be tested here (empty when it can)."""
    found = []
    if shutil.which(server.program) is None:
        found.append(f"{server.program} is not installed (scripts/setup.sh installs it)")
    missing = [str(server.library(p)) for p in plugins.ALL if not server.library(p).is_file()]
    if missing:
        found.append("plug-ins not built: " + ", ".join(missing))
    return found
