"""The harness itself, checked against literal OSC bytes and against scsynth.

Every later test of the plug-ins trusts these pieces: the OSC and score
encoding, the SynthDef writer (scsynth must accept and run the graphs exactly
as written), the block timing of non-real-time scores, and the start and stop
of real-time servers.
"""
import struct

import numpy as np
import pytest

from veltra_harness import nrt, osc, plugins, synthdef
from veltra_harness.processes import Child
from veltra_harness.rtserver import RealTimeServer
from veltra_harness.score import Score

SR = 44100
# The harness is checked on the server's own units alone, whatever state the
# plug-in build is in.
STANDARD = plugins.STANDARD_PLUGIN_DIR


def i32(v):
    return struct.pack(">i", v)


def f32(v):
    return struct.pack(">f", v)


@pytest.mark.parametrize("path,args,expected", [
    ("/a", (), b"/a\0\0" + b",\0\0\0"),
    ("/ab", (1, 0.5, "xyz", b"\x01\x02"),
     b"/ab\0" + b",ifsb\0\0\0" + i32(1) + f32(0.5) + b"xyz\0" + i32(2) + b"\x01\x02\0\0"),
    ("/VeltraGraphGrain/new", (1, -7),
     b"/VeltraGraphGrain/new\0\0\0" + b",ii\0" + i32(1) + i32(-7)),
    ("/s", ("four",), b"/s\0\0" + b",s\0\0" + b"four\0\0\0\0"),
])
def test_messages_encode_to_the_osc_layout_and_decode_back(path, args, expected):
    data = osc.encode_message(path, *args)
    assert data == expected
    decoded = osc.decode_message(data)
    assert decoded.path == path
    assert decoded.args == args


def test_decoding_rejects_what_is_not_a_message():
    with pytest.raises(ValueError):
        osc.decode_message(b"/a\0\0,i\0\0\0\0")  # argument cut short


def test_score_file_is_length_prefixed_bundles_in_time_order():
    score = Score().add(0.5, "/c_set", 1, 2.0).add(0.0, "/c_set", 0, 1.0)
    score.add_bundle(0.5, [("/c_set", 2, 3.0), ("/c_set", 3, 4.0)])
    data = score.encode(end_time=2.25)
    entries, pos = [], 0
    while pos < len(data):
        (size,) = struct.unpack(">i", data[pos:pos + 4])
        entries.append(data[pos + 4:pos + 4 + size])
        pos += 4 + size
    assert pos == len(data)
    times = []
    for bundle in entries:
        assert bundle[:8] == b"#bundle\0"
        sec, frac = struct.unpack(">II", bundle[8:16])
        times.append(sec + frac / 2**32)
    assert times == [0.0, 0.5, 0.5, 2.25]  # the last one is the closing dummy
    first = entries[0]
    (size,) = struct.unpack(">i", first[16:20])
    assert osc.decode_message(first[20:20 + size]).args == (0, 1.0)
    # two messages in one bundle, in the order given
    third = entries[2][16:]
    (n1,) = struct.unpack(">i", third[:4])
    (n2,) = struct.unpack(">i", third[4 + n1:8 + n1])
    assert osc.decode_message(third[4:4 + n1]).args == (2, 3.0)
    assert osc.decode_message(third[8 + n1:8 + n1 + n2]).args == (3, 4.0)
    with pytest.raises(ValueError):
        score.encode(end_time=0.25)


def test_synthdef_file_layout():
    g = synthdef.SynthDef("t", controls={"a": 0.5})
    g.ar("Out", 0, g.ar("K2A", g["a"]), outputs=0)
    data = synthdef.encode_file([g])
    expected = (b"SCgf" + i32(2) + struct.pack(">h", 1)
                + b"\x01t"
                + i32(1) + f32(0.0)                       # constants: the bus number
                + i32(1) + f32(0.5)                       # initial control values
                + i32(1) + b"\x01a" + i32(0)              # control names
                + i32(3)
                + b"\x07Control" + struct.pack(">biih", 1, 0, 1, 0) + b"\x01"
                + b"\x03K2A" + struct.pack(">biih", 2, 1, 1, 0) + i32(0) + i32(0) + b"\x02"
                + b"\x03Out" + struct.pack(">biih", 2, 2, 0, 0) + i32(-1) + i32(0) + i32(1) + i32(0)
                + struct.pack(">h", 0))
    assert data == expected


def _block(audio, k):
    return audio[k * nrt.BLOCK:(k + 1) * nrt.BLOCK, 0]


def test_a_command_at_block_time_k_takes_effect_in_block_k(tmp_path):
    # The query-unit tests count lines per block on this rule.
    g = synthdef.SynthDef("k2a", controls={"level": 0.25})
    g.ar("Out", 0, g.ar("K2A", g["level"]), outputs=0)
    # loaded from a file here, from a blob (/d_recv) elsewhere
    score = Score().add(0, "/d_load", str(synthdef.write_file(tmp_path / "k2a.scsyndef", [g])))
    score.add(0, "/s_new", "k2a", 1000, 0, 0)
    score.add(nrt.block_time(5), "/n_set", 1000, "level", -0.5)
    r = nrt.render(score, tmp_path, search_path=STANDARD, end_time=nrt.block_time(9))
    assert r.returncode == 0, r.output
    assert r.audio.shape == (10 * nrt.BLOCK, 1)  # blocks 0 to 9
    assert np.all(r.audio[:5 * nrt.BLOCK + 1] == np.float32(0.25))
    # K2A ramps across block 5 from the old value to the new one
    assert np.all(np.diff(_block(r.audio, 5)) < 0)
    assert np.all(r.audio[6 * nrt.BLOCK:] == np.float32(-0.5))


