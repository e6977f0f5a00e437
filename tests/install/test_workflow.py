"""The hosted workflow (.github/workflows/build.yml) stays in step with the tree.

It cannot run here, so what it calls is checked instead: the scripts and
their options, the CMake cache variables, the test labels, the variables the
scripts read; and the release version is the same wherever it is shown.
"""
import re
from pathlib import Path

import pytest
import yaml

REPO = Path(__file__).resolve().parents[2]
WORKFLOW = REPO / ".github" / "workflows" / "build.yml"
SYSTEMS = ("linux", "macos", "windows")


def cmake_sources():
    files = [REPO / "CMakeLists.txt", *REPO.glob("cmake/*.cmake")]
    files += [p for p in REPO.rglob("CMakeLists.txt") if not p.relative_to(REPO).parts[0].startswith("build")]
    return "\n".join(p.read_text() for p in files)


@pytest.fixture(scope="module")
def jobs():
    return yaml.safe_load(WORKFLOW.read_text())["jobs"]


def commands(job):
    """Each shell command of a job's steps, one per line or per && / ; / | part."""
    for step in job["steps"]:
        for line in step.get("run", "").splitlines():
            yield from (part.strip() for part in re.split(r"&&|;|\|", line) if part.strip())


def script_calls(job):
    """(script path, options) for each call of a script of the tree."""
    for command in commands(job):
        for match in re.finditer(r"\b((?:scripts|tools)/[\w./-]+)(.*)", command):
            yield match.group(1), re.findall(r"(?<!\S)(--[\w-]+)", match.group(2))


def test_every_system_builds_tests_and_packs(jobs):
    assert set(SYSTEMS) <= set(jobs)
    for name in SYSTEMS:
        called = {path for path, _ in script_calls(jobs[name])}
        assert {"scripts/build.sh", "scripts/release.sh"} <= called, name
        assert any(re.search(r"\bctest\b.*-L unit\b", c) for c in commands(jobs[name])), name


def test_the_scripts_and_their_options_exist(jobs):
    for name, job in jobs.items():
        for path, options in script_calls(job):
            script = REPO / path
            assert script.is_file(), f"{name}: {path} is not in the tree"
            text = script.read_text()
            for option in options:
                assert re.search(rf"(^|[\s|(]){re.escape(option)}\)", text, re.M), f"{name}: {path} has no {option}"


def test_the_cmake_variables_and_test_labels_exist(jobs):
    cmake = cmake_sources()
    for name, job in jobs.items():
        for command in commands(job):
            for variable in re.findall(r"-D([A-Za-z_]\w*)=", command):
                assert variable.startswith("CMAKE_") or re.search(rf"\b{variable}\b", cmake), \
                    f"{name}: no CMake variable {variable}"
            for label in re.findall(r"\bctest\b.*?-L\s+(\w+)", command):
                assert re.search(rf"LABELS\s+{label}\b|veltra_add_pytest_modules\({label}\b", cmake), \
                    f"{name}: no test label {label}"


def test_the_variables_it_sets_are_read(jobs):
    scripts = "\n".join(p.read_text() for p in (REPO / "scripts").glob("*.sh"))
    workflow = yaml.safe_load(WORKFLOW.read_text())
    blocks = [workflow.get("env", {})] + [step.get("env", {}) for job in jobs.values() for step in job["steps"]]
    for block in blocks:
        for variable in block:
            if variable.startswith("VELTRA_"):
                assert re.search(rf"\b{variable}\b", scripts), f"no script reads {variable}"


def test_the_release_version_is_the_same_everywhere():
    version = (REPO / "VERSION").read_text().strip()
    assert re.fullmatch(r"(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)", version), version
    headings = re.findall(r"^## \[?(\d+\.\d+\.\d+)\]?", (REPO / "CHANGELOG.md").read_text(), re.M)
    assert headings and headings[0] == version, "CHANGELOG.md: the newest entry is not VERSION's"
    guide = (REPO / "sclang" / "Guides" / "VeltraGraph.schelp").read_text()
    assert re.search(rf"^Version {re.escape(version)}\b", guide, re.M), "the guide does not name VERSION's release"
