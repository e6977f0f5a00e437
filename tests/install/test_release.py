"""The release archive: unpacked into an empty Extensions folder, both servers and the language use it."""
import os
import subprocess
import tarfile
from pathlib import Path

import pytest

from layout import expected_files, installed_files
from veltra_harness import graphs, plugins, servers
from veltra_harness.rtserver import RealTimeServer, free_udp_port

REPO = Path(__file__).resolve().parents[2]
SCLANG_LIBRARY = Path("/usr/share/SuperCollider/SCClassLibrary")


@pytest.fixture(scope="module")
def extensions(tmp_path_factory):
    """The archive made from this build tree, unpacked into a fresh Extensions folder."""
    out = tmp_path_factory.mktemp("dist")
    made = subprocess.run(["bash", str(REPO / "scripts" / "release.sh"), "--no-build", "--out", str(out)],
                          env={**os.environ, "VELTRA_BUILD_DIR": str(plugins.build_dir())},
                          capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stdout + made.stderr
    archive = Path(made.stdout.strip())
    with tarfile.open(archive) as tar:
        assert {m.name.split("/")[0] for m in tar.getmembers()} == {"VeltraGraph"}
        folder = tmp_path_factory.mktemp("Extensions")
        tar.extractall(folder)
    version = (folder / "VeltraGraph" / "VERSION").read_text().strip()
    release = (REPO / "VERSION").read_text().splitlines()[0]
    assert archive.name == f"VeltraGraph-{release}-{version[:12]}.tar.gz"
    return folder


def test_the_archive_holds_one_complete_extension_folder(extensions):
    assert installed_files(extensions / "VeltraGraph") == expected_files() | {"README.md", "LICENSE"}


def test_the_archive_holds_its_readme_and_the_licence(extensions):
    folder = extensions / "VeltraGraph"
    licence = (folder / "LICENSE").read_text()
    assert licence == (REPO / "LICENSE").read_text()
    assert "GNU GENERAL PUBLIC LICENSE" in licence and "Version 3, 29 June 2007" in licence
    readme = (folder / "README.md").read_text()
    # Made for the archive: how to install it and a first example, not the repository's README.
    assert readme == (REPO / "scripts" / "archive-README.md").read_text()
    assert "## Installing" in readme and "```supercollider" in readme and "GPL-3.0-or-later" in readme


@pytest.mark.parametrize("server", [servers.SCSYNTH, servers.SUPERNOVA], ids=str)
def test_each_server_loads_the_unpacked_plugins_and_reports_their_version(extensions, server):
    version = (extensions / "VeltraGraph" / "VERSION").read_text().strip()
    search_path = f"{extensions / 'VeltraGraph' / 'plugins'}:{plugins.STANDARD_PLUGIN_DIR}"
    with RealTimeServer(search_path=search_path, server=server) as rt:
        rt.load_synthdefs([graphs.query_player(p) for p in plugins.ALL])
        mark = rt.settled_mark()
        for plugin in plugins.ALL:
            rt.send("/cmd", f"/{plugin.name}/version")
            reply = rt.request("/cmd", plugin.cmd("new"), 1, *plugin.args(), reply=f"/{plugin.name}/new")
            assert reply.args == (1, 1)
        assert rt.settle(mark) == [f"Norvane Toolkit: version {version}"] * len(plugins.ALL)


def test_the_language_compiles_the_unpacked_classes(tmp_path, extensions):
    home, runtime = tmp_path / "home", tmp_path / "runtime"
    home.mkdir()
    runtime.mkdir(mode=0o700)
    config = tmp_path / "sclang_conf.yaml"
    config.write_text("includePaths:\n"
                      f"    - {SCLANG_LIBRARY}\n    - {extensions / 'VeltraGraph'}\n"
                      "excludePaths: []\npostInlineWarnings: false\nexcludeDefaultPaths: true\n")
    script = tmp_path / "classes.scd"
    script.write_text('[VeltraGraphGrain, VeltraGraphLoop, VeltraGraphPlay].collect(_.name).postln;\n0.exit;\n')
    port = str(free_udp_port())
    run = subprocess.run(["timeout", "-k", "5", "60", "sclang", "-u", port, "-l", str(config), str(script)],
                         env={**os.environ, "HOME": str(home), "XDG_RUNTIME_DIR": str(runtime),
                              "QT_QPA_PLATFORM": "offscreen", "QTWEBENGINE_DISABLE_SANDBOX": "1"},
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=90)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "[ VeltraGraphGrain, VeltraGraphLoop, VeltraGraphPlay ]" in run.stdout, run.stdout
    assert "ERROR" not in run.stdout and "WARNING" not in run.stdout, run.stdout
