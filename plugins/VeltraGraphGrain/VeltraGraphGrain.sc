// Graph granular resynthesis: a randomised walk over a graph of alike frames,
// optionally kept inside clusters, with the source's phases or RTPGHI phases.
VeltraGraphGrain : VeltraGraphClient {
	*parameterNames {
		^#[\source, \numBands, \threshold, \nClusters, \forgetfulness, \randomness, \phase, \start,
			\outputBuffer, \windowSize, \hopSize, \fftSize, \maxFFTSize]
	}
	*enumOptions { ^(phase: #[\original, \rtpghi]) }

	*reportFrames { ^2 }

	*new { |server, source, numBands = 64, threshold = 0.3, nClusters = 10, forgetfulness = 100,
		randomness = 0.1, phase = 1, start = 0, outputBuffer, windowSize = 2048, hopSize = 512,
		fftSize = -1, maxFFTSize = 16384, action|
		^super.new.initClient(server, [source, numBands, threshold, nClusters, forgetfulness,
			randomness, phase, start, outputBuffer, windowSize, hopSize, fftSize, maxFFTSize], action)
	}
}

VeltraGraphGrainQuery : UGen {
	*ar { |id = 0, source = -1, numBands = 64, threshold = 0.3, nClusters = 10, forgetfulness = 100,
		randomness = 0.1, phase = 1, start = 0, outputBuffer = -1, windowSize = 2048, hopSize = 512,
		fftSize = -1, maxFFTSize = 16384|
		^this.multiNew('audio', 1, id, source ? -1, numBands, threshold, nClusters, forgetfulness,
			randomness, phase, start, outputBuffer ? -1, windowSize, hopSize, fftSize, maxFFTSize)
	}
	checkInputs { ^this.checkValidInputs }
}
