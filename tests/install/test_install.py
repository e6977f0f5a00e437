"""`cmake --install` of this build tree: the folder is the installing user's, found at install time."""
import os
import subprocess

import pytest

from layout import expected_files, installed_files
from veltra_harness import plugins


def install(tmp_path, *args, **env):
    """`cmake --install` with HOME and XDG_DATA_HOME as given (None: unset)."""
    environment = {k: v for k, v in os.environ.items() if k not in ("HOME", "XDG_DATA_HOME")}
    environment.update({k: str(v) for k, v in env.items() if v is not None})
    run = subprocess.run(["cmake", "--install", str(plugins.build_dir()), *args], env=environment,
                         cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    return run


@pytest.mark.parametrize("home,xdg,prefix,where", [
    ("home", None, None, "home/.local/share/SuperCollider/Extensions"),
    ("home", "", None, "home/.local/share/SuperCollider/Extensions"),  # empty counts as unset
    ("home", "data", None, "data/SuperCollider/Extensions"),
    ("home", "data", "elsewhere", "elsewhere"),                         # --prefix wins
], ids=["home", "empty-xdg", "xdg", "prefix"])
def test_the_default_folder_is_resolved_when_installing(tmp_path, home, xdg, prefix, where):
    args = ["--prefix", str(tmp_path / prefix)] if prefix else []
    install(tmp_path, *args, HOME=tmp_path / home, XDG_DATA_HOME=None if xdg is None else
            (tmp_path / xdg if xdg else ""))
    everything = installed_files(tmp_path)
    root = tmp_path / where / "VeltraGraph"
    assert installed_files(root) == expected_files()
    assert len(everything) == len(expected_files()), sorted(everything)  # nothing elsewhere


def test_version_file_holds_the_build_identifier(tmp_path):
    install(tmp_path, "--prefix", str(tmp_path))
    version = (tmp_path / "VeltraGraph" / "VERSION").read_text().strip()
    header = (plugins.build_dir() / "generated" / "framework" / "BuildId.hpp").read_text()
    assert len(version) == 40 and f'"{version}"' in header
