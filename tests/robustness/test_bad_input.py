"""What a controlling program can send wrongly, in a real-time server over UDP.

Every command without arguments, arguments of the wrong type, IDs that are not
32-bit integers, buffer numbers out of range, absurd FFT settings, band counts
below zero and far above any use, sources of 0, 1 and 100 samples, a source
freed under its instance, report buffers of every size, and absurd control
values under a playing unit. After each case the server still answers
/status, and whatever goes wrong is reported as one clear line of the plug-in:
an analysis either replies or prints its error, never both and never neither,
a command with an ID that names no instance is refused and touches none, and
every line the plug-ins print is one of the forms they are known to print.
"""
import collections
import itertools
import re
import struct
import time

import numpy as np
import pytest

from veltra_harness import graphs, nrt, synthdef
from veltra_harness.osc import Typed
from veltra_harness.plugins import ALL

IDS = [p.name for p in ALL]
SR = 44100
NUM_BUFFERS = 1024  # scsynth's default number of global buffers
LARGEST_ID = 2**31 - 1
SENTINEL = -5.0
_ids = itertools.count(500)
_buffers = itertools.count(10)  # buffer numbers of this module's own
_nodes = itertools.count(3000)


def known_forms(plugin):
    """The lines a plug-in prints, as patterns."""
    name = re.escape(plugin.name)
    return [re.compile(p) for p in (
        rf"^WARNING: {name} - .*$",  # a corrected hop alone warns with an empty text
        rf"^ERROR: {name} - \S.*$",
        rf"^ERROR: {name} no instance with ID -?\d+$",
        rf"^ERROR: {name} ID -?\d+ already in use$",
        rf"^WARNING: {name} received fewer parameters than expected$",
        rf"^ERROR: {name} wrong number of arguments\.\S.*$",
        r"^ERROR: bufnum -?\d+ is invalid for global buffers$",
        r"^Warning: empty cluster$",
    )]


def ours(line):
    return any(p.name in line for p in ALL) or "bufnum" in line or "empty cluster" in line


