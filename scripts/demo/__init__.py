"""The demo behind `scripts/demo.sh`: each plug-in analyses one sound and plays a
short piece from it in a non-real-time scsynth render; the sound, a record of
what the plug-in reported while playing, and a picture of it go to one folder.

Modules: `harness` (the real-server harness of tests/integration), `source`
(the sound to analyse), `pieces` (what each plug-in plays and when its
parameters move), `render` (score, render and checks), `spectrum` (the
pictures' spectrograms), `pictures`, `progress` (timed step lines), `errors`.
"""
