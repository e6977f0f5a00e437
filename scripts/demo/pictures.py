"""One picture per plug-in: where in the sound the piece is at each moment.

Every picture has the same frame, so the three read alike: the sound's
spectrogram on top and its waveform below it share one horizontal axis, the
position in the sound; under them the piece runs downward, time in the piece
on the vertical axis, and each plug-in draws there what it reported while
playing (the frame it played, or the loop it was in). Dashed lines across mark
the moments a parameter moved, with what moved written at the right.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402

from . import spectrum  # noqa: E402

FIGURE_SIZE = (12.0, 9.0)
DPI = 110
TOP_FREQUENCY = 10000.0  # Hz; above it speech and most instruments hold little to see


def _frame(rendering, source, title):
    """The shared layout; returns (figure, spectrogram axes, waveform axes, piece axes)."""
    piece = rendering.piece
    fig = plt.figure(figsize=FIGURE_SIZE, dpi=DPI)
    grid = fig.add_gridspec(3, 1, height_ratios=[2.0, 0.7, 4.0], hspace=0.06,
                            left=0.07, right=0.80, top=0.85, bottom=0.07)
    ax_spec = fig.add_subplot(grid[0])
    ax_wave = fig.add_subplot(grid[1], sharex=ax_spec)
    ax_path = fig.add_subplot(grid[2], sharex=ax_spec)
    _headline(fig, title)
    fig.text(0.07, 0.905, f"{piece.summary}\n{source.path.name} ({source.seconds:.1f} s,"
             f" {source.sample_rate} Hz) → {rendering.seconds:.1f} s piece", fontsize=9.5,
             va="bottom", color="0.25")

    sr = source.sample_rate
    db = spectrum.decibels(spectrum.magnitudes(source.samples))
    hop_s = spectrum.HOP / sr
    nyquist_khz = sr / 2000.0
    ax_spec.imshow(db.T, origin="lower", aspect="auto", cmap="magma", vmin=-80, vmax=0,
                   extent=[-hop_s / 2, (len(db) - 0.5) * hop_s, 0.0, nyquist_khz],
                   interpolation="nearest")
    ax_spec.set_ylim(0.0, min(nyquist_khz, TOP_FREQUENCY / 1000.0))
    ax_spec.set_ylabel("kHz")
    frames_per_second = sr / piece.hop
    top = ax_spec.secondary_xaxis("top", functions=(lambda s: s * frames_per_second,
                                                    lambda f: f / frames_per_second))
    top.set_xlabel(f"frame of the plug-in's analysis (hop {piece.hop})", fontsize=8.5)
    top.tick_params(labelsize=8)
    ax_spec.tick_params(labelbottom=False)

    _waveform(ax_wave, source)
    ax_wave.tick_params(labelbottom=False)
    ax_wave.set_xlim(0.0, source.seconds)

    ax_path.set_ylim(rendering.seconds, 0.0)
    ax_path.set_ylabel("time in the piece (s)")
    ax_path.set_xlabel("position in the sound (s)")
    ax_path.grid(True, color="0.9", linewidth=0.6)
    ax_path.set_axisbelow(True)
    for time, change in zip(rendering.change_times, piece.changes):
        ax_path.axhline(time, color="0.45", linestyle="--", linewidth=0.8)
        ax_path.annotate(change.label, xy=(1.01, time), xycoords=("axes fraction", "data"),
                         va="center", fontsize=9, annotation_clip=False)
    return fig, ax_spec, ax_wave, ax_path


def _headline(fig, text):
    fig.suptitle(text, x=0.07, y=0.975, ha="left", fontsize=14, fontweight="bold")


def _waveform(ax, source, columns=2000):
    """The sound's outline: the range of the samples in each of about `columns` slices."""
    x = source.samples
    per = max(1, len(x) // columns)
    usable = (len(x) // per) * per
    if usable == 0:
        return
    slices = x[:usable].reshape(-1, per)
    t = (np.arange(len(slices)) + 0.5) * per / source.sample_rate
    ax.fill_between(t, slices.min(axis=1), slices.max(axis=1), color="0.35", linewidth=0)
    peak = float(np.max(np.abs(x))) or 1.0
    ax.set_ylim(-peak * 1.05, peak * 1.05)
    ax.set_yticks([])


def _played_points(rendering, frame_column=0):
    """(piece times, frames, row indices) at the blocks where the played frame changed."""
    frames = np.rint(rendering.report[:, frame_column]).astype(np.int64)
    rows = np.flatnonzero(np.r_[True, frames[1:] != frames[:-1]])
    return rendering.block_times[rows], frames[rows], rows


def _requested_starts(ax, rendering, source):
    piece = rendering.piece
    frames = source.spectral_frames(piece.hop)
    times = dict(zip([c.at for c in piece.changes], rendering.change_times))
    xs, ys = [], []
    for at, start in piece.controls_over_time("start"):
        xs.append(piece.position_frames(start, frames) * piece.hop / source.sample_rate)
        ys.append(times[at])
    ax.scatter(xs, ys, marker="v", s=90, color="white", edgecolor="black", zorder=5,
               clip_on=False, label="requested start")


def _segments(x, y):
    return np.stack([np.column_stack([x[:-1], y[:-1]]), np.column_stack([x[1:], y[1:]])], axis=1)


def draw_play(rendering, source, path):
    """Runs of consecutive frames as solid strokes, jumps between them dotted."""
    fig, _, _, ax = _frame(rendering, source, rendering.piece.name)
    times, frames, _ = _played_points(rendering)
    x = frames * rendering.piece.hop / source.sample_rate
    if len(x) > 1:
        segments = _segments(x, times)
        onward = np.diff(frames) == 1
        ax.add_collection(LineCollection(segments[onward], colors="tab:blue", linewidths=2.2,
                                         label="played onward"))
        ax.add_collection(LineCollection(segments[~onward], colors="tab:red", linewidths=0.8,
                                         linestyles=":", label="jump"))
    ax.scatter(x, times, s=4, color="tab:blue", zorder=3)
    jumps = int(np.count_nonzero(np.diff(frames) != 1))
    _requested_starts(ax, rendering, source)
    ax.legend(loc="lower left", bbox_to_anchor=(1.0, 0.0), fontsize=8, framealpha=0.9)
    _headline(fig, f"{rendering.piece.name}: {len(frames)} frames played, {jumps} jumps")
    fig.savefig(path)
    plt.close(fig)


def draw_grain(rendering, source, path):
    """The walk as dots coloured by cluster; under the waveform every frame of the
    sound carries its cluster's colour (the model's own labels), barred frames grey."""
    fig, _, ax_wave, ax = _frame(rendering, source, rendering.piece.name)
    times, frames, rows = _played_points(rendering)
    labels = np.rint(rendering.report[rows, 1]).astype(np.int64)
    clusters = np.rint(rendering.frames[:, 0]).astype(np.int64)
    barred = rendering.frames[:, 1] > 0
    hop_s = rendering.piece.hop / source.sample_rate
    x = frames * hop_s
    count = max(int(clusters.max(initial=0)) + 1, 1)
    colours = plt.get_cmap("tab10" if count <= 10 else "tab20")
    if len(x) > 1:
        ax.add_collection(LineCollection(_segments(x, times), colors="0.7", linewidths=0.4,
                                         alpha=0.5))
    ax.scatter(x, times, s=10, c=colours(labels % colours.N), zorder=3, linewidths=0)

    total = len(clusters)
    strip = colours(clusters % colours.N).reshape(1, total, 4)
    strip[0, barred] = (0.6, 0.6, 0.6, 1.0)
    strip[..., 3] = 0.55
    low, high = ax_wave.get_ylim()
    ax_wave.imshow(strip, aspect="auto", extent=[-hop_s / 2, (total - 0.5) * hop_s, low, high],
                   interpolation="nearest", zorder=0)
    ax_wave.set_ylim(low, high)

    _requested_starts(ax, rendering, source)
    for label in np.unique(labels):
        ax.scatter([], [], s=25, color=colours(label % colours.N), label=f"cluster {label}")
    ax.legend(loc="lower left", bbox_to_anchor=(1.0, 0.0), fontsize=8, framealpha=0.9)
    _headline(fig, f"{rendering.piece.name}: {len(np.unique(frames))} of {total} frames visited,"
                   f" {len(np.unique(clusters))} clusters, {int(barred.sum())} frames barred")
    fig.savefig(path)
    plt.close(fig)


def _vertical_steps(times, values, end):
    """x, y of a curve that holds values[i] from times[i] down to times[i + 1]."""
    ys = np.repeat(np.r_[times, end], 2)[1:-1]
    xs = np.repeat(values, 2)
    return xs, ys


def draw_loop(rendering, source, path):
    """The loop in use as a band over the piece, one colour per loop, the requested
    points as black lines; each loop's ends are marked on the sound in its colour."""
    piece = rendering.piece
    fig, ax_spec, ax_wave, ax = _frame(rendering, source, piece.name)
    hop_s = piece.hop / source.sample_rate
    report = np.rint(rendering.report).astype(np.int64)
    times = rendering.block_times
    loops = []
    for pair in map(tuple, report[:, :2]):
        if pair not in loops:
            loops.append(pair)
    colours = plt.get_cmap("tab10")
    for number, (start, end) in enumerate(loops, 1):
        colour = colours((number - 1) % colours.N)
        held = (report[:, 0] == start) & (report[:, 1] == end)
        ax.fill_betweenx(times, start * hop_s, end * hop_s, where=held, step="post",
                         color=colour, alpha=0.35, linewidth=0)
        first = times[np.argmax(held)]
        ax.annotate(f"{number}: frames {start}-{end}", xy=(start * hop_s, first),
                    xytext=(3, -3), textcoords="offset points", va="top", fontsize=8.5,
                    color=colour, fontweight="bold")
        for axis in (ax_spec, ax_wave):
            axis.axvline(start * hop_s, color=colour, linewidth=1.2)
            axis.axvline(end * hop_s, color=colour, linewidth=1.2, linestyle="--")
        ax_wave.annotate(str(number), xy=(start * hop_s, 0.95), xycoords=("data", "axes fraction"),
                         va="top", ha="left", fontsize=8, color=colour, fontweight="bold",
                         xytext=(2, 0), textcoords="offset points")

    frames = source.spectral_frames(piece.hop)
    change_times = np.array(rendering.change_times)
    for slot, style in (("start", "--"), ("end", "-.")):
        values = [piece.position_frames(v, frames) * hop_s for _, v in piece.controls_over_time(slot)]
        xs, ys = _vertical_steps(change_times, np.array(values), rendering.seconds)
        ax.plot(xs, ys, color="black", linestyle=style, linewidth=1.0, label=f"requested {slot}")
    ax.fill_between([], [], color="0.6", alpha=0.35, label="loop in use")
    ax.legend(loc="lower left", bbox_to_anchor=(1.0, 0.0), fontsize=8, framealpha=0.9)

    period, candidates = int(report[-1, 2]), int(report[-1, 3])
    _headline(fig, f"{piece.name}: period {period} frames ({period * hop_s:.2f} s),"
                   f" {candidates} candidate loops, {len(loops)} loops played")
    fig.savefig(path)
    plt.close(fig)


DRAW = {"VeltraGraphGrain": draw_grain, "VeltraGraphLoop": draw_loop, "VeltraGraphPlay": draw_play}


def draw(rendering, source, path):
    DRAW[rendering.piece.name](rendering, source, path)
