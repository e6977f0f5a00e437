// Graph granular resynthesis: a randomised walk over a graph of alike frames,
// optionally kept inside clusters, with the source's phases or RTPGHI phases.
VeltraGraphGrain : VeltraGraphClient {
	// BEGIN generated client parameters: from the descriptor table by tools/parameters/parameter_files.py
	*parameterNames {
		^#[\source, \numBands, \threshold, \nClusters, \forgetfulness, \randomness, \phase, \start,
			\outputBuffer, \windowSize, \hopSize, \fftSize, \maxFFTSize]
	}
	*bufferParameters { ^#[\source, \outputBuffer] }
	*enumOptions { ^(phase: #[\original, \rtpghi]) }

	*new { |server, source, numBands = 64, threshold = 0.3, nClusters = 10, forgetfulness = 100,
		randomness = 0.1, phase = 1, start = 0, outputBuffer, windowSize = 2048, hopSize = 512,
		fftSize = -1, maxFFTSize = 16384, action|
		^super.new.initClient(server, [source, numBands, threshold, nClusters, forgetfulness,
			randomness, phase, start, outputBuffer, windowSize, hopSize, fftSize,
			maxFFTSize], action)
	}
	// END generated client parameters

	*reportFrames { ^2 }
	// The per-frame facts of frames, in column order.
	*frameColumns { ^#[\cluster, \barred, \edges] }
}

VeltraGraphGrainQuery : UGen {
	// BEGIN generated query parameters: from the descriptor table by tools/parameters/parameter_files.py
	*ar { |id = 0, source = -1, numBands = 64, threshold = 0.3, nClusters = 10, forgetfulness = 100,
		randomness = 0.1, phase = 1, start = 0, outputBuffer = -1, windowSize = 2048, hopSize = 512,
		fftSize = -1, maxFFTSize = 16384|
		^this.multiNew('audio', 1, id, source ? -1, numBands, threshold, nClusters, forgetfulness,
			randomness, phase, start, outputBuffer ? -1, windowSize, hopSize, fftSize, maxFFTSize)
	}
	// END generated query parameters
	checkInputs { ^this.checkValidInputs }
}
