"""What an installed or unpacked extension folder VeltraGraph/ holds."""
from pathlib import Path

from veltra_harness import plugins, servers

REPO = Path(__file__).resolve().parents[2]


def expected_files():
    """Every file of the extension folder, relative to VeltraGraph/."""
    files = {"VERSION"}
    files |= {f"plugins/{s.library(p).name}" for p in plugins.ALL for s in (servers.SCSYNTH, servers.SUPERNOVA)}
    files |= {f"Classes/{f.name}" for f in [*REPO.glob("sclang/*.sc"), *REPO.glob("plugins/*/*.sc")]}
    for f in [*REPO.glob("sclang/**/*.schelp"), *REPO.glob("plugins/**/*.schelp")]:
        kind = "Guides" if f.parent.name == "Guides" else "Classes"
        files.add(f"HelpSource/{kind}/{f.name}")
    # pictures beside the help pages that show them
    files |= {f"HelpSource/Classes/{f.name}" for f in [*REPO.glob("sclang/*.png"), *REPO.glob("plugins/*/*.png")]}
    return files


def installed_files(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}
