"""One plug-in's piece as a non-real-time render, and the checks that it worked.

The score, all at the server's sample rate = the sound's own rate (so that
frames mean the same in the sound, the analysis and the piece):

    time 0   /d_recv the player; /b_allocRead the sound into buffer 0;
             /b_alloc the report buffer (one frame per reported value);
             /cmd "<Name>/new" 1 <every argument slot>; /cmd "<Name>/analyze" 1;
             /cmd "<Name>/frames" 1 into a buffer of one frame per analysis
             frame, written to a file (the model's facts: Grain's clusters);
             /s_new the player
    later    /n_set on the player at each change of the piece, half-way
             through a block so that the block it lands in is certain

In a non-real-time render the analysis runs to its end inside its command, so
the player's first block already plays the analysed sound.

The player writes the plug-in's sound to output channel 0 and copies the report
buffer to channels 1.. after the query unit has run, with `Index.ar` at a
constant index: every sample of a block then holds the value the block ended
with, exactly (a `K2A` would ramp towards it across the block instead).
"""
import subprocess
from dataclasses import dataclass, field

import numpy as np
import soundfile

from .errors import DemoError
from .harness import BLOCK, Score, nrt, plugins, synthdef

SOURCE_BUFFER = 0
REPORT_BUFFER = 1
FACTS_BUFFER = 2
# Values per analysis frame that "<Name>/frames" writes.
FACT_COLUMNS = {"VeltraGraphGrain": 3, "VeltraGraphLoop": 2, "VeltraGraphPlay": 2}
INSTANCE = 1
PLAYER_NODE = 1000


@dataclass
class Rendering:
    piece: object  # pieces.Piece
    sample_rate: int
    audio: np.ndarray = field(repr=False)  # the plug-in's sound, float32
    report: np.ndarray = field(repr=False)  # blocks x reported values, float64
    change_times: list  # seconds into the piece at which each Change took effect
    frames: np.ndarray = field(repr=False)  # analysis frames x the model's facts ("<Name>/frames")
    notes: list  # warnings the server printed, each with its count
    log: str = field(repr=False)

    @property
    def seconds(self):
        return len(self.audio) / self.sample_rate

    @property
    def block_times(self):
        """Start of each block in seconds: the time each row of `report` describes."""
        return np.arange(len(self.report)) * BLOCK / self.sample_rate

    @property
    def peak(self):
        return float(np.max(np.abs(self.audio))) if len(self.audio) else 0.0


def player(piece):
    """The player SynthDef: controls "id" and one per argument slot, defaulting
    to the values the piece starts with."""
    slot_names = piece.plugin.slot_names
    start = piece.slot_values(SOURCE_BUFFER, REPORT_BUFFER)
    g = synthdef.SynthDef(f"demo-{piece.name}", controls={"id": INSTANCE,
                                                          **dict(zip(slot_names, start))})
    sound = g.ar(piece.plugin.query, 1, g["id"], *[g[n] for n in slot_names])
    g.ar("Out", 0, sound, outputs=0)
    values = [g.ar("Index", REPORT_BUFFER, i) for i in range(len(piece.report))]
    g.ar("Out", 1, *values, outputs=0)
    return g


def change_blocks(piece, blocks):
    """The block in which each change after the opening one takes effect."""
    return [min(blocks - 1, max(1, int(round(change.at * blocks)))) for change in piece.changes[1:]]


