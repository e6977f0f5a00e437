// Loop point search: loops the source between the candidate frame pair
// nearest to the requested start and end.
VeltraGraphLoop : VeltraGraphClient {
	// BEGIN generated client parameters: from the descriptor table by tools/parameters/parameter_files.py
	*parameterNames {
		^#[\source, \numBands, \threshold, \quantize, \start, \end, \outputBuffer, \windowSize,
			\hopSize, \fftSize, \maxFFTSize]
	}
	*bufferParameters { ^#[\source, \outputBuffer] }
	*enumOptions { ^(quantize: #[\no, \yes]) }

	*new { |server, source, numBands = 64, threshold = 0.3, quantize = 0, start = 0, end = 1,
		outputBuffer, windowSize = 1024, hopSize = -1, fftSize = -1, maxFFTSize = 16384, action|
		^super.new.initClient(server, [source, numBands, threshold, quantize, start, end,
			outputBuffer, windowSize, hopSize, fftSize, maxFFTSize], action)
	}
	// END generated client parameters

	*reportFrames { ^4 }
	// The per-frame facts of frames, in column order.
	*frameColumns { ^#[\boundary, \loopStarts] }

	// The n candidate loops nearest to start and end (fractions of the source), nearest
	// first: action.(loops, this) with loops a dictionary of FloatArrays \start, \end (frames,
	// end exclusive) and \distance (frames from the request); fewer when the model has fewer.
	loops { |n = 8, start = 0, end = 1, action, onFailure|
		this.prCheckLive(thisMethod);
		if(n.isInteger.not or: { n < 1 }) {
			Error("%: loops needs a count of at least 1, not %".format(this.class.name, n.asCompileString)).throw
		};
		this.prFacts("loops", n, #[\start, \end, \distance], [n, start.asFloat, end.asFloat], { |loops|
			// Rows the model has no candidate for come last, all -1.
			var count = loops[\start].count { |frame| frame >= 0 };
			loops.keysDo { |key| loops[key] = loops[key].copyRange(0, count - 1) };
			action.value(loops, this)
		}, onFailure)
	}
}

VeltraGraphLoopQuery : UGen {
	// BEGIN generated query parameters: from the descriptor table by tools/parameters/parameter_files.py
	*ar { |id = 0, source = -1, numBands = 64, threshold = 0.3, quantize = 0, start = 0, end = 1,
		outputBuffer = -1, windowSize = 1024, hopSize = -1, fftSize = -1, maxFFTSize = 16384|
		^this.multiNew('audio', 1, id, source ? -1, numBands, threshold, quantize, start, end,
			outputBuffer ? -1, windowSize, hopSize, fftSize, maxFFTSize)
	}
	// END generated query parameters
	checkInputs { ^this.checkValidInputs }
}
