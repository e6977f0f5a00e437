"""A real-time scsynth on UDP loopback, running on a private JACK dummy server.

    with RealTimeServer(verbosity=1) as server:
        reply = server.request("/cmd", "VeltraGraphGrain/new", 1, reply="/VeltraGraphGrain/new")
        lines = server.settle()          # every line printed so far

`RealTimeServer(server=servers.SUPERNOVA)` runs supernova instead (the
class keeps its name, Scsynth); `jack=` joins a running JackServer.

Each server gets a JACK server name and a UDP port of its own, so that other
JACK servers and scsynths on the machine are left alone. Stopping sends
/quit (answered by /done /quit), waits for scsynth, then ends jackd; both are
killed when they do not end in time. Files in /dev/shm belong to JACK and
scsynth and are never touched here (a cleanly stopped pair removes its own;
a killed one may leave some behind).
"""
import itertools
import os
import re
import socket
import threading
import time
import uuid

from . import osc, plugins, synthdef
from .processes import Child, child_env
from .servers import SCSYNTH

_counter = itertools.count()
READY_LINE = r"SuperCollider 3 server ready"
_MARKER_PREFIX = "/veltra-settle-"


class ServerError(RuntimeError):
    pass


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class JackServer:
    """`jackd -r -d dummy`: no real-time scheduling (runs as root in CI without limits)."""

    def __init__(self, sample_rate=44100, period=64, timeout=10.0):
        self.name = f"veltra{os.getpid()}n{next(_counter)}{uuid.uuid4().hex[:6]}"
        self._env = child_env(JACK_NO_START_SERVER=1)
        self.child = Child(["jackd", "-n", self.name, "-r", "-d", "dummy",
                            "-r", str(sample_rate), "-p", str(period)], env=self._env)
        deadline = time.monotonic() + timeout
        while True:
            if not self.child.running():
                raise ServerError("jackd ended at start:\n" + "\n".join(self.child.log.since()))
            probe = Child(["jack_wait", "-s", self.name, "-c"], env=self._env)
            if not probe.wait(5.0):
                probe.stop()
            probe.log.join()
            if any(line.strip() == "running" for line in probe.log.since()):
                return
            if time.monotonic() > deadline:
                self.stop()
                raise ServerError("jackd did not come up:\n" + "\n".join(self.child.log.since()))
            time.sleep(0.05)

    def stop(self):
        self.child.stop(timeout=5.0)


