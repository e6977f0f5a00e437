"""SynthDefs that the tests of the plug-ins share."""
from . import synthdef


def query_player(plugin, name=None, controls=None, out_bus=0):
    """`Out.ar(out_bus, <Name>Query.ar(1, id, ...))` with named controls.

    The controls are "id" and one per argument slot of the plug-in, with the
    default values, in declared order. `controls` sets how many slot controls
    the unit gets: fewer keeps the first ones, more appends controls "extraN".
    """
    slots = list(zip(plugin.slot_names, plugin.defaults))
    if controls is not None:
        slots = slots[:controls] + [(f"extra{i}", 0) for i in range(controls - len(slots))]
    g = synthdef.SynthDef(name or f"{plugin.name}-player-{len(slots)}",
                          controls={"id": 0, **dict(slots)})
    signal = g.ar(plugin.query, 1, g["id"], *[g[n] for n, _ in slots])
    g.ar("Out", out_bus, signal, outputs=0)
    return g


def bus_monitor(name="bus-monitor"):
    """Plays the value of control bus `bus` on audio bus `out` (as K2A does)."""
    g = synthdef.SynthDef(name, controls={"bus": 0, "out": 0})
    g.ar("Out", g["out"], g.ar("K2A", g.kr("In", g["bus"])), outputs=0)
    return g
