// A window onto one instance's analysis: the source's waveform overview, the analysis's
// frames underneath (Grain's clusters as colours, its barred frames dark; Play's edges as
// brightness; Loop's boundary marks and loop starts), Loop's nearest candidate loops as
// bands, and the frame being played, as the instance's outputBuffer reports it.
//
// The facts come from the server (frames, loops), once when the window opens and again
// after every analysis of the instance that succeeds. The report is polled about 25 times
// a second while the window is open and no longer once it closes. Loop reports its loop,
// not its position: the cursor there runs through the loop at one frame per hop, from the
// moment the loop was seen.
VeltraGraphView {
	classvar <>pollPeriod = 0.04;
	var <client, <window, <userView, <facts, <loops, <overview, <report, poller, loopSeen;

	*new { |client, bounds| ^super.new.init(client, bounds) }

	init { |argClient, bounds|
		client = argClient;
		window = Window("% %".format(client.class.name, client.id), bounds ? Rect(100, 100, 720, 260));
		userView = UserView(window, window.view.bounds).resize_(5).background_(Color.grey(0.1));
		userView.drawFunc = { |view| this.draw(view.bounds.moveTo(0, 0)) };
		window.onClose = { this.stop };
		client.addDependant(this);
		window.front;
		this.refresh;
		this.readOverview;
		this.start;
	}

	// Reads the facts again (after an analysis: update does it by itself).
	refresh {
		client.frames({ |newFacts|
			facts = newFacts;
			if(client.respondsTo(\loops)) {
				client.loops(8, client[\start], client[\end], { |found| loops = found; this.redraw })
			};
			this.redraw
		}, { |message| "%: %".format(this.class.name, message).postln })
	}

	update { |who, what| if(what == \analysed and: { window.notNil and: { window.isClosed.not } }) { this.refresh } }

	// Peak per column of the source, 1024 columns.
	readOverview {
		var source = client[\source];
		if(source.isKindOf(Buffer).not) { ^this };
		source.loadToFloatArray(action: { |samples|
			var columns = 1024, channels = source.numChannels.max(1);
			var per = max(1, samples.size div: channels div: columns);
			overview = FloatArray.fill(columns, { |c|
				var first = c * per * channels;
				if(first >= samples.size) { 0 } {
					samples.copyRange(first, min(samples.size, first + (per * channels)) - 1).abs.maxItem
				}
			});
			this.redraw
		})
	}

	start {
		var buffer = client[\outputBuffer];
		if(buffer.isNumber) { buffer = Buffer.cachedBufferAt(client.server, buffer) };
		if(buffer.isKindOf(Buffer).not) { ^this };
		poller = Routine({
			loop {
				buffer.getn(0, client.class.reportFrames, { |values|
					if(values != report) {
						if(report.isNil or: { values[0] != report[0] or: { values[1] != report[1] } }) {
							loopSeen = Main.elapsedTime
						};
						report = values
					};
					this.redraw
				});
				pollPeriod.wait
			}
		}).play(SystemClock);
	}

	stop {
		poller.stop;
		poller = nil;
		client.removeDependant(this);
	}

	isPolling { ^poller.notNil and: { poller.isPlaying } }

	front { window.front }
	close { window.close }

	redraw { { if(window.isClosed.not) { userView.refresh } }.defer }

	// The frame the playing synth is on, as far as the view knows (nil before a report).
	frame {
		var start, length, hop, elapsed;
		if(report.isNil) { ^nil };
		if(client.class.reportFrames != 4) { ^report[0] };
		start = report[0];
		length = max(1, report[1] - report[0]);
		hop = client[\hopSize];
		if(hop < 1) { hop = client[\windowSize] div: 2 };
		elapsed = (Main.elapsedTime - (loopSeen ? Main.elapsedTime)) * (client.server.sampleRate ? 44100) / hop;
		^start + (elapsed.floor % length)
	}

	// The window's picture, also into `path` when given (png or jpg).
	image { |path|
		var picture = Image.fromWindow(window.view);
		if(path.notNil) { picture.write(path) };
		^picture
	}

	draw { |bounds|
		var frames = facts !? { facts.values.first.size } ? 0;
		var strip = bounds.height * 0.3, top = bounds.height - strip;
		var x = { |frame| frame / frames.max(1) * bounds.width };
		var width = bounds.width / frames.max(1);
		overview !? {
			Pen.strokeColor = Color.grey(0.7);
			overview.do { |peak, c|
				var px = c / overview.size * bounds.width, h = peak.min(1) * top * 0.45;
				Pen.line(px @ (top * 0.5 - h), px @ (top * 0.5 + h))
			};
			Pen.stroke;
		};
		if(frames == 0) { ^this };
		this.drawFrames(bounds, top, strip, x, width);
		loops !? {
			loops[\start].size.do { |k|
				var s = loops[\start][k], e = loops[\end][k];
				Pen.fillColor = Color(1, 0.6, 0.1, 0.12);
				Pen.fillRect(Rect(x.(s), top * (0.1 + (0.8 * k / 8)), x.(e) - x.(s), top * 0.1))
			}
		};
		this.frame !? { |current|
			if(client.class.reportFrames == 4) {
				Pen.fillColor = Color(0.2, 0.8, 1, 0.25);
				Pen.fillRect(Rect(x.(report[0]), 0, x.(report[1]) - x.(report[0]), top));
			};
			Pen.fillColor = Color.white;
			Pen.fillRect(Rect(x.(current), 0, width.max(2), bounds.height));
		};
	}

	drawFrames { |bounds, top, strip, x, width|
		var frames = facts.values.first.size;
		case
		{ facts[\cluster].notNil } {
			var count = facts[\cluster].maxItem + 1;
			frames.do { |t|
				Pen.fillColor = if(facts[\barred][t] > 0) { Color.grey(0.25) } {
					Color.hsv((facts[\cluster][t] / count.max(1)).wrap(0, 0.999), 0.7, 0.9)
				};
				Pen.fillRect(Rect(x.(t), top, width + 0.5, strip))
			}
		}
		{ facts[\boundary].notNil } {
			var most = facts[\loopStarts].maxItem.max(1);
			frames.do { |t|
				var h = facts[\loopStarts][t] / most * strip;
				Pen.fillColor = Color(1, 0.6, 0.1);
				Pen.fillRect(Rect(x.(t), bounds.height - h, width + 0.5, h));
				if(facts[\boundary][t] > 0) {
					Pen.fillColor = Color.white;
					Pen.fillRect(Rect(x.(t), top, 1, strip))
				}
			}
		}
		{
			var most = facts[\edges].maxItem.max(1);
			frames.do { |t|
				Pen.fillColor = Color.hsv(0.6, 0.6, (facts[\edges][t] / most).sqrt.clip(0.1, 1));
				Pen.fillRect(Rect(x.(t), top, width + 0.5, strip))
			}
		}
	}
}
