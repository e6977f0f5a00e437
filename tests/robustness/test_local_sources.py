"""Synth-local source buffers, in a real-time server.

A synth records into a LocalBuf that its query unit binds as the source.
The buffer lives in the synth's memory, which the server frees when the synth
ends and gives to the next synth. An analysis of such a source gets a copy
made by the unit while the synth runs, or, once the synth has ended, the
error "Source Buffer Supplied But Invalid": never a read of the memory the
synth left. Each case: the synth freed, its memory taken by synths of 256
controls set to 440; freed during `analyze` and during `analyzeInBg` (while
the source is copied, and while the copy is analysed); freed by /g_freeAll;
its node ID reused. Then random sequences of these
(VELTRA_LOCAL_SOURCE_REPEATS of them, 10 by default, from the seed
VELTRA_LOCAL_SOURCE_SEED).
"""
import itertools
import os
import random
import time

import pytest

from veltra_harness import synthdef
from veltra_harness.plugins import ALL

IDS = [p.name for p in ALL]
FRAMES = 44100  # one second of source
BIG_FRAMES = 8 * 44100  # long enough for a free to arrive while it is copied
FILLER_CONTROLS = 256
GROUP = 50
INVALID = "Source Buffer Supplied But Invalid"
REPEATS = int(os.environ.get("VELTRA_LOCAL_SOURCE_REPEATS", "10"))
_ids = itertools.count(1500)
_nodes = itertools.count(6000)


def local_source_def(plugin, frames):
    """Records a tone into a LocalBuf and plays `plugin` with it as the source."""
    slots = [(n, v) for n, v in zip(plugin.slot_names, plugin.defaults) if n != "source"]
    g = synthdef.SynthDef(f"local-{plugin.name}-{frames}", controls={"id": 0, **dict(slots)})
    most = g.ir("MaxLocalBufs", 1)
    buf = g.ir("LocalBuf", 1, frames, most)
    tone = g.ar("SinOsc", 440, 0)
    g.ar("RecordBuf", buf, 0, 1, 0, 1, 1, 1, 0, tone)
    inputs = [buf if n == "source" else g[n] for n in plugin.slot_names]
    g.ar("Out", 0, g.ar(plugin.query, 1, g["id"], *inputs), outputs=0)
    return g


def filler_def():
    """Takes graph memory and fills it with ordinary control values."""
    names = {f"c{i}": 440.0 for i in range(FILLER_CONTROLS)}
    g = synthdef.SynthDef("local-filler", controls=names)
    g.kr("Out", 100, *[g[n] for n in list(names)[:8]], outputs=0)
    return g


@pytest.fixture(scope="module")
def server(rt_server):
    defs = [filler_def()] + [local_source_def(p, f) for p in ALL for f in (FRAMES, BIG_FRAMES)]
    rt_server.load_synthdefs(defs)
    rt_server.send("/g_new", GROUP, 0, 0)
    rt_server.sync()
    return rt_server


