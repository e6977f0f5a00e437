# labelled point sets
