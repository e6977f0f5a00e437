"""One printed line per step of the demo, with the time it took.

    progress = Progress(total=3)
    with progress.step("Rendering VeltraGraphPlay") as notes:
        ...
        notes.append("peak -3.1 dBFS")

prints "[1/3] Rendering VeltraGraphPlay ... 2.4 s" and then each note indented
below it. Notes wait until the step's line is complete so that nothing is
printed into the middle of it.
"""
import sys
import time
from contextlib import contextmanager


class Progress:
    def __init__(self, total, stream=None):
        self.total = total
        self.done = 0
        self._stream = stream or sys.stdout

    def _print(self, text, end="\n"):
        print(text, end=end, file=self._stream, flush=True)

    @contextmanager
    def step(self, text):
        self.done += 1
        width = len(str(self.total))
        self._print(f"[{self.done:>{width}}/{self.total}] {text} ...", end="")
        notes = []
        started = time.monotonic()
        try:
            yield notes
        except BaseException:
            self._print(f" failed after {time.monotonic() - started:.1f} s")
            raise
        self._print(f" {time.monotonic() - started:.1f} s")
        for note in notes:
            self._print(f"      {note}")
