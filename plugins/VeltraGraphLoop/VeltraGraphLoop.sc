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
