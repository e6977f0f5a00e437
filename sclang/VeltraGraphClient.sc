// Language side shared by the three Veltra Graph plug-ins: one object per
// server instance. Subclasses give the plug-in's parameters in slot order and
// the size of their report; everything else (IDs, checks, commands, replies,
// playing) is the same for all three.
//
// Order on the server: new, analyze, free and a SynthDef's d_recv are
// asynchronous commands and run in the order sent; setParams acts at once. So
// until new's reply the object holds what set and analyze send and sends it, in
// order, at the reply; a synth made by play starts behind its SynthDef, after
// the instance exists.
//
// Values are checked before anything is sent, where the server would read them
// wrongly (a freed Buffer as buffer 0, a Buffer of another server as that
// server's buffer of the same number, a string as 0). Ranges are left to the
// server, which constrains them.
//
// An instance lives no longer than its server process: when the language sees
// the server quit or boot (ServerQuit, ServerBoot), the object is gone, drops
// what it waits for and refuses every method, saying how to start again.
VeltraGraphClient {
	classvar <>nextID = 1;
	// state: \unsent (basicNew), \creating (new sent), \created, \refused (ID in use), \freed,
	// \gone (its server quit or booted since new)
	var <server, <id, values, state = \unsent, held, goneBy;
	// Synths made by play ([synth, started] pairs), analysis requests in flight, and the
	// one-shot responders still waiting for a reply (dropped when the object is gone).
	var players, requests, responders, waits;
	// Model file requests in flight by kind (\write, \read): [action, onFailure] pairs in
	// the order sent, and the responders that answer them while any wait.
	var files, fileResponders;

	*pluginName { ^this.name.asString }
	*queryClass { ^(this.name ++ "Query").asSymbol.asClass }
	// Parameter names in slot order (the FFT settings as windowSize, hopSize, fftSize), and
	// those that take a buffer; each subclass's are written from its plug-in's descriptor table.
	*parameterNames { ^this.subclassResponsibility(thisMethod) }
	*bufferParameters { ^this.subclassResponsibility(thisMethod) }
	// Options of the parameters that take one, as symbols in option order.
	*enumOptions { ^() }
	// The plug-in writes its report only into an outputBuffer of exactly this many frames.
	*reportFrames { ^this.subclassResponsibility(thisMethod) }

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
			values[this.indexOf(name)] = this.checkValue(name.asSymbol, value, true, server ? Server.default)
		};
		^super.new.prInit(server, values)
	}

	*indexOf { |name|
		^this.parameterNames.indexOf(name.asSymbol) ?? {
			Error("% has no parameter %".format(this.name, name)).throw
		}
	}

	// The value itself when the server would read it as meant; an error naming the
	// parameter otherwise. A report buffer of the wrong size gets a warning (when `warn`).
	// Given the object's `server`, a Buffer must be one of that server's.
	*checkValue { |name, value, warn = true, server|
		var options = this.enumOptions[name];
		var refuse = { |why| Error("%: % %".format(this.name, name, why)).throw };
		if(this.bufferParameters.includes(name)) {
			case
			{ value.isNil } { if(name == \source) { refuse.("is missing: give the Buffer to analyse") } }
			{ value.isKindOf(Buffer) } {
				if(value.bufnum.isNil) { refuse.("is a freed Buffer") };
				// Two Server objects of one address are one server.
				if(server.notNil and: { value.server !== server } and: { value.server.addr != server.addr }) {
					refuse.("is a Buffer of server '%', but the instance is on server '%'"
						.format(value.server.name, server.name))
				};
				if(warn and: { name == \outputBuffer } and: { value.numFrames.notNil }
					and: { value.numFrames != this.reportFrames }) {
					"%: outputBuffer has % frames, but the report needs exactly %; it stays unwritten"
					.format(this.name, value.numFrames, this.reportFrames).warn
				}
			}
			{ value.isNumber.not } { refuse.("must be a Buffer or a buffer number, not %".format(value.asCompileString)) }
			{ name == \source and: { value < 0 } } { refuse.("is missing: buffer number % means none".format(value)) };
			^value
		};
		if(options.notNil and: { value.isKindOf(Symbol) or: { value.isString } }) {
			if(options.includes(value.asSymbol).not) {
				Error("% has no option % for %".format(this.name, value, name)).throw
			};
			^value
		};
		if(value.isNumber.not) { refuse.("must be a number, not %".format(value.asCompileString)) };
		^value
	}

	*slotValue { |name, value|
		var options = this.enumOptions[name];
		if(value.isNil) { ^-1 };
		if(options.notNil and: { value.isKindOf(Symbol) or: { value.isString } }) {
			^options.indexOf(value.asSymbol)
		};
		^value.asControlInput
	}

	prInit { |argServer, argValues|
		if(argServer.notNil and: { argServer.isKindOf(Server).not }) {
			Error("%: the first argument, server, must be a Server or nil (for Server.default), not %"
				.format(this.class.name, argServer.asCompileString)).throw
		};
		server = argServer ? Server.default;
		id = nextID;
		nextID = nextID + 1;
		values = argValues;
		players = List.new;
		requests = List.new;
		waits = List.new;
		files = (write: List.new, read: List.new);
		fileResponders = ();
	}

	initClient { |argServer, argValues, action|
		var message;
		this.prInit(argServer, argValues);
		this.class.parameterNames.do { |name, i| this.class.checkValue(name, values[i], true, server) };
		message = this.newMsg;
		state = \creating;
		held = [];
		ServerQuit.add(this, server);
		ServerBoot.add(this, server);
		// Fixed: Cmd-. leaves new's action waiting (only the object's end drops it).
		this.prWait(("/" ++ this.class.pluginName ++ "/new").asSymbol, [nil, id], { |msg|
			var created = msg[1] == 1;
			if(state == \creating) {
				state = if(created) { \created } { \refused };
				// Refused, the ID belongs to another object: what was held is not for its instance.
				if(created) { held.do { |message| server.listSendMsg(message) } } {
					if(held.notEmpty) {
						"%: ID % is in use on the server; % held message(s) not sent"
						.format(this.class.name, id, held.size).warn
					}
				};
				held = nil;
			};
			action.value(this, created);
		}).fix;
		server.listSendMsg(message);
	}

	// A one-shot responder to the server's reply, dropped when the object is gone.
	prWait { |path, template, func|
		var waiter = OSCFunc({ |msg| waits.remove(waiter); func.value(msg) }, path, server.addr,
			argTemplate: template).oneShot;
		// Cmd-. frees those not fixed without a word.
		waits.removeAllSuchThat { |w| w.enabled.not };
		waits.add(waiter);
		^waiter
	}

	prSend { |...messages|
		if(state == \creating) { held = held.addAll(messages) } { messages.do { |m| server.listSendMsg(m) } }
	}

	slotValues { ^values.collect { |value, i| this.class.slotValue(this.class.parameterNames[i], value) } }

	at { |name| ^values[this.class.indexOf(name)] }
	indexOf { |name| ^this.class.indexOf(name) }

	newMsg {
		this.prCheckAll;
		^[\cmd, this.class.pluginName ++ "/new", id] ++ this.slotValues
	}
	// Every value, as it is now: a Buffer freed since it was given would be read as buffer 0.
	prCheckAll { |candidate|
		this.class.parameterNames.do { |name, i|
			this.class.checkValue(name, (candidate ? values)[i], false, server)
		}
	}
	// In a non-real-time score both kinds analyse at once, as the next event needs the model.
	analyzeMsg { |background = false|
		^[\cmd, this.class.pluginName ++ if(background) { "/analyzeInBg" } { "/analyze" }, id]
	}
	freeMsg { ^[\cmd, this.class.pluginName ++ "/free", id] }
	// Keeps the new values and sends every parameter, as the server expects. Nothing is kept
	// when one of the values, given or kept, is refused.
	setMsg { |...pairs|
		var next = values.copy;
		pairs.pairsDo { |name, value|
			next[this.class.indexOf(name)] = this.class.checkValue(name.asSymbol, value, true, server)
		};
		this.prCheckAll(next);
		values = next;
		^this.prSetParamsMsg
	}
	prSetParamsMsg { ^[\cmd, this.class.pluginName ++ "/setParams", id] ++ this.slotValues }

	// set(\threshold, 0.2, \start, 0.5): the instance and every synth that play made.
	set { |...pairs|
		this.prCheckLive(thisMethod);
		this.prSend(this.setMsg(*pairs));
		players.do { |player|
			// A synth not yet started gets every value when it starts.
			if(player[1] and: { player[0].isPlaying }) {
				player[0].set(*pairs.clump(2).collect { |pair|
					[pair[0], this.class.slotValue(pair[0].asSymbol, pair[1])]
				}.flatten)
			}
		};
	}

	// The action runs when the analysis has finished and its model is playing. A failed
	// analysis runs onFailure with the server's message instead (posted when there is no
	// onFailure). In the background, the server keeps answering meanwhile and the progress
	// function gets the fraction done (0 to 1) about every quarter second of a longer analysis.
	analyze { |action, background = false, progress, onFailure|
		var request = (action: action, progress: progress, onFailure: onFailure,
			background: background == true);
		var syncID = UniqueID.next;
		this.prCheckLive(thisMethod);
		this.class.checkValue(\source, this[\source], true, server);
		// A newer request supersedes a background analysis still running: the server stops
		// it without a reply, so its action, progress and failure functions are dropped.
		requests.do { |earlier| if(earlier[\background]) { earlier[\closed] = true } };
		this.prDropFiles(\read);
		requests.add(request);
		this.prListen;
		this.prWait('/synced', [syncID], {
			// Not after Cmd-., which drops the requests in flight.
			if(requests.includes(request)) {
				request[\synced] = true;
				if(request[\background].not) {
					request[\closed] = true;
					if(request[\replied] == true) { this.prConclude(request) };
				};
				this.prForgetSettled;
			}
		});
		this.prSend(this.analyzeMsg(request[\background]), [\sync, syncID]);
	}

	// An answer (the reply, or /fail with the server's message) says only the ID. Answers
	// come in request order, at most one a request (none from a superseded or freed
	// background analysis), and a blocking request's answer comes before the answer to the
	// /sync sent after it. So an answer goes to the oldest request still open: a blocking
	// one until that answer, a background one until its reply or a newer request. (A
	// background analysis that ends in the instant a newer request arrives answers for
	// itself; that answer is then taken for the newer one's.)
	prListen {
		var path = "/" ++ this.class.pluginName;
		var answer = { |failure|
			var request = requests.detect { |r| r[\closed] != true and: { r[\replied] != true } };
			request !? {
				request[\replied] = true;
				request[\failure] = failure;
				if(request[\background]) { request[\closed] = true; this.prConclude(request) };
				this.prForgetSettled;
			}
		};
		if(responders.notNil) { ^this };
		CmdPeriod.add(this);
		responders = [
			OSCFunc({ answer.(nil) }, (path ++ "/analyze").asSymbol, server.addr, argTemplate: [id]),
			OSCFunc({ |msg| answer.(msg[2].asString) }, '/fail', server.addr,
				argTemplate: [(this.class.pluginName ++ "/analyze").asSymbol, nil, id]),
			// Only the newest request can be running in the background; until its /sync is
			// answered, progress may still come from the one it superseded.
			OSCFunc({ |msg|
				var request = requests.last;
				if(request.notNil and: { request[\background] } and: { request[\synced] == true }
					and: { request[\closed] != true }) {
					request[\progress].value(msg[2], this)
				}
			}, (path ++ "/progress").asSymbol, server.addr, argTemplate: [id])
		];
	}

	prConclude { |request|
		var failure = request[\failure];
		case
		// Dependants (a VeltraGraphView) read the new model's facts.
		{ failure.isNil } { request[\action].value(this); this.changed(\analysed) }
		{ request[\onFailure].notNil } { request[\onFailure].value(failure, this) }
		{ "%: the analysis of instance % failed: %".format(this.class.name, id, failure).warn }
	}

	prForgetSettled {
		requests.removeAllSuchThat { |r| r[\closed] == true and: { r[\synced] == true or: { r[\background] } } };
		if(requests.isEmpty and: { responders.notNil }) {
			responders.do(_.free);
			responders = nil;
		};
		files.keysValuesDo { |kind, queue|
			if(queue.isEmpty and: { fileResponders[kind].notNil }) {
				fileResponders[kind].do(_.free);
				fileResponders[kind] = nil;
			}
		};
		if(responders.isNil and: { fileResponders.isEmpty }) { CmdPeriod.remove(this) };
	}

	// Cmd-. drops the actions and progress functions of the analyses and model file
	// requests in flight, as it does other actions waiting for the server; the work itself
	// goes on there.
	cmdPeriod {
		requests.clear;
		files.do(_.clear);
		this.prForgetSettled;
	}

	// "Analyse at home, load at the gig": write keeps the newest model in a file, read makes
	// a model from such a file for this instance's source, which then plays as if just
	// analysed. The path is the server's (its machine, its working directory), used as
	// given. action.(this) runs once the file is written, or once the model read is
	// playing; a refusal (no model yet, a file of another plug-in or source, a damaged one)
	// runs onFailure with the server's message instead (posted when there is none), and a
	// refused read leaves the model that plays untouched. The server does both apart from
	// its other work. A read supersedes a background analysis still running, and a newer
	// analysis or read supersedes a read still running (the superseded one's functions are
	// dropped); writes answer in the order sent, and write the model of the analyses and
	// reads sent before them.
	write { |path, action, onFailure| this.prModelFile(\write, path, action, onFailure, thisMethod) }
	read { |path, action, onFailure|
		requests.do { |earlier| if(earlier[\background]) { earlier[\closed] = true } };
		this.prForgetSettled;
		this.prDropFiles(\read);
		this.prModelFile(\read, path, action, onFailure, thisMethod)
	}
	writeMsg { |path| ^[\cmd, this.class.pluginName ++ "/write", id, this.class.checkPath(path)] }
	readMsg { |path| ^[\cmd, this.class.pluginName ++ "/read", id, this.class.checkPath(path)] }
	*checkPath { |path|
		if(path.isString.not or: { path.isEmpty }) {
			Error("%: a model file's path is a non-empty String, not %".format(this.name, path.asCompileString)).throw
		};
		^path
	}

	prModelFile { |kind, path, action, onFailure, method|
		var message;
		this.prCheckLive(method);
		message = this.perform((kind ++ "Msg").asSymbol, path);
		this.prListenFiles(kind);
		files[kind].add([action, onFailure]);
		this.prSend(message);
	}

	// A superseded read answers nothing: its functions go.
	prDropFiles { |kind| files[kind].clear; this.prForgetSettled }

	prListenFiles { |kind|
		var command = this.class.pluginName ++ "/" ++ kind;
		var answer = { |failure|
			var request = files[kind].isEmpty.not.if { files[kind].removeAt(0) };
			request !? {
				this.prForgetSettled;
				case
				{ failure.isNil } { request[0].value(this); if(kind == \read) { this.changed(\analysed) } }
				{ request[1].notNil } { request[1].value(failure, this) }
				{ "%: % of instance % failed: %".format(this.class.name, kind, id, failure).warn }
			}
		};
		if(fileResponders[kind].notNil) { ^this };
		CmdPeriod.add(this);
		fileResponders[kind] = [
			OSCFunc({ answer.(nil) }, ("/" ++ command).asSymbol, server.addr, argTemplate: [id]),
			OSCFunc({ |msg| answer.(msg[2].asString) }, '/fail', server.addr, argTemplate: [command.asSymbol, nil, id])
		];
	}

	// Also frees the synths that play made: without their instance they would only
	// print that it is gone and play silence.
	free { |action|
		this.prCheckLive(thisMethod);
		state = \freed;
		held = nil;
		this.prForgetServer;
		// One not yet started is freed when it starts (a free now would come before it).
		players.do { |player| if(player[1]) { player[0].free } };
		players.clear;
		requests.clear;
		// A write goes on without its instance and still answers; a read is stopped.
		files[\read].clear;
		this.prForgetSettled;
		if(action.notNil) {
			this.prWait(("/" ++ this.class.pluginName ++ "/free").asSymbol, [nil, id], { action.value(this) })
		};
		server.listSendMsg(this.freeMsg);
	}

	isFreed { ^state == \freed }
	isGone { ^state == \gone }

	// The server quit, or booted: no instance of the process the object was made on is left.
	// Whatever waits for that process's replies is dropped (its synths went with it).
	doOnServerQuit { this.prGone(\quit) }
	doOnServerBoot { this.prGone(\boot) }

	prGone { |how|
		state = \gone;
		goneBy = how;
		held = nil;
		this.prForgetServer;
		waits.do(_.free);
		waits.clear;
		players.clear;
		requests.clear;
		files.do(_.clear);
		this.prForgetSettled;
	}

	prForgetServer {
		ServerQuit.remove(this, server);
		ServerBoot.remove(this, server);
	}

	prCheckLive { |method|
		case
		{ state == \freed } {
			Error("%: instance % has been freed; % needs a new one".format(this.class.name, id, method.name)).throw
		}
		{ state == \gone } {
			Error("%: instance % is gone: server '%' has % since it was made, and no instance or buffer "
				"outlives that; for %, read the source into a Buffer again and make a new %(server, buffer, ...)"
				.format(this.class.name, id, server.name,
					if(goneBy == \boot or: { server.serverRunning }) { "rebooted" } { "quit" },
					method.name, this.class.name)).throw
		}
	}

	// A synth that plays this instance to `numChannels` buses from `out` (the same signal on
	// each), its parameters as named controls that start at the current values.
	// Function:play writes the out bus and fades in and out (release works as for any
	// played function). One synth at a time: two would advance one walk in turn.
	play { |out = 0, numChannels = 2, target, addAction = \addToHead|
		var names = this.class.parameterNames, initial = this.slotValues;
		var query = this.class.queryClass, instance = id, synth, player, syncID = UniqueID.next;
		var playing;
		this.prCheckLive(thisMethod);
		this.prCheckAll;
		if(numChannels.isInteger.not or: { numChannels < 1 }) {
			Error("%: numChannels must be a whole number of at least 1, not %"
				.format(this.class.name, numChannels.asCompileString)).throw
		};
		playing = players.select { |p| p[0].isPlaying };
		if(playing.notEmpty) {
			Error("%: instance % is already playing in synth %; free or release it first, or play another instance"
				.format(this.class.name, id, playing[0][0].nodeID)).throw
		};
		synth = { query.ar(instance, *names.collect { |name, i| NamedControl.kr(name, initial[i]) }) ! numChannels }
			.play(target ? server, out, addAction: addAction);
		if(synth.isNil) { ^nil };
		player = [synth, false];
		players.add(player);
		// The language learns of the synth's end from the server's notifications (on for a
		// server booted or watched by the language).
		synth.register(true);
		synth.onFree { players.remove(player) };
		// Started once its SynthDef's d_recv is done: from then on set reaches it directly,
		// and whatever set changed before that reaches it now.
		this.prWait('/synced', [syncID], {
			player[1] = true;
			case
			{ state == \freed } { synth.free }
			{ players.includes(player) and: { this.slotValues != initial } } {
				synth.set(*[names, this.slotValues].flop.flatten)
			}
		});
		server.sendMsg(\sync, syncID);
		^synth
	}

	// The synths that play made and that still play.
	players { ^players.collect(_[0]).select(_.isPlaying) }

	// Names of the columns that frames gives, one value per analysis frame each.
	*frameColumns { ^this.subclassResponsibility(thisMethod) }

	// The analysis frames a model of the current values has: one per hop of the source, and
	// one more. Only a guess when the source is a buffer number (the server then says).
	expectedFrames {
		var source = this[\source], window = this[\windowSize], hop = this[\hopSize];
		if(hop < 1) { hop = window div: 2 };
		if(source.isKindOf(Buffer).not or: { source.numFrames.isNil } or: { hop < 1 }) { ^1 };
		^(source.numFrames div: hop) + 1
	}

	// The analysed model's facts, frame by frame: action.(facts, this) with facts a
	// dictionary of FloatArrays named by frameColumns. The server computes them off its
	// audio thread, from the newest analysis, with the threshold in force. A refusal (nothing
	// analysed yet) runs onFailure with the server's message (posted when there is none).
	frames { |action, onFailure|
		this.prCheckLive(thisMethod);
		this.prFacts("frames", this.expectedFrames, this.class.frameColumns, [], action, onFailure, true);
	}

	// Buffer of rows x columns, the command as its completion message, the answer, the
	// values, the buffer freed. A model of another frame count says so; asked again once.
	prFacts { |suffix, rows, columns, arguments, action, onFailure, retry = false|
		var command = this.class.pluginName ++ "/" ++ suffix, buffer, done, failed;
		var finish = { buffer.free; done.free; failed.free };
		buffer = Buffer.alloc(server, rows, columns.size, { |b| [\cmd, command, id, b.bufnum] ++ arguments });
		done = OSCFunc({
			failed.free;
			buffer.loadToFloatArray(action: { |values|
				var facts = IdentityDictionary.new, width = columns.size;
				columns.do { |name, c|
					facts[name] = FloatArray.fill(rows, { |r| values[r * width + c] })
				};
				finish.value;
				action.value(facts, this)
			})
		}, ("/" ++ command).asSymbol, server.addr, argTemplate: [id]).oneShot;
		failed = OSCFunc({ |msg|
			var message = msg[2].asString, wanted;
			finish.value;
			wanted = message.findRegexp("needs a buffer of ([0-9]+) frames");
			case
			{ retry and: { wanted.size > 1 } } {
				this.prFacts(suffix, wanted[1][1].asInteger, columns, arguments, action, onFailure, false)
			}
			{ onFailure.notNil } { onFailure.value(message, this) }
			{ "%: % of instance % refused: %".format(this.class.name, suffix, id, message).warn }
		}, '/fail', server.addr, argTemplate: [command.asSymbol, nil, id]).oneShot;
	}

	// A window that shows the analysis (VeltraGraphView) and, while it is open, the frame
	// being played as the outputBuffer's report says.
	view { |bounds| ^VeltraGraphView(this, bounds) }
}
