#!/usr/bin/env python3
"""Checks that no file under src/ includes a header of a layer above its own, and that the core
(everything but src/python) includes no Python or NumPy header.

  python scripts/check_layers.py [SRC_DIR]

Prints one line per offending include and exits 1 when there is any; a folder of src/ that has no
layer is an offence too, so that a new folder must be placed before it can be used.
"""
import re
import sys
from pathlib import Path

# Lowest first; folders on one line share a layer and may include each other.
LAYERS = [
    ("common", "linalg"),
    ("basis", "penalty"),
    ("family", "transform"),
    ("inner",),
    ("score", "design"),
    ("outer",),
    ("fit",),
    ("gamlss",),
    ("python",),
]
LEVEL = {folder: level for level, folders in enumerate(LAYERS) for folder in folders}

QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ANGLED = re.compile(r"^\s*#\s*include\s+<([^>]+)>")
PYTHON_HEADER = re.compile(r"^(Python\.h|numpy/|structmember\.h|frameobject\.h)")


def layer_of(folder):
    return LEVEL.get(folder)


def offences(src):
    found = []
    for path in sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp", ".h")):
        rel = path.relative_to(src)
        own = rel.parts[0] if len(rel.parts) > 1 else None
        if layer_of(own) is None:
            found.append(f"{rel}: src/{own or ''} has no layer")
            continue
        for no, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = QUOTED.match(line)
            if m:
                target = m.group(1).split("/")[0]
                level = layer_of(target)
                if level is None:
                    found.append(f"{rel}:{no}: includes \"{m.group(1)}\", which is in no layer")
                elif level > layer_of(own):
                    found.append(f"{rel}:{no}: src/{own} includes \"{m.group(1)}\" from the layer above it")
                continue
            m = ANGLED.match(line)
            if m and own != "python" and PYTHON_HEADER.match(m.group(1)):
                found.append(f"{rel}:{no}: the core includes the Python header <{m.group(1)}>")
    return found


def main():
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    found = offences(src)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
