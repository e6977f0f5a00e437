"""`scripts/setup.sh --user` lists what the users' build needs, and nothing of the developers' tools.

A fresh machine cannot be had here, so the build is held to the list instead:
`scripts/build.sh --user` is configured in an empty folder (its build step
skipped), and every program and CMake package file the configuration found, and
every header the compiler read for the targets of that configuration (the
dependency files of the same targets in this build tree), must come from a
package of the list or one it depends on.
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from veltra_harness import plugins

REPO = Path(__file__).resolve().parents[2]
SETUP = REPO / "scripts" / "setup.sh"

pytestmark = pytest.mark.skipif(not shutil.which("dpkg") or not shutil.which("apt-cache"),
                                reason="needs a Debian system (dpkg, apt-cache)")


def listed(*args):
    run = subprocess.run(["bash", str(SETUP), *args, "--list"], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout.split()


def dependency_closure(packages):
    """The packages and everything they depend on, alternatives and virtual packages included."""
    run = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                          "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *packages],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    names = set()
    for line in run.stdout.splitlines():
        name = line.split(":", 1)[1] if line.startswith(" ") and ":" in line else line
        names.add(name.strip().strip("<>").split(":")[0])
    return names


def owners(paths):
    """{path: set of packages} for every path dpkg knows; paths no package holds are left out."""
    found = {}
    run = subprocess.run(["dpkg", "-S", *sorted(paths)], capture_output=True, text=True, timeout=60)
    for line in run.stdout.splitlines():
        if line.startswith("diversion "):
            continue
        packages, _, path = line.partition(": ")
        found[path.strip()] = {p.strip().split(":")[0] for p in packages.split(",")}
    return found


def owner_of(path, known):
    """The packages that hold `path`, through any symbolic links on the way (e.g. /usr/bin/c++)."""
    for candidate in (path, os.path.realpath(path)):
        if candidate in known:
            return known[candidate]
    return None


@pytest.fixture(scope="module")
def user_tree(tmp_path_factory):
    """A tree configured by `scripts/build.sh --user`; the build step is skipped by a cmake shim."""
    folder = tmp_path_factory.mktemp("user-build")
    shim = folder / "bin"
    shim.mkdir()
    real = shutil.which("cmake")
    (shim / "cmake").write_text(f'#!/bin/sh\n[ "$1" = --build ] && exit 0\nexec "{real}" "$@"\n')
    (shim / "cmake").chmod(0o755)
    tree = folder / "tree"
    run = subprocess.run(["bash", str(REPO / "scripts" / "build.sh"), "--user"],
                         env={**os.environ, "PATH": f"{shim}:{os.environ['PATH']}", "VELTRA_BUILD_DIR": str(tree)},
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    return tree


def configured_files(tree):
    """Programs and package configuration files that the configuration took from the system."""
    files = set()
    for line in (tree / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(("//", "#")) or "=" not in line or ":" not in line.split("=", 1)[0]:
            continue
        key, value = line.split("=", 1)
        name, kind = key.rsplit(":", 1)
        path = Path(value)
        if not value.startswith("/usr/") or not path.exists():
            continue
        if kind == "FILEPATH" and path.is_file():
            files.add(str(path))
        elif name.endswith("_DIR") and path.is_dir():
            # A package found through its CMake configuration: <Name>Config.cmake or <name>-config.cmake.
            files |= {str(f) for f in path.iterdir() if f.name.lower().endswith(("config.cmake", "-config.cmake"))}
    return files


def compiled_headers(tree):
    """Every system header read when compiling the targets of `tree`, from this build tree's
    dependency files of the same targets."""
    build = plugins.build_dir()
    targets = sorted(p.relative_to(tree) for p in tree.rglob("CMakeFiles/*.dir") if p.is_dir())
    headers, compiled = set(), []
    for target in targets:
        sources = (tree / target / "build.make")
        if not sources.is_file() or ".o:" not in sources.read_text():
            continue  # a custom target, nothing compiled
        depfiles = list((build / target).rglob("*.o.d"))
        assert depfiles, f"{build / target} has no dependency files: build this tree first"
        compiled.append(str(target))
        for depfile in depfiles:
            text = depfile.read_text().replace("\\\n", " ")
            for word in text.split(":", 1)[1].split():
                if word.startswith("/usr/"):
                    headers.add(os.path.normpath(word))
    return compiled, headers


def test_the_user_list_leaves_out_the_developers_tools():
    user, everything = listed("--user"), listed()
    assert user and set(user) <= set(everything)
    for tool in ("clang", "googletest", "libgtest-dev", "libbenchmark-dev", "python3-matplotlib",
                 "python3-pytest", "jackd2", "liblo-dev"):
        assert tool not in user and tool in everything, tool


def test_the_users_build_needs_only_the_listed_packages(user_tree):
    compiled, headers = compiled_headers(user_tree)
    assert any("VeltraGraphPlay_supernova" in t for t in compiled), compiled  # both servers' plug-ins
    assert not any(t.startswith(("tests", "bench", "fuzz")) for t in compiled), compiled
    files = configured_files(user_tree) | headers
    allowed = dependency_closure(listed("--user"))
    known = owners({p for f in files for p in (f, os.path.realpath(f))})
    foreign = {f: owner_of(f, known) for f in files if not (owner_of(f, known) or set()) & allowed}
    assert not foreign, "\n".join(f"{f}: {sorted(p or ['no package'])}" for f, p in sorted(foreign.items()))