class Session:
    """One plug-in on the module's server, with helpers that check every outcome."""

    def __init__(self, server, plugin, workdir):
        self.server = server
        self.plugin = plugin
        self.workdir = workdir
        self.forms = [f for p in ALL for f in known_forms(p)]
        self._player_loaded = False

    # --- buffers ------------------------------------------------------------
    def buffer(self, frames, channels=1, fill=SENTINEL):
        """A buffer of `frames` x `channels` filled with `fill`; of 0 frames, one
        never allocated (the server refuses to allocate an empty one)."""
        number = next(_buffers)
        if frames * channels == 0:
            return number
        self.server.request("/b_alloc", number, frames, channels, reply="/done")
        self.server.send("/b_fill", number, 0, frames * channels, float(fill))
        self.server.sync()
        return number

    def source(self, samples, channels=1):
        number = next(_buffers)
        data = np.asarray(samples, dtype=np.float32)
        if channels > 1:
            data = np.stack([data] * channels, axis=1)
        path = nrt.write_sound(self.workdir / f"source{number}.wav", data, SR)
        self.server.request("/b_allocRead", number, str(path), reply="/done")
        return number

    def read(self, number, count):
        reply = self.server.request("/b_getn", number, 0, count, reply="/b_setn")
        return np.array(reply.args[3:], dtype=np.float32)

    # --- commands -----------------------------------------------------------
    def command(self, suffix, *args):
        """Sends /cmd <Name>/<suffix> args; returns (lines, replies) it caused."""
        mark = self.server.settled_mark()
        self.server.send("/cmd", self.plugin.cmd(suffix), *args)
        lines = self.server.settle(mark)
        prefix = f"/{self.plugin.name}/"
        # (a datagram the harness cannot decode, such as the server's echo of a
        # junk completion message, is kept as None)
        replies = [m for m in self.server.replies(mark) if m is not None and (
            m.path.startswith(prefix) or (m.path == "/fail" and str(m.args[0]).startswith(prefix[1:])))]
        self.check_lines(lines)
        return lines, replies

    def check_lines(self, lines):
        for line in lines:
            if ours(line):
                assert any(f.match(line) for f in self.forms), f"unclear line: {line!r}"

    def create(self, ident, *args):
        lines, replies = self.command("new", ident, *args)
        created = [r for r in replies if r.path == f"/{self.plugin.name}/new"]
        assert len(created) == 1, (lines, replies)
        return created[0].args, lines

    def analyse(self, ident):
        """'reply', or the error line of a failure, which answers "/fail" with the
        line's message: exactly one answer."""
        name = self.plugin.name
        lines, replies = self.command("analyze", ident)
        errors = [line for line in lines
                  if line.startswith(f"ERROR: {name} - ") or line == f"ERROR: {name} no instance with ID {ident}"]
        answered = [r for r in replies if r.path == f"/{name}/analyze"]
        failed = [r for r in replies if r.path == "/fail"]
        assert len(answered) + len(failed) == 1 and len(errors) == len(failed), f"lines {lines}, replies {replies}"
        if answered:
            assert answered[0].args == (ident,)
            return "reply"
        message = errors[0].split(" - ", 1)[1] if " - " in errors[0] else f"no instance with ID {ident}"
        assert failed[0].args == (f"{name}/analyze", message, ident)
        return errors[0]

    def free(self, ident):
        lines, replies = self.command("free", ident)
        assert [r.args for r in replies] == [(1, ident)], (lines, replies)

    # --- playing ------------------------------------------------------------
    def play(self, ident, seconds=0.05, **controls):
        """Plays the instance in a synth for a while; returns the node ID (still playing)."""
        if not self._player_loaded:
            g = graphs.query_player(self.plugin, f"robust-{self.plugin.name}")
            self.server.request("/d_recv", synthdef.encode_file([g]), reply="/done")
            self._player_loaded = True
        node = next(_nodes)
        pairs = []
        for key, value in controls.items():
            pairs += [key, float(value)]
        self.server.send("/s_new", f"robust-{self.plugin.name}", node, 0, 0, "id", float(ident), *pairs)
        self.server.sync()
        wait(seconds)
        return node

    def stop(self, node):
        self.server.send("/n_free", node)
        self.server.sync()

    def alive(self):
        assert self.server.child.running(), "the server ended"
        status = self.server.request("/status", reply="/status.reply", timeout=5.0)
        assert status.args[0] == 1
        self.check_lines(self.server.lines())


def wait(seconds):
    import time
    time.sleep(seconds)


@pytest.fixture
def session(rt_server, plugin, tmp_path):
    s = Session(rt_server, plugin, tmp_path)
    yield s
    rt_server.send("/g_freeAll", 0)
    rt_server.send("/cmd", plugin.cmd("flush"))
    rt_server.sync()
    s.alive()


def tone(length, frequency=440.0):
    t = np.arange(length) / SR
    return 0.5 * np.sin(2 * np.pi * frequency * t) + 0.25 * np.sin(2 * np.pi * 3.1 * frequency * t)


def slots(plugin, **overrides):
    """The plug-in's argument slots with small spectral settings: window 256, hop 64."""
    values = {"window": 256, "hop": 64, "fft": -1}
    values.update(overrides)
    return plugin.args(**values)


# --------------------------------------------------------------------------------

ID_COMMANDS = ("new", "setParams", "free", "analyze", "analyzeInBg")


