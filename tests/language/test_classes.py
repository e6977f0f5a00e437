"""The class files in the real language, without a server: they compile, the
query unit classes make units with the inputs the plug-ins read, and the
client objects make the commands the plug-ins expect."""
import shutil

import pytest

import reference
from reference import ALL, IDS
from sclang import CLASS_FOLDERS, REPO_ROOT


def test_class_library_compiles_with_the_classes(sclang):
    run = sclang.run("classes.scd", clients=IDS, folders=[str(f) for f in CLASS_FOLDERS])
    compiling = run.output.split("compile done")[0]
    assert "compile done" in run.output, run.output
    for folder in CLASS_FOLDERS:
        assert f"Compiling directory '{folder}'" in compiling, run.output
    assert "ERROR" not in compiling and "WARNING" not in compiling, compiling
    run.assert_checks(*(f"{kind}-{name}" for name in IDS for kind in ("client", "query", "queryClass")),
                      "no-overrides")
    assert run.returncode == 0, run.output


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_query_synthdef_has_two_inputs_then_one_per_slot(sclang, plugin):
    run = sclang.run("query_synthdef.scd", query=plugin.query, slotNames=plugin.slot_names,
                     defaults=plugin.defaults)
    run.assert_checks("input-count", "audio-rate-one-output", "id-input", "defaults",
                      "keywords-in-slot-order", "buffers-and-controls")
    assert run.returncode == 0, run.output


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_client_messages_carry_every_slot_in_order(sclang, plugin):
    run = sclang.run("client_messages.scd", client=plugin.name, slotNames=plugin.slot_names,
                     defaults=plugin.defaults, optionNames=list(plugin.options),
                     optionLists=list(plugin.options.values()))
    option_checks = [f"option-{p}-{o}" for p, opts in plugin.options.items() for o in opts]
    option_checks += [f"bad-option-{p}" for p in plugin.options]
    run.assert_checks("parameterNames", "new-defaults", "ids-distinct", "analyze-free-msgs",
                      "names-in-slot-order", "at", "setMsg", "buffers-by-number",
                      "unknown-parameter", *option_checks)
    assert run.returncode == 0, run.output


# Help pages as installed: class pages beside their classes, guides in sclang/Guides.
CLASS_PAGES = sorted((REPO_ROOT / "plugins").glob("*/*.schelp")) + sorted((REPO_ROOT / "sclang").glob("*.schelp"))
GUIDE_PAGES = sorted((REPO_ROOT / "sclang" / "Guides").glob("*.schelp"))
CLIENT_CATEGORIES = ["Libraries>VeltraGraph"]
QUERY_CATEGORIES = {"VeltraGraphGrainQuery": ["UGens>Generators>Granular", "UGens>Buffer"],
                    "VeltraGraphLoopQuery": ["UGens>Buffer"], "VeltraGraphPlayQuery": ["UGens>Buffer"]}


def test_help_files_parse_and_match_the_classes(sclang):
    names = [f.stem for f in CLASS_PAGES]
    assert sorted(names) == sorted(IDS + [p.query for p in ALL] + ["VeltraGraphClient", "VeltraGraphView"])
    assert [f.stem for f in GUIDE_PAGES] == ["VeltraGraph"]
    run = sclang.run("help_files.scd", files=CLASS_PAGES + GUIDE_PAGES,
                     classes=names + [""] * len(GUIDE_PAGES))
    run.assert_checks(*(f"{kind}-{n}" for n in names
                        for kind in ("parses", "methods-exist", "examples-compile")),
                      *(f"{kind}-{f.stem}" for f in GUIDE_PAGES for kind in ("parses", "examples-compile")))
    assert run.returncode == 0, run.output


def test_help_pages_render_without_a_warning(sclang, tmp_path):
    root = tmp_path / "extension"
    for folder, pages in (("Classes", CLASS_PAGES), ("Guides", GUIDE_PAGES)):
        (root / "HelpSource" / folder).mkdir(parents=True)
        for page in pages:
            shutil.copy(page, root / "HelpSource" / folder / page.name)
    docs = [f"Classes/{f.stem}" for f in CLASS_PAGES] + [f"Guides/{f.stem}" for f in GUIDE_PAGES]
    categories = [QUERY_CATEGORIES.get(d.split("/")[1], CLIENT_CATEGORIES) for d in docs]
    run = sclang.run("help_render.scd", root=root, docs=docs, categories=categories,
                     classes=IDS + [p.query for p in ALL] + ["VeltraGraphClient", "VeltraGraphView"])
    names = [d.replace("/", "-") for d in docs]
    run.assert_checks(*(f"{kind}-{n}" for n in names for kind in ("indexed", "categories", "rendered")),
                      *(f"documented-{c}" for c in IDS + [p.query for p in ALL] + ["VeltraGraphClient", "VeltraGraphView"]))
    indexing = run.output.split("INDEX BEGIN", 1)[1].split("INDEX END", 1)[0]
    assert not [line for line in indexing.splitlines() if str(root) in line], indexing
    for doc in docs:
        posted = run.output.split(f"RENDER BEGIN {doc}\n", 1)[1].split(f"RENDER END {doc}", 1)[0]
        assert posted.strip() == "", f"{doc}:\n{posted}"
    assert run.returncode == 0, run.output


@pytest.mark.parametrize("plugin", ALL, ids=IDS)
def test_client_protocol_against_a_stand_in_server(sclang, plugin):
    run = sclang.run("client_protocol.scd", client=plugin.name, slotNames=plugin.slot_names,
                     reportFrames=plugin.report_frames)
    run.assert_checks("no-server", "freed-buffer", "no-source",
                      *(f"string-{name}" for name in plugin.slot_names), "refused-sends-nothing",
                      "report-size-sends", "held-until-new-reply", "held-sent-in-order",
                      "set-after-reply-direct", *(f"replies-{k}" for k in range(8)),
                      *(f"failures-{k}" for k in range(9)), "failure-posted-action-silent", "progress",
                      "source-freed-later", "source-given-again", "cmd-period-new", "cmd-period-analyze",
                      "freed-refuses", "freed-action-silent", "other-server-buffer", "same-address-buffer",
                      "gone-drops-pending", "gone-refuses-quit", "gone-refuses-reboot")
    # The wrong size gets one warning naming the size needed; the right size none.
    text = run.output
    wrong = text.split("NOTE report-size-wrong", 1)[1].split("NOTE report-size-right", 1)[0]
    right = text.split("NOTE report-size-right", 1)[1].split("NOTE report-size-end", 1)[0]
    assert f"WARNING: {plugin.name}: outputBuffer has {plugin.report_frames + 1} frames, but the report " \
           f"needs exactly {plugin.report_frames}" in wrong, wrong
    assert "WARNING" not in right, right
    # A failure nobody listens for: one line each, with the class, the ID and the server's message.
    ident = text.split("NOTE failure-posted ", 1)[1].split("\n", 1)[0]
    posted = text.split(f"NOTE failure-posted {ident}", 1)[1].split("NOTE failure-posted-end", 1)[0]
    failures = [line for line in posted.splitlines() if line.strip()]
    assert failures == [
        f"WARNING: {plugin.name}: the analysis of instance {ident} failed: Not enough memory to analyse the source",
        f"WARNING: {plugin.name}: the analysis of instance {ident} failed: Empty source buffer"], posted
    assert run.returncode == 0, run.output