class Scsynth:
    """A scsynth process on a JACK server, with an OSC socket of the test's own.

    Replies from the server are collected in arrival order; each is kept as
    raw bytes and decoded (osc.Message). `mark()` returns a position in both
    the replies and the printed lines, from which the waiting calls look.
    """

    def __init__(self, jack, verbosity=0, port=None, extra_args=(), search_path=None,
                 timeout=15.0, server=SCSYNTH):
        self.port = port or free_udp_port()
        self.server = server
        self.jack = jack
        argv = ["stdbuf", "-oL", "-eL", server.program, "-u", str(self.port), "-R", "0", "-D", "0",
                "-V", str(verbosity), *server.jack_args(jack.name, f"{server.name}{self.port}"),
                *server.thread_args(), "-U", search_path or plugins.search_path(), *extra_args]
        self.child = Child(argv, env=child_env(JACK_NO_START_SERVER=1, **server.jack_env(jack.name)))
        self.log = self.child.log
        self._replies = []  # (raw bytes, osc.Message)
        self._arrivals = []  # time.monotonic() of each reply, in step with _replies
        self._cond = threading.Condition()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.settimeout(0.2)
        self._receiving = True
        self._receiver = threading.Thread(target=self._receive, daemon=True)
        self._receiver.start()
        self._sync_ids = itertools.count(1000)
        self._markers = itertools.count()
        if self.log.wait_for(server.ready_line, timeout=timeout) is None:
            output = "\n".join(self.log.since())
            self._shutdown_now()
            raise ServerError(f"{server.name} did not become ready on port {self.port}:\n{output}")
        self.demote_real_time_threads()

    def demote_real_time_threads(self):
        """Puts the server's real-time-scheduled threads back to normal scheduling.

        The JACK servers of the tests run without real-time scheduling, so the
        audio thread is an ordinary thread, while scsynth raises its
        non-real-time thread (the one that analyses) to SCHED_FIFO. On a shared
        core that thread would then starve the audio thread for as long as an
        analysis lasts, which says nothing about the plug-ins. With every
        thread ordinary, the scheduler shares the cores fairly. Lowering one's
        own threads' priority needs no privilege.
        """
        for tid in os.listdir(f"/proc/{self.child.pid}/task"):
            try:
                if os.sched_getscheduler(int(tid)) in (os.SCHED_FIFO, os.SCHED_RR):
                    os.sched_setscheduler(int(tid), os.SCHED_OTHER, os.sched_param(0))
            except (ProcessLookupError, PermissionError):
                pass

    # --- transport -------------------------------------------------------
    def _receive(self):
        while self._receiving:
            try:
                data, _ = self._sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                message = osc.decode_message(data)
            except ValueError:
                message = None
            with self._cond:
                self._replies.append((data, message))
                self._arrivals.append(time.monotonic())
                self._cond.notify_all()

    def send_raw(self, data):
        self._sock.sendto(data, ("127.0.0.1", self.port))

    def send(self, path, *args):
        self.send_raw(osc.encode_message(path, *args))

    # --- waiting ---------------------------------------------------------
    def mark(self):
        with self._cond:
            return (len(self._replies), len(self.log))

    @staticmethod
    def _is_harness_traffic(message):
        # Answers to the harness's own /sync and settle markers.
        if message is None:
            return False
        if message.path == "/synced":
            return True
        return (message.path == "/fail" and message.args
                and str(message.args[0]).startswith(_MARKER_PREFIX))

    def settled_mark(self, timeout=5.0):
        """A mark taken once everything sent before has run and printed.

        Printed lines and replies travel apart (a pipe and a socket), so a
        line printed before a reply can still be on its way when the reply is
        in; a mark taken then would count it as printed later.
        """
        self.settle(timeout=timeout)
        return self.mark()

    def replies(self, since=(0, 0)):
        """Decoded replies from a mark on, without the answers to sync() and settle()."""
        with self._cond:
            return [m for _, m in self._replies[since[0]:] if not self._is_harness_traffic(m)]

    def raw_replies(self, since=(0, 0)):
        """Raw reply datagrams from a mark on, without the answers to sync() and settle()."""
        with self._cond:
            return [d for d, m in self._replies[since[0]:] if not self._is_harness_traffic(m)]

    def timed_replies(self, since=(0, 0)):
        """(arrival time on time.monotonic(), osc.Message) of every reply from a
        mark on, the harness's own traffic included."""
        with self._cond:
            return list(zip(self._arrivals[since[0]:], (m for _, m in self._replies[since[0]:])))

    def wait_reply(self, path, since=(0, 0), timeout=5.0, where=None):
        """The first reply from `since` on with this path (and `where(message)` true), or None."""
        deadline = time.monotonic() + timeout
        seen = since[0]
        with self._cond:
            while True:
                while seen < len(self._replies):
                    message = self._replies[seen][1]
                    seen += 1
                    if message and message.path == path and (where is None or where(message)):
                        return message
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not self.child.running():
                    return None
                self._cond.wait(remaining)

    def request(self, path, *args, reply, timeout=5.0):
        """Send a command and wait for the reply `reply`; raises on timeout."""
        mark = self.mark()
        self.send(path, *args)
        message = self.wait_reply(reply, mark, timeout)
        if message is None:
            raise ServerError(f"no {reply} after {path} {args!r} within {timeout} s")
        return message

    def load_synthdefs(self, defs, timeout=5.0):
        """Sends each SynthDef in a /d_recv of its own (supernova reads only the
        first definition of a file) and waits for every /done."""
        for d in defs:
            self.request("/d_recv", synthdef.encode_file([d]), reply="/done", timeout=timeout)

    def sync(self, timeout=5.0):
        """Return once every asynchronous command sent before has finished."""
        ident = next(self._sync_ids)
        mark = self.mark()
        self.send("/sync", ident)
        if self.wait_reply("/synced", mark, timeout, where=lambda m: m.args == (ident,)) is None:
            raise ServerError("no /synced")

    def settle(self, since=(0, 0), timeout=5.0):
        """Lines printed from `since` on, once everything sent before has run.

        After /synced, an unknown command with a unique name makes the server
        print a line; every line printed earlier precedes it in the stream.
        """
        self.sync(timeout)
        marker = f"{_MARKER_PREFIX}{next(self._markers)}"
        start = len(self.log)
        self.send(marker)
        index = self.log.wait_for(re.escape(marker), start, timeout)
        if index is None:
            raise ServerError("the settle marker was not printed")
        return self._without_noise(self.log.since(since[1])[: index - since[1]])

    def lines(self, since=(0, 0)):
        return self._without_noise(self.log.since(since[1]))

    def _without_noise(self, lines):
        return [line for line in lines if not self.server.is_noise(line)]

    def wait_line(self, pattern, since=(0, 0), timeout=5.0):
        """The first printed line from `since` on matching `pattern` (regex), or None."""
        index = self.log.wait_for(pattern, since[1], timeout)
        return None if index is None else self.log.since(index)[0]

    # --- ending ----------------------------------------------------------
    def quit(self, timeout=5.0):
        """Stop with /quit (answered by /done /quit); kill when that does not work."""
        if self.child.running():
            mark = self.mark()
            self.send("/quit")
            self.wait_reply("/done", mark, timeout, where=lambda m: m.args == ("/quit",))
            if not self.child.wait(timeout):
                self.child.stop(timeout=timeout)
        self._shutdown_now()

    def _shutdown_now(self):
        self._receiving = False
        self.child.stop(timeout=5.0)
        self._receiver.join(2.0)
        self._sock.close()


class RealTimeServer:
    """A JACK dummy server and one scsynth on it, as a context manager.

    A port taken by someone else between choosing and binding makes scsynth
    fail at start; that is retried with a new port.
    """

    def __init__(self, verbosity=0, sample_rate=44100, block=64, attempts=3, extra_args=(),
                 search_path=None, server=SCSYNTH, jack=None):
        """`jack`: a running JackServer to join (left running at stop) instead of a new one."""
        self.kind = server
        self.shared_jack = jack
        self.verbosity = verbosity
        self.search_path = search_path
        self.sample_rate = sample_rate
        self.block = block
        self.attempts = attempts
        self.extra_args = tuple(extra_args)
        self.jack = None
        self.server = None

    def start(self):
        self.jack = self.shared_jack or JackServer(self.sample_rate, self.block)
        try:
            for attempt in range(self.attempts):
                try:
                    self.server = Scsynth(self.jack, self.verbosity, extra_args=self.extra_args,
                                          search_path=self.search_path, server=self.kind)
                    return self.server
                except ServerError:
                    if attempt + 1 == self.attempts:
                        raise
        except BaseException:
            if self.shared_jack is None:
                self.jack.stop()
            raise

    def stop(self):
        try:
            if self.server is not None:
                self.server.quit()
        finally:
            if self.jack is not None and self.shared_jack is None:
                self.jack.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
