"""Keeps every list of the plug-ins' parameters in step with their descriptor tables.

The tables come from the C++ descriptor sets themselves, through the
printer built beside this file (veltra_parameter_tables, JSON on its standard
output). From them this module

- writes the blocks between "BEGIN generated" and "END generated" markers:
  the parameter methods of the language classes (plugins/<Name>/<Name>.sc)
  and the plug-in tables of the test harness
  (tests/integration/veltra_harness/plugins.py);
- checks the help files (plugins/<Name>/*.schelp), whose argument texts are
  written by hand: the arguments of `new` and of the query unit's `ar` must be
  the slots in order, every number parameter's text must say its default, and
  an option parameter's text must give each option with its index.

    parameter_files.py --printer PATH --write   rewrite the generated blocks
    parameter_files.py --printer PATH --check   exit 1, listing every mismatch

(the build's `parameter-files` target runs --write with the printer it built).
"""
import argparse
import difflib
import json
import re
import subprocess
import sys
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]
HARNESS = Path("tests/integration/veltra_harness/plugins.py")
# How the language spells the FFT settings' three slots.
FFT_SLOT_NAMES = ("windowSize", "hopSize", "fftSize")
WIDTH = 100
TAB = 4  # columns of a tab, for wrapping the language files


def load_tables(printer):
    """The plug-ins' tables as the printer gives them: a list of
    {"name", "slots", "parameters": [{"name", "displayName", "kind", "slots",
    "default", "options"}]}."""
    out = subprocess.run([str(printer)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


# --- one plug-in's slots ----------------------------------------------------

def language_literal(value):
    """A default as the language files write it: integral values without a point."""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return repr(value)


def language_slots(plugin):
    """[(language name, default or None for a buffer, parameter)], one per argument slot."""
    slots = []
    for p in plugin["parameters"]:
        if p["kind"] == "FFTSettings":
            slots += [(n, d, p) for n, d in zip(FFT_SLOT_NAMES, p["default"])]
        else:
            slots.append((p["name"], p["default"], p))
    return slots


def option_symbols(parameter):
    """The language's symbols for a parameter's options, in option order."""
    return [o.lower() for o in parameter["options"]]


def buffer_names(plugin):
    return [p["name"] for p in plugin["parameters"] if p["kind"] == "Buffer"]


def enum_parameters(plugin):
    return [p for p in plugin["parameters"] if p["kind"] == "Enum"]


# --- text -------------------------------------------------------------------

def wrapped(first, items, last, indent, width=WIDTH, tab=TAB):
    """`first` + items joined by ", " + `last`, broken before an item where a
    line would pass `width` columns; continuation lines start with `indent`."""
    def columns(text):
        return len(text.expandtabs(tab))

    lines, line = [], first
    for i, item in enumerate(items):
        piece = item + (", " if i + 1 < len(items) else last)
        if columns(line + piece.rstrip()) > width and line.strip() not in ("", first.strip()):
            lines.append(line.rstrip())
            line = indent
        line += piece
    lines.append(line)
    return lines


def client_block(plugin):
    """The client class's methods that restate the table."""
    slots = language_slots(plugin)
    names = [n for n, _, _ in slots]
    symbols = ["\\" + n for n in names]
    lines = ["\t*parameterNames {"]
    lines += wrapped("\t\t^#[", symbols, "]", "\t\t\t")
    lines.append("\t}")
    lines.append("\t*bufferParameters { ^#[%s] }" % ", ".join("\\" + n for n in buffer_names(plugin)))
    options = enum_parameters(plugin)
    if options:
        pairs = ", ".join("%s: #[%s]" % (p["name"], ", ".join("\\" + s for s in option_symbols(p)))
                          for p in options)
        lines.append("\t*enumOptions { ^(%s) }" % pairs)
    lines.append("")
    arguments = ["server"] + [n if d is None else "%s = %s" % (n, language_literal(d)) for n, d, _ in slots]
    lines += wrapped("\t*new { |", arguments + ["action"], "|", "\t\t")
    lines += wrapped("\t\t^super.new.initClient(server, [", names, "], action)", "\t\t\t")
    lines.append("\t}")
    return lines


def query_block(plugin):
    """The query unit class's `ar`: the ID, then one input per slot."""
    slots = language_slots(plugin)
    arguments = ["id = 0"] + ["%s = %s" % (n, -1 if d is None else language_literal(d)) for n, d, _ in slots]
    inputs = ["'audio'", "1", "id"] + [n + " ? -1" if d is None else n for n, d, _ in slots]
    lines = wrapped("\t*ar { |", arguments, "|", "\t\t")
    lines += wrapped("\t\t^this.multiNew(", inputs, ")", "\t\t\t")
    lines.append("\t}")
    return lines


def harness_block(tables):
    """The harness's Plugin constants, one per plug-in, and ALL."""
    lines = []
    for plugin in tables:
        constant = plugin["name"].replace("VeltraGraph", "").upper()
        names = ['"%s"' % p["name"] for p in plugin["parameters"]]
        defaults = []
        for p in plugin["parameters"]:
            value = p["default"]
            defaults += [str(v) for v in value] if isinstance(value, list) else ["-1" if value is None else repr(value)]
        lines.append("%s = Plugin(" % constant)
        lines.append('    "%s",' % plugin["name"])
        lines += wrapped("    (", names, "),", "     ")
        lines += wrapped("    (", defaults, "),", "     ")
        options = ['("%s", (%s%s))' % (p["name"], ", ".join('"%s"' % o for o in p["options"]),
                                       "," if len(p["options"]) == 1 else "")
                   for p in enum_parameters(plugin)]
        if options:
            lines.append("    options=(%s,)," % ", ".join(options))
        lines.append(")")
    lines.append("ALL = (%s)" % ", ".join(p["name"].replace("VeltraGraph", "").upper() for p in tables))
    return lines


# --- generated blocks -------------------------------------------------------

def replace_block(text, key, body, comment, path):
    """`text` with the lines between the markers of `key` replaced by `body`."""
    begin = "%s BEGIN generated %s" % (comment, key)
    end = "%s END generated %s" % (comment, key)
    lines = text.split("\n")
    starts = [i for i, line in enumerate(lines) if line.strip().startswith(begin)]
    ends = [i for i, line in enumerate(lines) if line.strip() == end]
    if len(starts) != 1 or len(ends) != 1 or ends[0] < starts[0]:
        raise ValueError("%s: needs one '%s ...' line and one '%s' line after it" % (path, begin, end))
    return "\n".join(lines[:starts[0] + 1] + body + lines[ends[0]:])


def generated_files(tables, root=REPOSITORY):
    """{relative path: (text now, text with every block regenerated)}."""
    files = {}

    def regenerate(path, blocks, comment):
        text = (root / path).read_text()
        new = text
        for key, body in blocks:
            new = replace_block(new, key, body, comment, path)
        files[path] = (text, new)

    for plugin in tables:
        regenerate(Path("plugins") / plugin["name"] / (plugin["name"] + ".sc"),
                   [("client parameters", client_block(plugin)), ("query parameters", query_block(plugin))], "//")
    regenerate(HARNESS, [("plugin tables", harness_block(tables))], "#")
    return files


# --- help files -------------------------------------------------------------

def method_arguments(text, method):
    """[(argument name, its text)] of `method::` in a help file, in order."""
    out, inside = [], False
    for line in text.split("\n"):
        head = line.strip()
        if head.startswith("method::"):
            inside = head.split("::", 1)[1].strip() == method
            continue
        if re.match(r"^\w+::\s*$", head) and not head.startswith("argument::"):
            inside = False  # a new section (examples::, instancemethods::, ...)
        if not inside:
            continue
        if head.startswith("argument::"):
            out.append([head.split("::", 1)[1].strip(), ""])
        elif out:
            out[-1][1] += line + "\n"
    return [tuple(a) for a in out]


def help_mismatches(tables, root=REPOSITORY):
    """Every place where a help file disagrees with a table, as readable lines."""
    problems = []
    for plugin in tables:
        slots = language_slots(plugin)
        names = [n for n, _, _ in slots]
        folder = Path("plugins") / plugin["name"]
        for page, method, expected in ((folder / (plugin["name"] + ".schelp"), "new", ["server"] + names + ["action"]),
                                       (folder / (plugin["name"] + "Query.schelp"), "ar", ["id"] + names)):
            arguments = method_arguments((root / page).read_text(), method)
            given = [n for n, _ in arguments]
            if given != expected:
                problems.append("%s: the arguments of %s are %s; the table gives %s" % (page, method, given, expected))
            if method != "new":
                continue
            texts = dict(arguments)
            for name, default, parameter in slots:
                text = texts.get(name, "")
                if default is not None:
                    stated = re.findall(r"\bDefault (-?\d+(?:\.\d+)?)\b", text)
                    if stated != [language_literal(default)]:
                        problems.append("%s: %s should say 'Default %s.', it says %s"
                                        % (page, name, language_literal(default), stated or "no default"))
                for index, symbol in enumerate(option_symbols(parameter) if parameter["kind"] == "Enum" else []):
                    if "%d (code::\\%s::)" % (index, symbol) not in text:
                        problems.append("%s: %s should name option %d as '%d (code::\\%s::)'"
                                        % (page, name, index, index, symbol))
    return problems


# --- command line -----------------------------------------------------------

def stale_files(files):
    """Unified diffs of the files whose blocks are out of date."""
    diffs = []
    for path, (text, new) in files.items():
        if text != new:
            diffs.append("".join(difflib.unified_diff(text.splitlines(True), new.splitlines(True),
                                                      "%s (now)" % path, "%s (from the tables)" % path)))
    return diffs


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--printer", required=True, help="the built veltra_parameter_tables")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    args = parser.parse_args(argv)
    tables = load_tables(args.printer)
    files = generated_files(tables)
    if args.write:
        for path, (text, new) in files.items():
            if text != new:
                (REPOSITORY / path).write_text(new)
                print("wrote", path)
    problems = help_mismatches(tables) + ([] if args.write else stale_files(files))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
