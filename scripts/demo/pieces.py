"""What each plug-in plays in the demo: fixed settings, and the points at which
one of its playback parameters moves so that the piece changes audibly.

Times are fractions of the piece, so one score serves any length. Values go to
the query unit's controls by the harness's slot names ("start", "phase", ...,
and "window", "hop", "fft" for the FFT settings); the first change, at 0, gives
the values the instance is created with.
"""
from dataclasses import dataclass

from .harness import plugins


@dataclass(frozen=True)
class Change:
    at: float  # fraction of the piece, 0 <= at < 1
    controls: dict  # slot name -> value set at that moment
    label: str  # what a listener should notice, as the picture writes it


@dataclass(frozen=True)
class Piece:
    plugin: plugins.Plugin
    summary: str  # one line under the picture's title
    settings: dict  # slot name -> value kept through the whole piece
    changes: tuple  # of Change, in time order, the first at 0
    report: tuple  # one name per frame of the plug-in's outputBuffer
    start_scale_is_last_frame: bool  # `start` 1 names frame T-1 (else T)

    @property
    def name(self):
        return self.plugin.name

    def slot_values(self, source_buffer, report_buffer):
        """The plug-in's argument slots at the start of the piece, in declared order."""
        return self.plugin.args(source=source_buffer, outputBuffer=report_buffer,
                                **self.settings, **self.changes[0].controls)

    def value(self, slot):
        """The value a slot has at the start of the piece."""
        return self.plugin.args(**self.settings, **self.changes[0].controls)[
            self.plugin.slot_names.index(slot)]

    @property
    def hop(self):
        """The analysis hop in samples, as the plug-in derives it from the FFT settings."""
        window, hop = self.value("window"), self.value("hop")
        return hop if hop > 0 else window // 2

    def position_frames(self, fraction, frames):
        """The frame a position parameter (`start`, `end`) names, for a model of `frames` frames."""
        scale = frames - 1 if self.start_scale_is_last_frame else frames
        return fraction * scale

    def controls_over_time(self, slot):
        """[(fraction of the piece, value)] for every change of `slot`, the first at 0."""
        out = [(0.0, self.value(slot))]
        for change in self.changes[1:]:
            if slot in change.controls:
                out.append((change.at, change.controls[slot]))
        return out


PLAY = Piece(
    plugins.PLAY,
    "plays on from a start point; after 20 frames it may jump to a frame that sounds alike,"
    " more than 20 frames away",
    {"threshold": 0.4, "minDur": 20, "minDist": 20, "forget": 100},
    (Change(0.0, {"start": 0.0}, "start 0"),
     Change(0.25, {"start": 0.55}, "start 0.55"),
     Change(0.5, {"start": 0.2}, "start 0.2"),
     Change(0.75, {"start": 0.8}, "start 0.8")),
    ("frame", "unused"),
    True,
)

GRAIN = Piece(
    plugins.GRAIN,
    "a random walk over frames that sound alike, inside 5 clusters;"
    " RTPGHI phases first, the source's own phases from half-way",
    {"threshold": 0.3, "nClusters": 5, "forgetfulness": 100, "randomness": 0.2},
    (Change(0.0, {"start": 0.0, "phase": 1}, "start 0, RTPGHI phases"),
     Change(0.25, {"start": 0.5}, "start 0.5"),
     Change(0.5, {"phase": 0}, "original phases"),
     Change(0.75, {"start": 0.25}, "start 0.25")),
    ("frame", "cluster"),
    True,
)

LOOP = Piece(
    plugins.LOOP,
    "loops between the pair of alike frames nearest to the requested start and end",
    {"threshold": 0.3, "quantize": 0},
    (Change(0.0, {"start": 0.0, "end": 1.0}, "whole sound"),
     Change(0.2, {"start": 0.1, "end": 0.35}, "start 0.1, end 0.35"),
     Change(0.4, {"start": 0.45, "end": 0.6}, "start 0.45, end 0.6"),
     Change(0.6, {"start": 0.2, "end": 0.8}, "start 0.2, end 0.8"),
     Change(0.8, {"start": 0.62, "end": 0.7}, "start 0.62, end 0.7")),
    ("loop start", "loop end", "period", "candidates"),
    False,
)

ALL = (GRAIN, LOOP, PLAY)
BY_NAME = {piece.name: piece for piece in ALL}