def test_buffer_units_copy_a_source_exactly(tmp_path):
    # A random source is loaded from a file, played by PlayBuf and BufRd, and
    # copied into two buffers by RecordBuf and by BufWr at Phasor positions;
    # /b_write saves the copies. Every path must give the source back sample
    # for sample. The synth is freed after exactly `frames` samples, before
    # the Phasor wraps and BufWr would write over the start.
    frames = 16 * nrt.BLOCK
    rng = np.random.default_rng(7)
    source = rng.uniform(-1, 1, frames).astype(np.float32)
    src_file = nrt.write_sound(tmp_path / "source.wav", source, SR)
    g = synthdef.SynthDef("copy")
    # PlayBuf: bufnum, rate, trigger, start, loop, doneAction
    play = g.ar("PlayBuf", 0, 1, 0, 0, 0, 0)
    # Phasor: trigger, rate, start, end, reset position
    phase = g.ar("Phasor", 0, 1, 0, frames, 0)
    # BufRd: bufnum, phase, loop, interpolation
    read = g.ar("BufRd", 0, phase, 0, 1)
    # RecordBuf: bufnum, offset, recLevel, preLevel, run, loop, trigger, doneAction, inputs
    g.ar("RecordBuf", 1, 0, 1, 0, 1, 0, 1, 0, play, outputs=0)
    # BufWr: bufnum, phase, loop, inputs
    g.ar("BufWr", 2, phase, 0, play, outputs=0)
    g.ar("Out", 0, play, read, outputs=0)
    score = Score()
    score.add(0, "/b_allocRead", 0, str(src_file))
    score.add(0, "/b_alloc", 1, frames, 1)
    score.add(0, "/b_alloc", 2, frames, 1)
    score.add(0, "/d_recv", synthdef.encode_file([g]))
    score.add(0, "/s_new", "copy", 1000, 0, 0)
    stop = nrt.block_time(frames // nrt.BLOCK)
    score.add(stop, "/n_free", 1000)
    score.add(stop, "/b_write", 1, str(tmp_path / "recorded.wav"), "wav", "float")
    score.add(stop, "/b_write", 2, str(tmp_path / "written.wav"), "wav", "float")
    end = nrt.block_time(frames // nrt.BLOCK + 1)
    r = nrt.render(score, tmp_path, search_path=STANDARD, channels=2, end_time=end)
    assert r.returncode == 0, r.output
    np.testing.assert_array_equal(r.audio[:frames, 0], source)
    np.testing.assert_array_equal(r.audio[:frames, 1], source)
    for name in ("recorded.wav", "written.wav"):
        data, rate = nrt.read_sound(tmp_path / name)
        assert rate == SR
        np.testing.assert_array_equal(data[:, 0], source)


def test_input_file_reaches_the_input_buses_and_index_reads_a_table(tmp_path):
    frames = 640
    ramp = (np.arange(frames) / frames).astype(np.float32)
    table = np.array([0.5, -0.25, 0.125, 2.0], dtype=np.float32)
    g = synthdef.SynthDef("pass", controls={"i": 2})
    # input buses follow the output buses: with two outputs, input 0 is bus 2
    g.ar("Out", 0, g.ar("In", 2), g.ar("K2A", g.kr("Index", 0, g["i"])), outputs=0)
    score = Score()
    score.add(0, "/b_alloc", 0, len(table), 1)
    score.add(0, "/b_setn", 0, 0, len(table), *[float(v) for v in table])
    score.add(0, "/d_recv", synthdef.encode_file([g]))
    score.add(0, "/s_new", "pass", 1000, 0, 0)
    score.add(nrt.block_time(4), "/n_set", 1000, "i", 3)
    infile = nrt.write_sound(tmp_path / "in.wav", ramp, SR)
    r = nrt.render(score, tmp_path, search_path=STANDARD, channels=2, input_file=infile,
                   input_channels=1, end_time=nrt.block_time(9))
    assert r.returncode == 0, r.output
    np.testing.assert_array_equal(r.audio[:frames, 0], ramp)
    assert np.all(r.audio[nrt.BLOCK:4 * nrt.BLOCK, 1] == table[2])
    assert np.all(r.audio[5 * nrt.BLOCK:, 1] == table[3])


def test_real_time_servers_run_side_by_side_and_leave_nothing_behind():
    servers = [RealTimeServer(search_path=STANDARD) for _ in range(2)]
    started = [s.start() for s in servers]
    try:
        assert started[0].port != started[1].port
        assert servers[0].jack.name != servers[1].jack.name
        g = synthdef.SynthDef("rt-dc")
        g.ar("Out", 0, g.ar("DC", 0.5), outputs=0)
        for server in started:
            status = server.request("/status", reply="/status.reply")
            assert status.args[0] == 1
            done = server.request("/d_recv", synthdef.encode_file([g]), reply="/done")
            assert done.args == ("/d_recv",)
            mark = server.mark()
            server.send("/veltra-unknown")
            assert "FAILURE IN SERVER: /veltra-unknown Command not found" in server.settle(mark)
    finally:
        for s in servers:
            s.stop()
    children = [s.server.child for s in servers] + [s.jack.child for s in servers]
    assert not any(c.running() for c in children)
    for s in servers:
        probe = Child(["jack_wait", "-s", s.jack.name, "-c"])
        probe.wait(5)
        probe.log.join()
        assert "running" not in probe.log.since()