def build_score(piece, source, blocks, facts_path):
    """The score of a piece of `blocks` blocks, writing the model's facts to
    `facts_path`; also returns the blocks of the changes."""
    sr = source.sample_rate
    synth = player(piece)
    score = Score()
    score.add(0, "/d_recv", synthdef.encode_file([synth]))
    score.add(0, "/b_allocRead", SOURCE_BUFFER, str(source.path), 0, source.frames)
    score.add(0, "/b_alloc", REPORT_BUFFER, len(piece.report), 1)
    score.add(0, "/cmd", piece.plugin.cmd("new"), INSTANCE,
              *piece.slot_values(SOURCE_BUFFER, REPORT_BUFFER))
    score.add(0, "/cmd", piece.plugin.cmd("analyze"), INSTANCE)
    score.add(0, "/b_alloc", FACTS_BUFFER, source.spectral_frames(piece.hop), FACT_COLUMNS[piece.name])
    score.add(0, "/cmd", piece.plugin.cmd("frames"), INSTANCE, FACTS_BUFFER)
    score.add(0, "/b_write", FACTS_BUFFER, str(facts_path), "wav", "float")
    score.add(0, "/s_new", synth.name, PLAYER_NODE, 0, 0)
    at_blocks = change_blocks(piece, blocks)
    for change, block in zip(piece.changes[1:], at_blocks):
        pairs = [item for name_value in change.controls.items() for item in name_value]
        score.add(nrt.block_time(block, sr), "/n_set", PLAYER_NODE, *pairs)
    return score, at_blocks


def _problem_lines(lines):
    """Lines by which the server or a plug-in says that something failed."""
    return [line for line in lines
            if "ERROR:" in line or line.startswith("FAILURE") or line.startswith("exception")]


def _notes(lines):
    """Warnings, each once, with how often it was printed."""
    counts = {}
    for line in lines:
        if line.startswith(("WARNING:", "Warning:")):
            counts[line] = counts.get(line, 0) + 1
    return [text if n == 1 else f"{text} (x{n})" for text, n in counts.items()]


def render_piece(piece, source, seconds, plugin_dir, workdir, timeout, failure_log):
    """Render `seconds` of `piece` from `source` with the plug-ins in `plugin_dir`.

    Raises DemoError when the server fails, prints an error, or gives back sound
    that is missing, too short, not finite or silent; the server's output then
    goes to `failure_log`.
    """
    sr = source.sample_rate
    blocks = max(2, int(round(seconds * sr / BLOCK)))
    facts_path = workdir / f"{piece.name}-frames.wav"
    score, at_blocks = build_score(piece, source, blocks, facts_path)
    channels = 1 + len(piece.report)
    try:
        result = nrt.render(score, workdir, sample_rate=sr, channels=channels,
                            end_time=nrt.block_time(blocks - 1, sr), verbosity=1,
                            timeout=timeout, name=piece.name,
                            search_path=f"{plugin_dir}:{plugins.STANDARD_PLUGIN_DIR}")
    except subprocess.TimeoutExpired:
        raise DemoError(f"{piece.name}: the render took longer than {timeout:g} s and was"
                        " stopped (--timeout sets the limit)") from None
    except FileNotFoundError as err:
        raise DemoError(f"cannot start the server ({err.filename} not found);"
                        " run scripts/setup.sh first") from None

    def fail(reason, details=()):
        failure_log.write_text(result.output)
        shown = "".join(f"\n    {line}" for line in list(details)[:10])
        raise DemoError(f"{piece.name}: {reason}{shown}\n  server output: {failure_log}")

    if result.returncode < 0:
        fail(f"scsynth was ended by signal {-result.returncode}", result.lines[-10:])
    if result.returncode != 0:
        fail(f"scsynth exited with status {result.returncode}", result.lines[-10:])
    problems = _problem_lines(result.lines)
    if problems:
        fail("the server reported errors:", problems)
    audio = result.audio
    if audio.shape[0] < blocks * BLOCK or audio.shape[1] != channels:
        fail(f"the render gave {audio.shape[0]} frames of {audio.shape[1]} channels,"
             f" not {blocks * BLOCK} of {channels}")
    audio = audio[:blocks * BLOCK]
    if not np.all(np.isfinite(audio)):
        fail("the sound or the report holds values that are not finite numbers")
    sound = np.ascontiguousarray(audio[:, 0])
    if not np.any(sound):
        fail("the plug-in played only silence")
    report = audio[BLOCK - 1::BLOCK, 1:].astype(np.float64)
    change_times = [0.0] + [b * BLOCK / sr for b in at_blocks]
    try:
        frames = soundfile.read(str(facts_path), dtype="float64", always_2d=True)[0]
    except (OSError, RuntimeError):
        fail("the model's facts were not written")
    return Rendering(piece, sr, sound, report, change_times, frames, _notes(result.lines), result.output)
