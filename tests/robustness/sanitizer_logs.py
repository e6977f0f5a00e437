#!/usr/bin/env python3
"""Judges the reports that AddressSanitizer, LeakSanitizer and
UndefinedBehaviorSanitizer wrote (log_path=DIR/...) during a sanitizer run.

    sanitizer_logs.py LOG_DIR OUR_PATH [OUR_PATH ...]

A report is ours when its text or one of its stack frames names one of
OUR_PATHs (the source tree, the plug-in folder): every memory error,
undefined-behaviour report and leak of ours fails the run. Reports that lie
wholly in the server and its libraries (scsynth frees some of its start-up
memory only at exit, and its plug-in loader has been seen to fault under the
preloaded runtime, after which the harness starts another server) are
counted as the server's own and do not fail it. A fault of ours inside
server code still fails the test that saw the server go down.
Exit status 0 when nothing of ours was reported, 1 otherwise.
"""
import re
import sys
from pathlib import Path

LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:")
ERROR_START = re.compile(r"==\d+==ERROR: (AddressSanitizer|ThreadSanitizer)|runtime error:")
FRAME = re.compile(r"^\s+#\d+ ")


def reports(lines):
    """(kind, header, text lines) for each error and each leak of a log."""
    current = None
    for line in lines:
        leak = LEAK_HEADER.match(line)
        if leak or ERROR_START.search(line):
            if current:
                yield current
            if leak:
                current = ("leak", line, [])
            elif "LeakSanitizer" in line:
                current = None  # the leaks follow, one block each
            else:
                current = ("error", line.strip(), [line])
        elif current and (FRAME.match(line) or current[0] == "error"):
            current[2].append(line.strip())
    if current:
        yield current


def judge(log_dir, ours):
    failures, server_own, files = [], {"leak": 0, "error": 0}, 0
    for path in sorted(Path(log_dir).glob("*")):
        if not path.is_file():
            continue
        files += 1
        for kind, header, text in reports(path.read_text(errors="replace").splitlines()):
            if any(any(o in line for o in ours) for line in text):
                frames = [line for line in text if FRAME.match(" " + line)]
                failures.append(f"{path.name}: {header} " + " <- ".join(frames[:6]))
            else:
                server_own[kind] += 1
    return failures, server_own, files


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    failures, server_own, files = judge(argv[1], argv[2:])
    print(f"sanitizer reports: {files} files, {len(failures)} of ours; of the server's own "
          f"(not failed): {server_own['leak']} leaks, {server_own['error']} other reports")
    for failure in failures:
        print("  " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