def refusal(plugin, suffix, fault):
    return (f"ERROR: {plugin.name} - {plugin.name}/{suffix} refused: its ID argument {fault}; "
            "an instance ID is a 32-bit integer")


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_every_command_without_arguments(session, plugin):
    for suffix in ID_COMMANDS:  # no ID names no instance, not instance 0
        assert session.command(suffix) == ([refusal(plugin, suffix, "is missing")], [])
    n = len(plugin.parameters)
    lines, replies = session.command("new", 0)
    assert [r.args for r in replies] == [(1, 0)]
    assert lines.count(f"WARNING: {plugin.name} received fewer parameters than expected") == n
    lines, replies = session.command("setParams", 0)
    assert replies == [] and len(lines) == n  # defaults again, one warning per parameter
    assert session.analyse(0) == f"ERROR: {plugin.name} - Source Buffer Supplied But Invalid"
    lines, replies = session.command("free", 0)
    assert [r.args for r in replies] == [(1, 0)]
    # unknown ID: the not-found line, and the failure
    assert session.analyse(0) == f"ERROR: {plugin.name} no instance with ID 0"
    lines, replies = session.command("setParams", 0)
    assert lines == [f"ERROR: {plugin.name} no instance with ID 0"] and replies == []
    assert session.command("flush") == ([], [])  # flush never answers
    mark = session.server.settled_mark()
    session.server.send("/cmd", f"/{plugin.name}/version", "junk", 1.5, b"\x00")
    assert any(line.startswith("Norvane Toolkit: version ") for line in session.server.settle(mark))
    session.alive()


JUNK = [
    ("string", "x"),
    ("blob", b"\x01\x02\x03"),
    ("double", Typed("d", 1e300)),
    ("nan", float("nan")),
    ("infinity", float("inf")),
    ("int minimum", -2**31),
    ("int maximum", 2**31 - 1),
]


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
@pytest.mark.parametrize("kind,value", JUNK, ids=[j[0] for j in JUNK])
def test_arguments_of_the_wrong_type_are_read_and_corrected_never_refused(session, plugin, kind, value):
    ident = next(_ids)
    created, lines = session.create(ident, *[value] * plugin.slots, *[value] * 5)  # five extra ones
    assert created == (1, ident)
    # a value that is not a number says so, once per command, naming the first
    first = plugin.parameters[0]
    not_numbers = [line for line in lines if "not an int32 or a float" in line]
    if kind in ("string", "blob"):
        assert not_numbers == [f"WARNING: {plugin.name} - {first} value is a {kind}, not an int32 or a float: "
                               f"read as no buffer; {plugin.slots - 1} more values are not numbers either"]
    else:
        assert not_numbers == []
    outcome = session.analyse(ident)
    assert outcome == "reply" or outcome.startswith(f"ERROR: {plugin.name} - ")
    lines, _ = session.command("setParams", ident, *[value] * plugin.slots)
    assert len([line for line in lines if "not an int32 or a float" in line]) == len(not_numbers)
    session.play(ident, **{"source": -1})
    # an ID of the wrong type names no instance
    lines, replies = session.command("analyze", "seven")
    assert lines == [refusal(plugin, "analyze", "is a string")] and replies == []
    session.free(ident)
    session.alive()


def wide_id_command(command, value):
    """/cmd <command> <value as a 64-bit integer, tag 'h'>, which the harness's
    encoder does not offer."""
    def padded(text):
        return text + b"\x00" * (4 - len(text) % 4)
    return padded(b"/cmd") + padded(b",sh") + padded(command.encode()) + struct.pack(">q", value)


class Wide(int):
    """An ID sent as a 64-bit integer."""


