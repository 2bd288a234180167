#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""No function over 80 lines: counts each function's lines, from the line of
its name to its closing brace, in the C++ files (.cpp, .h) under the given
folders.  Other files there (the Python of tests/vm, say) are not read.

    check_function_length.py DIR...

A function is a brace block at namespace or class scope whose head ends in
a parameter list (with perhaps const, override, noexcept, or a
constructor's initialisers); a test body (TEST, TEST_F, TEST_P) is one too.
Comments, string and character literals are left out before braces are
counted.  Exit code 1 and one line per function that is too long.
"""

import pathlib
import re
import sys

LIMIT = 80
CONTROL = re.compile(r"^(if|for|while|switch|catch|do|else|return)\b")
FUNCTION_HEAD = re.compile(r"\)\s*((const|override|noexcept|final|mutable)\s*)*(->\s*[\w:<>,\s*&]+)?$")
INITIALISERS = re.compile(r"\)\s*:\s*[\w:]+[({].*[)}]$", re.S)


def code_only(text):
    """The text with comments and literals blanked, line ends kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "'" and 0 < i < n - 1 and text[i - 1].isalnum() and text[i + 1].isalnum():
            out.append(c)  # a digit separator (999'999)
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def long_functions(path):
    text = code_only(path.read_text())
    scopes = []  # (kind, first line) per open brace; kind "function", "inner" or "outer"
    head_start = 0
    found = []
    for i, c in enumerate(text):
        if c == "{":
            head = text[head_start:i].strip()
            in_function = any(kind != "outer" for kind, _ in scopes)
            if in_function:
                kind = "inner"
            elif (FUNCTION_HEAD.search(head) or INITIALISERS.search(head)) and not CONTROL.match(head):
                kind = "function"
            else:
                kind = "outer"
            first = text.count("\n", 0, head_start + (len(text[head_start:i]) - len(text[head_start:i].lstrip())))
            scopes.append((kind, first + 1))
            head_start = i + 1
        elif c == "}":
            if scopes:
                kind, first = scopes.pop()
                last = text.count("\n", 0, i) + 1
                if kind == "function" and last - first + 1 > LIMIT:
                    found.append((first, last - first + 1))
            head_start = i + 1
        elif c == ";":
            head_start = i + 1
        elif c == "#" and (i == 0 or text[i - 1] == "\n"):
            head_start = text.find("\n", i) + 1 or len(text)
    return found


def main():
    bad = 0
    for root in sys.argv[1:]:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            for first, count in long_functions(path):
                print(f"{path}:{first}: a function of {count} lines (at most {LIMIT})")
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
