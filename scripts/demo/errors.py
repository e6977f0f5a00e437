"""The one failure the demo reports to its user."""


class DemoError(Exception):
    """A failure with a message meant for the person running the demo: what went
    wrong and, where it helps, what to do. The command line prints it without a
    traceback and exits with status 1."""
