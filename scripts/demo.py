#!/usr/bin/env python3
"""Analyse one sound with each plug-in and render a short piece from it.

For every plug-in the sound goes into a server buffer, an instance analyses it,
and a synth plays it for --seconds in a non-real-time scsynth render while one
of its playback parameters moves at a few points. Written to --out, per plug-in:

    <Name>.wav          what the plug-in played (float WAV, the sound's rate)
    <Name>.png          where in the sound the piece was at each moment
    <Name>-report.csv   the values the plug-in reported, at every change

Usage: demo.py --plugins build/plugins --out out [--sound FILE] [--seconds 16]
"""
import argparse
import csv
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile

sys.dont_write_bytecode = True  # keep the source tree free of caches of the demo package
from demo import pictures  # noqa: E402
from demo.errors import DemoError  # noqa: E402
from demo.pieces import ALL, BY_NAME  # noqa: E402
from demo.progress import Progress  # noqa: E402
from demo.render import render_piece  # noqa: E402
from demo.source import DEFAULT_SOUND, load_source  # noqa: E402


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plugins", type=Path, required=True,
                        help="folder holding the built plug-ins (<Name>.so)")
    parser.add_argument("--out", type=Path, required=True, help="folder for the results")
    parser.add_argument("--sound", type=Path, default=DEFAULT_SOUND,
                        help=f"sound to analyse (default: {DEFAULT_SOUND})")
    parser.add_argument("--seconds", type=float, default=16.0,
                        help="length of each piece in seconds (default: 16)")
    parser.add_argument("--source-seconds", type=float, default=30.0,
                        help="analyse at most this much from the start of the sound; the"
                             " analysis needs memory growing with its square (default: 30)")
    parser.add_argument("--only", choices=[p.name for p in ALL], action="append",
                        help="render only this plug-in (may be repeated)")
    parser.add_argument("--timeout", type=float, default=600.0,
                        help="seconds one render may take before the server is stopped")
    args = parser.parse_args(argv)
    if not args.seconds > 0:
        parser.error("--seconds must be above 0")
    if not args.source_seconds > 0:
        parser.error("--source-seconds must be above 0")
    return args


def check_plugins(folder, pieces):
    folder = folder.expanduser().resolve()
    if not folder.is_dir():
        raise DemoError(f"plug-in folder not found: {folder} (build first: bash scripts/build.sh)")
    missing = [p.name + ".so" for p in pieces if not (folder / (p.name + ".so")).is_file()]
    if missing:
        raise DemoError(f"not built in {folder}: {', '.join(missing)}"
                        " (build first: bash scripts/build.sh)")
    return folder


def write_report(rendering, path):
    """One row at the start and at every block in which a reported value changed."""
    report = rendering.report
    rows = np.flatnonzero(np.r_[True, np.any(report[1:] != report[:-1], axis=1)])
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["time (s)", *rendering.piece.report])
        for row, at in zip(rows, rendering.block_times[rows]):
            out.writerow([f"{at:.4f}", *(f"{v:g}" for v in report[row])])


def decibels(peak):
    return f"{20 * np.log10(peak):.1f} dBFS" if peak > 0 else "silent"


def run(args):
    pieces = [BY_NAME[name] for name in args.only] if args.only else list(ALL)
    progress = Progress(total=1 + 2 * len(pieces))
    with progress.step("Checking the plug-ins and reading the sound") as notes:
        plugin_dir = check_plugins(args.plugins, pieces)
        source = load_source(args.sound, args.source_seconds)
        out = args.out.expanduser().resolve()
        out.mkdir(parents=True, exist_ok=True)
        notes.append(f"{source.path}: {source.seconds:.2f} s, {source.sample_rate} Hz,"
                     f" {source.channels} channel(s), channel 0 analysed")
        if source.trimmed:
            notes.append(f"only its first {source.seconds:.1f} s are used (--source-seconds)")

    written = []
    with tempfile.TemporaryDirectory(prefix="veltra-demo-") as work:
        for piece in pieces:
            with progress.step(f"{piece.name}: analysing and rendering {args.seconds:g} s") as notes:
                failure_log = out / f"{piece.name}-scsynth.log"
                if failure_log.exists():
                    failure_log.unlink()  # from an earlier run that failed
                rendering = render_piece(piece, source, args.seconds, plugin_dir, Path(work),
                                         args.timeout, failure_log)
                sound_path = out / f"{piece.name}.wav"
                soundfile.write(str(sound_path), rendering.audio, rendering.sample_rate,
                                subtype="FLOAT")
                report_path = out / f"{piece.name}-report.csv"
                write_report(rendering, report_path)
                notes.append(f"peak {decibels(rendering.peak)}")
                if rendering.peak > 1.0:
                    notes.append("the sound goes above full scale; lower it before playing it loud")
                notes.extend(f"server: {line}" for line in rendering.notes)
            with progress.step(f"{piece.name}: drawing the picture"):
                picture_path = out / f"{piece.name}.png"
                pictures.draw(rendering, source, picture_path)
            written += [sound_path, picture_path, report_path]

    print(f"\nFiles in {out}:")
    for path in written:
        print(f"  {path.name}")
    return written


def main(argv=None):
    args = parse_arguments(argv)
    started = time.monotonic()
    try:
        run(args)
    except DemoError as err:
        print(f"demo: error: {err}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:  # the render's server is stopped as the exception passes
        print("demo: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader of our output went away (e.g. `| head`)
        sys.stdout = None
        return 1
    print(f"Done in {time.monotonic() - started:.1f} s.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
