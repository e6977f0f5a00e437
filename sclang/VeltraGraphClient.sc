// Language side shared by the three Veltra Graph plug-ins: one object per
// server instance. Subclasses give the plug-in's parameters in slot order;
// everything else (IDs, commands, replies, playing) is the same for all three.
VeltraGraphClient {
	classvar <>nextID = 1;
	var <server, <id, values;

	*pluginName { ^this.name.asString }
	*queryClass { ^(this.name ++ "Query").asSymbol.asClass }
	// Parameter names in slot order (the FFT settings as windowSize, hopSize, fftSize).
	*parameterNames { ^this.subclassResponsibility(thisMethod) }
	// Options of the parameters that take one, as symbols in option order.
	*enumOptions { ^() }

	*flush { |server| (server ? Server.default).sendMsg(\cmd, this.pluginName ++ "/flush") }
	*version { |server| (server ? Server.default).sendMsg(\cmd, "/" ++ this.pluginName ++ "/version") }

	*slotValue { |name, value|
		var options = this.enumOptions[name];
		if(value.isNil) { ^-1 };
		if(options.notNil and: { value.isKindOf(Symbol) or: { value.isString } }) {
			^options.indexOf(value.asSymbol) ?? {
				Error("% has no option % for %".format(this.name, value, name)).throw
			}
		};
		^value.asControlInput
	}

	initClient { |argServer, argValues, action|
		var name = this.class.pluginName;
		server = argServer ? Server.default;
		id = nextID;
		nextID = nextID + 1;
		values = argValues;
		if(action.notNil) {
			OSCFunc({ |msg| action.value(this, msg[1] == 1) },
				("/" ++ name ++ "/new").asSymbol, server.addr, argTemplate: [nil, id]).oneShot;
		};
		server.sendMsg(\cmd, name ++ "/new", id, *this.slotValues);
	}

	slotValues { ^values.collect { |value, i| this.class.slotValue(this.class.parameterNames[i], value) } }

	at { |name| ^values[this.indexOf(name)] }

	indexOf { |name|
		^this.class.parameterNames.indexOf(name) ?? {
			Error("% has no parameter %".format(this.class.name, name)).throw
		}
	}

	// set(\threshold, 0.2, \start, 0.5): sends every parameter, as the server expects.
	set { |...pairs|
		pairs.pairsDo { |name, value| values[this.indexOf(name)] = value };
		server.sendMsg(\cmd, this.class.pluginName ++ "/setParams", id, *this.slotValues);
	}

	// The action runs when the server replies, that is when the analysis has finished.
	// The server sends no reply when the analysis fails; it prints the reason instead.
	analyze { |action|
		var name = this.class.pluginName;
		if(action.notNil) {
			OSCFunc({ action.value(this) },
				("/" ++ name ++ "/analyze").asSymbol, server.addr, argTemplate: [id]).oneShot;
		};
		server.sendMsg(\cmd, name ++ "/analyze", id);
	}

	free { |action|
		var name = this.class.pluginName;
		if(action.notNil) {
			OSCFunc({ action.value(this) },
				("/" ++ name ++ "/free").asSymbol, server.addr, argTemplate: [nil, id]).oneShot;
		};
		server.sendMsg(\cmd, name ++ "/free", id);
	}

	// A synth that plays this instance to `out`, its parameters as named controls
	// that start at the current values.
	play { |out = 0, target, addAction = \addToHead|
		var names = this.class.parameterNames, initial = this.slotValues;
		var query = this.class.queryClass, instance = id;
		^{
			var controls = names.collect { |name, i| NamedControl.kr(name, initial[i]) };
			Out.ar(\out.kr(out), query.ar(instance, *controls))
		}.play(target ? server, addAction: addAction)
	}
}
