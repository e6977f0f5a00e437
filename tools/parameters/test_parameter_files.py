"""Every list of the parameters outside C++ agrees with the descriptor tables.

The tables come from the printer built from the real descriptor sets
(VELTRA_PARAMETER_TABLES, else build/tools/parameters/veltra_parameter_tables).
The first tests check the repository; the others show that a change on either
side, in a table or in a file, is caught.
"""
import copy
import os
import shutil
import sys
from pathlib import Path

import pytest

import parameter_files as pf

REPOSITORY = pf.REPOSITORY
PRINTER = Path(os.environ.get("VELTRA_PARAMETER_TABLES",
                              REPOSITORY / "build" / "tools" / "parameters" / "veltra_parameter_tables"))
LOOP_SC = Path("plugins/VeltraGraphLoop/VeltraGraphLoop.sc")
LOOP_HELP = Path("plugins/VeltraGraphLoop/VeltraGraphLoop.schelp")
LOOP_QUERY_HELP = Path("plugins/VeltraGraphLoop/VeltraGraphLoopQuery.schelp")
REGENERATE = "regenerate with: cmake --build <build> --target parameter-files"


@pytest.fixture(scope="module")
def tables():
    if not PRINTER.is_file():
        pytest.fail(f"the table printer is not built: {PRINTER}")
    return pf.load_tables(PRINTER)


def stale_paths(tables, root=REPOSITORY):
    return {path for path, (text, new) in pf.generated_files(tables, root).items() if text != new}


def pages_with_problems(tables, root=REPOSITORY):
    return {problem.split(":", 1)[0] for problem in pf.help_mismatches(tables, root)}


def test_generated_blocks_are_what_the_tables_give(tables):
    diffs = pf.stale_files(pf.generated_files(tables))
    assert not diffs, REGENERATE + "\n" + "\n".join(diffs)


def test_help_files_document_every_slot_with_its_default_and_options(tables):
    assert pf.help_mismatches(tables) == []


def test_the_printer_gives_a_table_for_every_plugin_folder(tables):
    folders = sorted(f.name for f in (REPOSITORY / "plugins").iterdir() if (f / (f.name + ".sc")).is_file())
    assert [p["name"] for p in tables] == folders
    for plugin in tables:
        assert plugin["slots"] == sum(p["slots"] for p in plugin["parameters"]), plugin["name"]


def loop_parameter(tables, name):
    return next(p for p in tables[1]["parameters"] if p["name"] == name)


def rename(tables):
    loop_parameter(tables, "quantize")["name"] = "quantise"


def reorder(tables):
    parameters = tables[1]["parameters"]
    parameters[4], parameters[5] = parameters[5], parameters[4]  # start, end


def change_default(tables):
    loop_parameter(tables, "threshold")["default"] = 0.25


def change_fft_default(tables):
    loop_parameter(tables, "fftSettings")["default"] = [2048, -1, -1]


def change_option(tables):
    loop_parameter(tables, "quantize")["options"] = ["No", "Always"]


def add_parameter(tables):
    tables[1]["parameters"].insert(6, {"name": "smoothing", "displayName": "Smoothing", "kind": "Long",
                                       "slots": 1, "default": 3, "options": []})


BOTH_PAGES = {str(LOOP_HELP), str(LOOP_QUERY_HELP)}


@pytest.mark.parametrize("change,pages", [
    (rename, BOTH_PAGES),
    (reorder, BOTH_PAGES),
    (change_default, {str(LOOP_HELP)}),
    (change_fft_default, {str(LOOP_HELP)}),
    (change_option, {str(LOOP_HELP)}),
    (add_parameter, BOTH_PAGES),
], ids=lambda v: getattr(v, "__name__", ""))
def test_a_changed_table_leaves_the_files_that_list_it_stale(tables, change, pages):
    changed = copy.deepcopy(tables)
    change(changed)
    assert stale_paths(changed) == {LOOP_SC, pf.HARNESS}
    assert pages_with_problems(changed) == pages


@pytest.fixture
def copied_tree(tmp_path):
    """The files the checks read, copied, so that a test may spoil them."""
    shutil.copytree(REPOSITORY / "plugins", tmp_path / "plugins")
    (tmp_path / pf.HARNESS).parent.mkdir(parents=True)
    shutil.copy(REPOSITORY / pf.HARNESS, tmp_path / pf.HARNESS)
    return tmp_path


def edit(root, path, old, new):
    text = (root / path).read_text()
    assert old in text
    (root / path).write_text(text.replace(old, new, 1))


@pytest.mark.parametrize("path,old,new,stale,pages", [
    # generated blocks edited by hand: a default of the query unit, a harness key
    (LOOP_SC, "maxFFTSize = 16384|", "maxFFTSize = 8192|", {LOOP_SC}, set()),
    (pf.HARNESS, '"forget",', '"forgot",', {pf.HARNESS}, set()),
    # help pages: an argument misnamed, a default misstated, an option misnumbered
    (LOOP_QUERY_HELP, "argument:: end\n", "argument:: stop\n", set(), {str(LOOP_QUERY_HELP)}),
    (LOOP_HELP, "Default 1024.", "Default 2048.", set(), {str(LOOP_HELP)}),
    (LOOP_HELP, "1 (code::\\yes::)", "2 (code::\\yes::)", set(), {str(LOOP_HELP)}),
], ids=["sc-block", "harness-block", "help-name", "help-default", "help-option"])
def test_a_hand_edit_that_departs_from_the_tables_is_reported(tables, copied_tree, path, old, new, stale, pages):
    edit(copied_tree, path, old, new)
    assert stale_paths(tables, copied_tree) == stale
    assert pages_with_problems(tables, copied_tree) == pages


def test_a_file_without_its_markers_is_refused(tables, copied_tree):
    edit(copied_tree, LOOP_SC, "\t// END generated query parameters\n", "")
    with pytest.raises(ValueError, match="END generated query parameters"):
        pf.generated_files(tables, copied_tree)


def test_demo_pieces_set_only_slots_the_plugins_have():
    sys.path.insert(0, str(REPOSITORY))
    from scripts.demo import pieces

    assert {piece.name for piece in pieces.ALL} == {"VeltraGraphGrain", "VeltraGraphLoop", "VeltraGraphPlay"}
    for piece in pieces.ALL:
        named = set(piece.settings).union(*(change.controls for change in piece.changes))
        assert named <= set(piece.plugin.slot_names), (piece.name, named - set(piece.plugin.slot_names))
