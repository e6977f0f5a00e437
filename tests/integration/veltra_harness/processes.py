"""Child processes whose output is collected line by line, and that are never left behind.

Every process started here is remembered until it has been reaped; an atexit
hook ends any that a crashed test run still holds, so no server outlives the
test process.
"""
import atexit
import ctypes
import os
import re
import signal
import subprocess
import threading
import time

_live = set()
_live_lock = threading.Lock()
_PR_SET_PDEATHSIG = 1
_prctl = ctypes.CDLL(None).prctl  # looked up here: the child must not load anything


def die_with_parent():
    """preexec_fn for children: if the test process is killed outright (a CTest
    timeout), the kernel sends SIGTERM to the child too. Runs between fork and
    exec, so it only makes the one system call."""
    _prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class LineLog:
    """Lines read from a stream by a background thread; waitable."""

    def __init__(self, stream):
        self._lines = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for line in stream:
            with self._cond:
                self._lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def __len__(self):
        with self._cond:
            return len(self._lines)

    def since(self, start=0):
        with self._cond:
            return list(self._lines[start:])

    def wait_for(self, pattern, start=0, timeout=10.0):
        """Index of the first line from `start` on that matches `pattern` (a regex,
        searched), or None when the timeout passes or the stream ends first."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = start
        with self._cond:
            while True:
                while seen < len(self._lines):
                    if regex.search(self._lines[seen]):
                        return seen
                    seen += 1
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    return None
                self._cond.wait(remaining)

    def join(self, timeout=5.0):
        self._thread.join(timeout)


class Child:
    """A started process with its merged stdout/stderr in a LineLog."""

    def __init__(self, argv, env=None):
        self.argv = list(argv)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env, text=True,
                                     errors="replace", preexec_fn=die_with_parent)
        with _live_lock:
            _live.add(self.proc)
        self.log = LineLog(self.proc.stdout)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout):
        """True when the process ended within `timeout` seconds."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return False
        self._forget()
        return True

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        """Send `sig` to this process (by pid); SIGKILL if it is still there after `timeout`."""
        if self.running():
            try:
                self.proc.send_signal(sig)
            except ProcessLookupError:
                pass
        if not self.wait(timeout):
            self.proc.kill()
            self.wait(timeout)
        self.log.join()

    def _forget(self):
        with _live_lock:
            _live.discard(self.proc)


def child_env(**extra):
    env = dict(os.environ)
    env.update({k: str(v) for k, v in extra.items()})
    return env


@atexit.register
def _end_leftovers():
    with _live_lock:
        leftovers = list(_live)
    for proc in leftovers:
        if proc.poll() is None:
            proc.kill()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