class Case:
    def __init__(self, server, plugin):
        self.server = server
        self.plugin = plugin
        self.ident = next(_ids)
        created = self.server.request("/cmd", plugin.cmd("new"), self.ident, *plugin.defaults,
                                      reply=f"/{plugin.name}/new")
        assert created.args == (1, self.ident)

    def play(self, frames=FRAMES, node=None, seconds=0.05):
        node = next(_nodes) if node is None else node
        self.server.send("/s_new", f"local-{self.plugin.name}-{frames}", node, 0, GROUP, "id", float(self.ident))
        self.server.sync()
        time.sleep(seconds)
        return node

    def fill(self, count=8):
        """Synths of 256 controls at 440 that take the memory just freed."""
        for _ in range(count):
            self.server.send("/s_new", "local-filler", next(_nodes), 0, GROUP)
        self.server.sync()

    def outcome(self, mark, background=False):
        """'reply' or the error line: exactly one of the two."""
        lines = self.server.settle(mark, timeout=30.0)
        name = self.plugin.name
        errors = [line for line in lines if line.startswith(f"ERROR: {name} - ")]
        if background:
            deadline = time.monotonic() + 30.0
            while not errors and time.monotonic() < deadline:
                if [r for r in self.server.replies(mark) if r and r.path == f"/{name}/analyze"]:
                    break
                time.sleep(0.02)
                lines = self.server.settle(mark, timeout=30.0)
                errors = [line for line in lines if line.startswith(f"ERROR: {name} - ")]
        answered = [r for r in self.server.replies(mark) if r and r.path == f"/{name}/analyze"]
        assert len(errors) + len(answered) == 1, f"lines {lines}, replies {answered}"
        return "reply" if answered else errors[0]

    def analyse(self, background=False, then=(), after=0.0):
        """Sends the analysis and, `after` seconds later, the messages `then`."""
        mark = self.server.settled_mark()
        self.server.send("/cmd", self.plugin.cmd("analyzeInBg" if background else "analyze"), self.ident)
        if after:
            time.sleep(after)
        for message in then:
            self.server.send(*message)
        return self.outcome(mark, background)

    def invalid(self):
        return f"ERROR: {self.plugin.name} - {INVALID}"

    def refused_at_once(self, background=False):
        """The error, as promptly as for an instance without a source: the
        binding left with its synth, so no capture waited for a block that
        never comes (which ends in the same error, a second later)."""
        started = time.monotonic()
        outcome = self.analyse(background)
        took = time.monotonic() - started
        assert outcome == self.invalid()
        bare = Case(self.server, self.plugin)
        started = time.monotonic()
        assert bare.analyse(background) == self.invalid()
        baseline = time.monotonic() - started
        self.server.request("/cmd", self.plugin.cmd("free"), bare.ident, reply=f"/{self.plugin.name}/free")
        assert took < baseline + 0.7, f"refused after {took:.2f} s (without a source: {baseline:.2f} s)"
        return True

    def close(self):
        self.server.send("/g_freeAll", GROUP)
        self.server.request("/cmd", self.plugin.cmd("free"), self.ident, reply=f"/{self.plugin.name}/free")
        alive(self.server)


def alive(server):
    assert server.child.running(), "the server ended"
    status = server.request("/status", reply="/status.reply", timeout=10.0)
    assert status.args[0] == 1


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
@pytest.mark.parametrize("background", [False, True], ids=["analyze", "analyzeInBg"])
def test_a_live_local_source_is_copied_and_a_freed_one_refused(server, plugin, background):
    case = Case(server, plugin)
    node = case.play()
    assert case.analyse(background) == "reply"
    server.send("/n_free", node)
    case.fill()
    assert case.refused_at_once(background)
    case.close()


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_ends_of_the_synth(server, plugin):
    ends = {
        "/n_free": lambda node: ("/n_free", node),
        "/g_freeAll": lambda node: ("/g_freeAll", GROUP),
    }
    # freed at once (while the analysis copies the source, or before) or a
    # little later (while it analyses its copy): either outcome, never a crash
    for frames, after in ((BIG_FRAMES, 0.0), (FRAMES, 0.03)):
        for background in (False, True):
            for what, end in ends.items():
                case = Case(server, plugin)
                node = case.play(frames)
                outcome = case.analyse(background, then=[end(node)], after=after)
                assert outcome in ("reply", case.invalid()), (what, background, outcome)
                case.fill()
                assert case.refused_at_once(background), (what, background)
                case.close()


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_a_reused_node_id_is_another_synth(server, plugin):
    case = Case(server, plugin)
    node = case.play()
    server.send("/n_free", node)
    server.sync()
    server.send("/s_new", "local-filler", node, 0, GROUP)  # the same node ID, another synth
    case.fill()
    assert case.refused_at_once()
    server.send("/n_free", node)
    case.play(node=node)  # the same ID again, a new synth of the instance: its own buffer
    assert case.analyse() == "reply"
    case.close()


def test_random_sequences(server):
    rng = random.Random(int(os.environ.get("VELTRA_LOCAL_SOURCE_SEED", "27")))
    for repeat in range(REPEATS):
        plugin = rng.choice(ALL)
        case = Case(server, plugin)
        node = case.play(rng.choice([FRAMES, BIG_FRAMES]), seconds=rng.uniform(0.0, 0.05))
        end = rng.choice([("/n_free", node), ("/g_freeAll", GROUP)])
        background = rng.random() < 0.5
        if rng.random() < 0.5:
            outcome = case.analyse(background, then=[end], after=rng.choice([0.0, rng.uniform(0.0, 0.05)]))
            assert outcome in ("reply", case.invalid()), (repeat, plugin.name, end, background)
        else:
            server.send(*end)
            case.fill(rng.randint(0, 8))
            if rng.random() < 0.5:
                server.send("/s_new", "local-filler", node, 0, GROUP)  # the node ID reused
            assert case.analyse(background) == case.invalid(), (repeat, plugin.name, end, background)
        case.close()
