// Graph playback: plays on from a start point and, after a minimum run,
// jumps to a frame that sounds alike elsewhere in the source.
VeltraGraphPlay : VeltraGraphClient {
	// BEGIN generated client parameters: from the descriptor table by tools/parameters/parameter_files.py
	*parameterNames {
		^#[\source, \numBands, \threshold, \minDur, \minDist, \forget, \start, \outputBuffer,
			\windowSize, \hopSize, \fftSize, \maxFFTSize]
	}
	*bufferParameters { ^#[\source, \outputBuffer] }

	*new { |server, source, numBands = 64, threshold = 0.3, minDur = 10, minDist = 10, forget = 1,
		start = 0, outputBuffer, windowSize = 2048, hopSize = 512, fftSize = -1, maxFFTSize = 16384,
		action|
		^super.new.initClient(server, [source, numBands, threshold, minDur, minDist, forget, start,
			outputBuffer, windowSize, hopSize, fftSize, maxFFTSize], action)
	}
	// END generated client parameters

	*reportFrames { ^2 }
	// The per-frame facts of frames, in column order.
	*frameColumns { ^#[\edges, \nearest] }
}

VeltraGraphPlayQuery : UGen {
	// BEGIN generated query parameters: from the descriptor table by tools/parameters/parameter_files.py
	*ar { |id = 0, source = -1, numBands = 64, threshold = 0.3, minDur = 10, minDist = 10,
		forget = 1, start = 0, outputBuffer = -1, windowSize = 2048, hopSize = 512, fftSize = -1,
		maxFFTSize = 16384|
		^this.multiNew('audio', 1, id, source ? -1, numBands, threshold, minDur, minDist, forget,
			start, outputBuffer ? -1, windowSize, hopSize, fftSize, maxFFTSize)
	}
	// END generated query parameters
	checkInputs { ^this.checkValidInputs }
}
