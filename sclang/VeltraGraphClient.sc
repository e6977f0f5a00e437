// Language side shared by the three Veltra Graph plug-ins: one object per
// server instance. Subclasses give the plug-in's parameters in slot order;
// everything else (IDs, commands, replies, playing) is the same for all three.
VeltraGraphClient {
	classvar <>nextID = 1;
	var <server, <id, values, analysisReplies = 0, repliesCounted = 0;

	*pluginName { ^this.name.asString }
	*queryClass { ^(this.name ++ "Query").asSymbol.asClass }
	// Parameter names in slot order (the FFT settings as windowSize, hopSize, fftSize).
	*parameterNames { ^this.subclassResponsibility(thisMethod) }
	// Options of the parameters that take one, as symbols in option order.
	*enumOptions { ^() }

	*flush { |server| (server ? Server.default).sendMsg(\cmd, this.pluginName ++ "/flush") }
	*version { |server| (server ? Server.default).sendMsg(\cmd, "/" ++ this.pluginName ++ "/version") }

	// For scores: the object alone, nothing is sent; put newMsg, analyzeMsg and freeMsg into
	// the score. Parameters by name; the others take the defaults written in the subclass's
	// *new (read from its argument list, so that they are written once).
	*basicNew { |server ...pairs|
		var method = this.class.findRespondingMethodFor(\new);
		var values = this.parameterNames.collect { |name|
			method.prototypeFrame[method.argNames.indexOf(name)]
		};
		pairs.pairsDo { |name, value|
			values[this.parameterNames.indexOf(name.asSymbol) ?? {
				Error("% has no parameter %".format(this.name, name)).throw
			}] = value
		};
		^super.new.prInit(server, values)
	}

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

	prInit { |argServer, argValues|
		server = argServer ? Server.default;
		id = nextID;
		nextID = nextID + 1;
		values = argValues;
	}

	initClient { |argServer, argValues, action|
		this.prInit(argServer, argValues);
		if(action.notNil) {
			OSCFunc({ |msg| action.value(this, msg[1] == 1) },
				("/" ++ this.class.pluginName ++ "/new").asSymbol, server.addr,
				argTemplate: [nil, id]).oneShot;
		};
		server.listSendMsg(this.newMsg);
	}

	slotValues { ^values.collect { |value, i| this.class.slotValue(this.class.parameterNames[i], value) } }

	at { |name| ^values[this.indexOf(name)] }

	indexOf { |name|
		^this.class.parameterNames.indexOf(name.asSymbol) ?? {
			Error("% has no parameter %".format(this.class.name, name)).throw
		}
	}

	newMsg { ^[\cmd, this.class.pluginName ++ "/new", id] ++ this.slotValues }
	analyzeMsg { ^[\cmd, this.class.pluginName ++ "/analyze", id] }
	freeMsg { ^[\cmd, this.class.pluginName ++ "/free", id] }
	// Keeps the new values and sends every parameter, as the server expects.
	setMsg { |...pairs|
		pairs.pairsDo { |name, value| values[this.indexOf(name)] = value };
		^[\cmd, this.class.pluginName ++ "/setParams", id] ++ this.slotValues
	}

	// set(\threshold, 0.2, \start, 0.5)
	set { |...pairs| server.listSendMsg(this.setMsg(*pairs)) }

	// The action runs when the analysis has finished. A failed analysis sends no reply (the
	// server prints the reason), so with analyses in flight a reply cannot say whose it is:
	// a /sync follows each request, and at its answer the action runs only if a reply came
	// since the answer before (each waiting request counts every reply; only growth matters).
	analyze { |action|
		var syncID = UniqueID.next;
		var reply = OSCFunc({ analysisReplies = analysisReplies + 1 },
			("/" ++ this.class.pluginName ++ "/analyze").asSymbol, server.addr, argTemplate: [id]);
		OSCFunc({
			reply.free;
			if(analysisReplies > repliesCounted) { action.value(this) };
			repliesCounted = analysisReplies;
		}, '/synced', server.addr, argTemplate: [syncID]).oneShot;
		server.listSendMsg(this.analyzeMsg);
		server.sendMsg(\sync, syncID);
	}

	free { |action|
		if(action.notNil) {
			OSCFunc({ action.value(this) },
				("/" ++ this.class.pluginName ++ "/free").asSymbol, server.addr,
				argTemplate: [nil, id]).oneShot;
		};
		server.listSendMsg(this.freeMsg);
	}

	// A synth that plays this instance to bus `out`, its parameters as named controls that
	// start at the current values. Function:play writes the out bus and fades in and out
	// (release works as for any played function).
	play { |out = 0, target, addAction = \addToHead|
		var names = this.class.parameterNames, initial = this.slotValues;
		var query = this.class.queryClass, instance = id;
		^{ query.ar(instance, *names.collect { |name, i| NamedControl.kr(name, initial[i]) }) }
			.play(target ? server, out, addAction: addAction)
	}
}