BAD_IDS = [
    ("missing", None, "is missing"),
    ("the string 0", "0", "is a string"),
    ("a blob", b"\x00\x00\x00\x00", "is a blob"),
    ("a 64-bit 0", Wide(0), "is a 64-bit integer (0)"),
    ("a 64-bit 2^31 - 1", Wide(LARGEST_ID), f"is a 64-bit integer ({LARGEST_ID})"),
    ("a 64-bit 2^40", Wide(2**40), f"is a 64-bit integer ({2**40})"),
    ("NaN", float("nan"), "is NaN"),
    ("infinity", float("inf"), "is inf"),
    ("minus infinity, double", Typed("d", float("-inf")), "is -inf"),
    ("0.5", 0.5, "0.5 is not a whole number"),
    ("-0.5", -0.5, "-0.5 is not a whole number"),
    ("2^31 - 0.5, double", Typed("d", LARGEST_ID + 0.5), f"{LARGEST_ID}.5 is not a whole number"),
    ("2^31", 2.0**31, f"{2**31} is beyond the 32-bit range"),
    ("2^40, double", Typed("d", 2.0**40), f"{2**40} is beyond the 32-bit range"),
]


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_ids_that_are_not_32_bit_integers_touch_no_instance(session, plugin):
    """Instances 0 and 2^31 - 1, where a string, NaN or an infinity used to land,
    live through every ID-taking command with every bad ID: each is refused
    with its line, none replies, and both instances keep their source and
    still answer. A unit's ID control that is not finite, or beyond the 32-bit
    range, plays neither."""
    source = session.source(tone(4410))
    frames = REPORT_FRAMES[plugin.name]
    report = session.buffer(frames)
    args = slots(plugin, source=source, outputBuffer=report)
    for ident in (0, LARGEST_ID):
        assert session.create(ident, *args)[0] == (1, ident)
        assert session.analyse(ident) == "reply"

    mark = session.server.settled_mark()
    expected = []
    for suffix in ID_COMMANDS:
        # what new and setParams would do to an instance they reached: no source
        rest = slots(plugin, source=-1) if suffix in ("new", "setParams") else []
        for _, value, fault in BAD_IDS:
            name = plugin.cmd(suffix)
            if value is None:
                session.server.send("/cmd", name)
            elif isinstance(value, Wide):
                session.server.send_raw(wide_id_command(name, value))
            else:
                session.server.send("/cmd", name, value, *rest)
            expected.append(refusal(plugin, suffix, fault))
    lines = session.server.settle(mark)
    session.check_lines(lines)
    replies = [m for m in session.server.replies(mark) if m is None or m.path.startswith(f"/{plugin.name}/")]
    assert replies == []
    assert collections.Counter(line for line in lines if ours(line)) == collections.Counter(expected)
    for ident in (0, LARGEST_ID):
        assert session.analyse(ident) == "reply"  # there, and with its source

    controls = dict(zip(plugin.slot_names, args))
    for value in (float("nan"), float("inf"), float("-inf"), 2.0**31, -1e30, float(LARGEST_ID)):
        # (2^31 - 1 is no float32: as a control it rounds to 2^31, beyond the range)
        session.stop(session.play(value, **controls))
    assert np.all(session.read(report, frames) == SENTINEL), "a unit played an instance its ID did not name"
    session.stop(session.play(0, **controls))
    assert np.all(session.read(report, frames) != SENTINEL), "instance 0 plays and reports"
    for ident in (0, LARGEST_ID):
        session.free(ident)
    session.alive()


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
@pytest.mark.parametrize("number", [NUM_BUFFERS, NUM_BUFFERS + 1, 2**31 - 1, -1, -2**31])
def test_buffer_numbers_out_of_range(session, plugin, number):
    ident = next(_ids)
    created, lines = session.create(ident, *plugin.args(source=number, outputBuffer=number))
    assert created == (1, ident)
    invalid = f"ERROR: bufnum {number} is invalid for global buffers"
    assert lines.count(invalid) == (2 if number >= NUM_BUFFERS else 0)
    assert session.analyse(ident) == f"ERROR: {plugin.name} - Source Buffer Supplied But Invalid"
    lines, _ = session.command("setParams", ident, *plugin.args(source=number, outputBuffer=number))
    assert lines.count(invalid) == (2 if number >= NUM_BUFFERS else 0)
    # a unit binds what lies beyond the global buffers to the synth's local ones: none here
    session.play(ident, source=float(number), outputBuffer=float(number))
    session.free(ident)
    session.alive()


