#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every source file says its licence: `SPDX-License-Identifier: MIT` in a
comment within its first lines (after a shebang, if it has one).

    check_spdx.py REPOSITORY

The sources are the C++, Python and shell files under src/, tests/, bench/,
scripts/ and completion/: by their suffix (.cpp, .h, .py, .sh, .bash), or,
for a file without one, by a first line that is a shebang running python or
a shell, or zsh's `#compdef` (which must stay the first line).  Exit code 1
and one line per file without the line; scripts/add-spdx adds it.
"""

import pathlib
import re
import sys

FOLDERS = ("src", "tests", "bench", "scripts", "completion")
FIRST_LINES = 5
TAG = "SPDX-License-Identifier: MIT"
CPP = (".cpp", ".h")
HASH_COMMENTED = (".py", ".sh", ".bash")
SHEBANG = re.compile(r"^#!.*\b(python3?|bash|sh|dash)\b")
# A first line that has to stay first: the line goes after it.
KEEP_FIRST = re.compile(r"^#(!|compdef\b)")


def comment_style(path):
    """'//' or '#' for a source file, None for any other file."""
    if path.suffix in CPP:
        return "//"
    if path.suffix in HASH_COMMENTED:
        return "#"
    if path.suffix == "":
        try:
            with path.open(encoding="utf-8") as f:
                first = f.readline()
        except (OSError, UnicodeDecodeError):
            return None
        return "#" if SHEBANG.match(first) or first.startswith("#compdef") else None
    return None


def sources(repository):
    """(path, comment marker) of every source file, sorted."""
    for folder in FOLDERS:
        for path in sorted((repository / folder).rglob("*")):
            style = comment_style(path) if path.is_file() else None
            if style:
                yield path, style


def has_tag(path):
    with path.open(encoding="utf-8", errors="replace") as f:
        head = [f.readline() for _ in range(FIRST_LINES)]
    return any(TAG in line for line in head)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    repository = pathlib.Path(sys.argv[1])
    missing = [path for path, _ in sources(repository) if not has_tag(path)]
    for path in missing:
        print(f"{path}: no '{TAG}' in its first {FIRST_LINES} lines")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
