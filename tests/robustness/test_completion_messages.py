"""Completion messages that are not OSC packets, in a real-time server.

A plug-in command takes a blob that comes last as its completion message,
which the server performs once the command is done. The server reads a
message whose first byte is 0 as a command number taken from its fourth byte,
even when the blob is shorter, so junk there runs commands nobody sent (and
reads the server's memory past the blob). Primed as the server can be primed
with its own command (/b_zero 0 <00 00 00 02>: afterwards a two-byte blob
performs /status), every plug-in command with such a blob still runs, the
blob is dropped with one ERROR line, and nothing else happens: no reply
nobody asked for, no /quit. A well-formed completion is still performed.

A bundle inside a completion bundle is no command the server can perform (it
performs a bundle's elements as messages, and fails on "#bundle"): it is
dropped with the same line.
"""
import itertools
import struct
import time

import pytest

from veltra_harness import osc
from veltra_harness.plugins import ALL

IDS = [p.name for p in ALL]
_ids = itertools.count(700)
_syncs = itertools.count(90000)

JUNK = [
    ("two bytes", b"\x00\x01"),
    ("command 3 (quit) by number", b"\x00\x00\x00\x03"),
    ("one byte", b"\x02"),
    ("no slash", b"stat\x00\x00\x00\x00,\x00\x00\x00"),
    ("no type tags", b"/status\x00"),
    ("blob cut short", osc.encode_message("/sync", 1)[:-4]),
    ("bundle header alone", b"#bundle\x00"),
    ("bundle of junk", b"#bundle\x00" + bytes(8) + b"\x00\x00\x00\x04\x00\x00\x00\x03"),
]


def dropped_line(junk):
    return f"ERROR: completion message dropped: its {len(junk)} bytes are not an OSC message or bundle"


@pytest.fixture
def server(rt_server):
    rt_server.request("/b_alloc", 0, 8, 1, reply="/done")
    yield rt_server
    for plugin in ALL:
        rt_server.send("/cmd", plugin.cmd("flush"))
    rt_server.sync()


def prime(server):
    """The server's own weakness, on its own command: leaves a command number
    (2, /status) where the next short completion's missing bytes are read."""
    server.send("/b_zero", 0, b"\x00\x00\x00\x02")
    server.settle()


def unexpected(server, mark, plugin, allowed=()):
    """Replies since `mark` that no command of the test asked for."""
    ours = {f"/{plugin.name}/new", f"/{plugin.name}/free", f"/{plugin.name}/analyze", *allowed}
    failed = f"{plugin.name}/analyze"  # a failed analysis answers "/fail" "<Name>/analyze" message ID
    return [m for m in server.replies(mark)
            if m is None or (m.path not in ours and not (m.path == "/fail" and m.args[:1] == (failed,)))]


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_junk_completions_are_dropped_and_the_command_still_runs(server, plugin):
    for what, junk in JUNK:
        prime(server)
        mark = server.settled_mark()
        ident = next(_ids)
        server.send("/cmd", plugin.cmd("new"), ident, *plugin.defaults, junk)
        server.send("/cmd", plugin.cmd("setParams"), ident, *plugin.defaults, junk)
        server.send("/cmd", plugin.cmd("analyze"), ident, junk)
        server.send("/cmd", plugin.cmd("free"), ident, junk)
        lines = server.settle(mark)
        assert server.child.running(), f"{what}: the server ended"
        replies = server.replies(mark)
        assert [m.args for m in replies if m and m.path == f"/{plugin.name}/new"] == [(1, ident)], what
        assert [m.args for m in replies if m and m.path == f"/{plugin.name}/free"] == [(1, ident)], what
        assert unexpected(server, mark, plugin) == [], f"{what}: a command nobody sent answered"
        assert lines.count(dropped_line(junk)) == 4, (what, lines)
        status = server.request("/status", reply="/status.reply", timeout=5.0)
        assert status.args[0] == 1


def bundle_of(*elements):
    """A bundle to be performed at once, of already encoded elements (which may be bundles)."""
    out = b"#bundle\x00" + struct.pack(">II", 0, 1)
    for element in elements:
        out += struct.pack(">i", len(element)) + element
    return out


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_a_bundle_inside_a_bundle_is_dropped(server, plugin):
    mark = server.settled_mark()
    ident, sync = next(_ids), next(_syncs)
    nested = [
        bundle_of(bundle_of(osc.encode_message("/sync", sync))),
        bundle_of(osc.encode_message("/sync", sync + 1), bundle_of()),
    ]
    for junk in nested:
        server.send("/cmd", plugin.cmd("new"), ident, *plugin.defaults, junk)
        server.send("/cmd", plugin.cmd("setParams"), ident, *plugin.defaults, junk)
        server.send("/cmd", plugin.cmd("analyze"), ident, junk)
        server.send("/cmd", plugin.cmd("analyzeInBg"), ident, junk)
        server.send("/cmd", plugin.cmd("free"), ident, junk)
    lines = server.settle(mark)
    time.sleep(0.2)  # the background analysis's reply, and anything a completion would send
    replies = server.replies(mark)
    dropped = [line for line in lines if "completion message dropped" in line]
    assert sorted(dropped) == sorted(dropped_line(junk) for junk in nested for _ in range(5)), lines
    assert not any("FAILURE IN SERVER" in line for line in lines), lines
    assert server.wait_reply("/synced", mark, timeout=0.1, where=lambda m: m.args[0] in (sync, sync + 1)) is None
    assert [m.args for m in replies if m and m.path == f"/{plugin.name}/new"] == [(1, ident)] * 2
    assert [m.args for m in replies if m and m.path == f"/{plugin.name}/free"] == [(1, ident)] * 2
    assert unexpected(server, mark, plugin) == []


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_a_well_formed_completion_is_still_performed(server, plugin):
    prime(server)
    mark = server.settled_mark()
    ident, sync = next(_ids), next(_syncs)
    single = osc.encode_message("/sync", sync)
    bundle = osc.encode_bundle(0, [("/sync", sync + 1)])
    server.send("/cmd", plugin.cmd("new"), ident, *plugin.defaults, single)
    server.send("/cmd", plugin.cmd("free"), ident, bundle)
    lines = server.settle(mark)
    performed = server.wait_reply("/synced", mark, where=lambda m: m.args == (sync,))
    performed_bundle = server.wait_reply("/synced", mark, where=lambda m: m.args == (sync + 1,))
    assert performed is not None and performed_bundle is not None
    assert not any("completion message dropped" in line for line in lines)
    assert unexpected(server, mark, plugin) == []