TWO_31 = 2147483648.0  # sent as a float: read saturated to 2^31 - 1
TWO_40 = 1099511627776.0
FFT_CASES = [
    {"window": TWO_31},
    {"window": TWO_31, "maxFFTSize": TWO_40},
    {"fft": 3},
    {"hop": -7},
    {"maxFFTSize": TWO_40},
    {"window": 3, "hop": -7, "fft": 3},
    {"window": 0},
    {"window": -5, "fft": -TWO_31},
    {"hop": TWO_31},
    {"fft": TWO_31},
    {"window": TWO_31, "hop": -7, "fft": 3, "maxFFTSize": TWO_40},
    {"maxFFTSize": -TWO_40},
]


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
@pytest.mark.parametrize("overrides", FFT_CASES, ids=[str(c) for c in FFT_CASES])
def test_absurd_fft_settings(session, plugin, overrides):
    source = session.source(tone(441))
    ident = next(_ids)
    args = slots(plugin, source=source, **overrides)
    created, _ = session.create(ident, *args)
    assert created == (1, ident)
    outcome = session.analyse(ident)
    assert outcome == "reply" or outcome.startswith(f"ERROR: {plugin.name} - ")
    controls = dict(zip(plugin.slot_names, args))
    node = session.play(ident, **controls)
    assert session.analyse(ident) in ("reply", outcome)  # again, with the unit's values
    session.stop(node)
    session.free(ident)
    session.alive()


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
@pytest.mark.parametrize("bands", [-1, -2**31, 0, 1, 100000, 2**31 - 1])
def test_band_counts_below_zero_and_far_above_any_use(session, plugin, bands):
    source = session.source(tone(441))
    ident = next(_ids)
    unclustered = {"nClusters": 1} if plugin.name == "VeltraGraphGrain" else {}  # 4 frames are too few to cluster
    session.create(ident, *slots(plugin, source=source, numBands=bands, hop=128, **unclustered))
    mark = session.server.settled_mark()
    outcome = session.analyse(ident)
    if bands < 0 or (bands == 0 and plugin.name == "VeltraGraphLoop"):
        assert outcome.startswith(f"ERROR: {plugin.name} - numBands is {bands}")
    elif bands > 129:  # window 256: bands beyond its 129 bins are constrained to them
        assert outcome == "reply"
        assert (f"WARNING: {plugin.name} - numBands value ({bands}) above the bin count of FFT size 256 (129)"
                in session.server.lines(mark))
    else:
        assert outcome == "reply" or outcome.startswith(f"ERROR: {plugin.name} - ")
    session.play(ident, source=source, numBands=bands, window=256, hop=128)
    session.free(ident)
    session.alive()


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_a_million_bands_on_a_tiny_source_holds_no_reply(session, plugin):
    """The band count is constrained before any filterbank is made: the analysis
    of a 100-sample source answers at once, and so does the server."""
    source = session.source(tone(100))
    ident = next(_ids)
    session.create(ident, *plugin.args(source=source, numBands=1_000_000))  # window 2048 or 1024
    for _ in range(3):  # several in a row once made the holds add up
        session.server.send("/cmd", plugin.cmd("analyze"), ident)
    start = time.monotonic()
    session.server.request("/status", reply="/status.reply", timeout=5.0)
    status_after = time.monotonic() - start
    session.server.sync(timeout=10.0)
    analysed = time.monotonic() - start
    assert status_after < 0.5 and analysed < 1.0, (status_after, analysed)
    session.free(ident)
    session.alive()


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
@pytest.mark.parametrize("length,channels", [(0, 1), (1, 1), (100, 1), (100, 2)])
def test_tiny_sources(session, plugin, length, channels):
    source = session.source(tone(length), channels) if length else session.buffer(0)
    ident = next(_ids)
    session.create(ident, *slots(plugin, source=source))
    outcome = session.analyse(ident)
    if length == 0:
        assert outcome in (f"ERROR: {plugin.name} - Empty source buffer",
                           f"ERROR: {plugin.name} - Source Buffer Supplied But Invalid")
    else:
        assert outcome == "reply" or outcome.startswith(f"ERROR: {plugin.name} - ")
    node = session.play(ident, **dict(zip(plugin.slot_names, slots(plugin, source=source))))
    session.stop(node)
    session.free(ident)
    session.alive()


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_a_source_freed_or_resized_under_its_instance(session, plugin):
    source = session.source(tone(4410))
    report = session.buffer({"VeltraGraphLoop": 4}.get(plugin.name, 2))
    ident = next(_ids)
    args = slots(plugin, source=source, outputBuffer=report)
    session.create(ident, *args)
    assert session.analyse(ident) == "reply"
    controls = dict(zip(plugin.slot_names, args))
    session.play(ident, **controls)
    session.server.request("/b_free", source, reply="/done")
    assert session.analyse(ident) in (f"ERROR: {plugin.name} - Empty source buffer",
                                      f"ERROR: {plugin.name} - Source Buffer Supplied But Invalid")
    session.server.request("/b_free", report, reply="/done")  # the report buffer too, while playing
    wait(0.05)
    session.server.request("/b_alloc", source, 3, 1, reply="/done")  # back, but 3 samples long
    outcome = session.analyse(ident)
    assert outcome == "reply" or outcome.startswith(f"ERROR: {plugin.name} - ")
    wait(0.05)
    session.free(ident)
    session.alive()


