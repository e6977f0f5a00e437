"""An idle instance holds one model: once a synth has taken a re-analysed
model over, the one it displaced leaves the server's resident memory within a
second, though no command follows the analysis's reply.

Resident memory (VmRSS) of the server process is read from /proc. The source
is long enough that a model is hundreds of megabytes, far above what the
server's own allocations move meanwhile.
"""
import time

import pytest

from veltra_harness import graphs, nrt, sources, synthdef
from veltra_harness.plugins import ALL

SR = 44100
SOURCE, SECONDS = 70, 120
SETTINGS = {"window": 1024, "hop": 512, "fft": -1}
CLUSTERS = 3
WITHIN = 1.0  # seconds after the reply


def resident_bytes(server):
    with open(f"/proc/{server.child.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS line")


def settled_resident(server, seconds=0.5):
    """Resident memory once it stopped moving (freeing ends, pages settle)."""
    time.sleep(seconds)
    return resident_bytes(server)


@pytest.fixture(scope="module")
def source_file(tmp_path_factory):
    return nrt.write_sound(tmp_path_factory.mktemp("idle") / "source.wav", sources.stepped_tones(SECONDS), SR)


@pytest.mark.parametrize("plugin", ALL, ids=[p.name for p in ALL])
def test_a_reanalysed_idle_instance_falls_back_to_one_model(any_rt_server, plugin, source_file):
    server = any_rt_server
    ident, node = 7000 + ALL.index(plugin), 7100 + ALL.index(plugin)
    server.request("/b_allocRead", SOURCE, str(source_file), reply="/done", timeout=20.0)
    player = graphs.query_player(plugin, f"{plugin.name}-idle-player")
    server.request("/d_recv", synthdef.encode_file([player]), reply="/done")
    values = plugin.args(source=SOURCE, **SETTINGS, **({"nClusters": CLUSTERS} if "nClusters" in plugin.parameters
                                                        else {}))
    server.request("/cmd", plugin.cmd("new"), ident, *values, reply=f"/{plugin.name}/new")
    server.send("/s_new", player.name, node, 0, 0, "id", ident,
                *synthdef.control_pairs(plugin.slot_names, values))
    try:
        without_model = settled_resident(server)
        server.request("/cmd", plugin.cmd("analyze"), ident, reply=f"/{plugin.name}/analyze", timeout=60.0)
        one_model = settled_resident(server, 1.5)
        model = one_model - without_model
        assert model > 40e6, f"a model of {model / 1e6:.0f} MB is too small to be seen"

        server.request("/cmd", plugin.cmd("analyze"), ident, reply=f"/{plugin.name}/analyze", timeout=60.0)
        replied = time.monotonic()
        resident = resident_bytes(server)
        while resident > one_model + model / 2 and time.monotonic() - replied < WITHIN:
            time.sleep(0.01)
            resident = resident_bytes(server)
        took = time.monotonic() - replied
        assert resident <= one_model + model / 2, (
            f"{WITHIN} s after the reply the server holds {resident / 1e6:.0f} MB: one model took it from "
            f"{without_model / 1e6:.0f} to {one_model / 1e6:.0f} MB")
        print(f"{plugin.name}: model {model / 1e6:.0f} MB, back to one model {took:.2f} s after the reply")
    finally:
        server.send("/n_free", node)
        server.request("/cmd", plugin.cmd("free"), ident, reply=f"/{plugin.name}/free")
        server.request("/b_free", SOURCE, reply="/done")
