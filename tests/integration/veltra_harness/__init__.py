"""Harness for driving scsynth with the Veltra plug-ins from Python tests.

Modules: `osc` (OSC encoding and decoding through liblo), `score` (non-real-time
score files), `synthdef` (SynthDef files), `nrt` (non-real-time renders),
`rtserver` (a JACK dummy server with scsynth on UDP), `plugins` (where the
plug-ins are and what each declares).
"""