REPORT_FRAMES = {"VeltraGraphGrain": 2, "VeltraGraphLoop": 4, "VeltraGraphPlay": 2}


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_report_buffers_of_every_size(session, plugin):
    source = session.source(tone(4410))
    for frames, channels in [(0, 1), (1, 1), (2, 1), (3, 1), (4, 1), (5, 1), (2, 2), (4, 2)]:
        report = session.buffer(frames, channels)
        ident = next(_ids)
        args = slots(plugin, source=source, outputBuffer=report)
        session.create(ident, *args)
        assert session.analyse(ident) == "reply"
        node = session.play(ident, seconds=0.1, **dict(zip(plugin.slot_names, args)))
        session.stop(node)
        values = session.read(report, frames * channels) if frames else np.array([])
        if frames == REPORT_FRAMES[plugin.name]:
            first_channel = values[::channels]
            assert np.all(first_channel != SENTINEL), f"{frames} x {channels}: {values}"
            assert np.all(values[1::channels] == SENTINEL) if channels > 1 else True
        else:
            assert np.all(values == SENTINEL), f"{frames} x {channels} written: {values}"
        session.free(ident)
    session.alive()


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_absurd_control_values_under_a_playing_unit(session, plugin):
    source = session.source(tone(4410))
    ident = next(_ids)
    args = slots(plugin, source=source)
    session.create(ident, *args)
    assert session.analyse(ident) == "reply"
    node = session.play(ident, **dict(zip(plugin.slot_names, args)))
    for name in plugin.slot_names:
        for value in (float("nan"), float("inf"), float("-inf"), -1e30, TWO_31, 0.0):
            session.server.send("/n_set", node, name, value)
        wait(0.01)
        session.server.send("/n_set", node, name, float(dict(zip(plugin.slot_names, args))[name]))
    session.server.sync()
    wait(0.05)
    # the ID input too: NaN, infinity and -1e30 name no instance
    for value in (float("nan"), float("inf"), -1e30, float(ident)):
        session.server.send("/n_set", node, "id", value)
        wait(0.02)
    outcome = session.analyse(ident)  # with whatever the unit last wrote into the parameters
    assert outcome == "reply" or outcome.startswith(f"ERROR: {plugin.name} - ")
    session.stop(node)
    session.free(ident)
    session.alive()
