#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The include graph of src/ runs one way.

Folders, top to bottom; a file may include only from its own folder or one
below it:
    ports -> startup -> terminal -> transfer -> shared -> serial -> platform
(ports, the companion program, uses start-up's port-name parser)
and inside the platform layer, room by room:
    files -> serial_driver -> console -> base
and port_survey (veltrax-ports' own room) above them, on serial_driver,
with the map, platform/platform.h, the one platform header the program
includes (the build itself refuses the others).  No file includes another
that leads back to it, and no module (a .cpp with its .h) includes one that
includes it: inside a folder too, the modules call one way.
"""
import os
import re
import sys

# Modules allowed to call each other both ways (none).
MODULE_CYCLE_EXEMPT = set()

ORDER = ["platform/base", "platform/console", "platform/serial_driver", "platform/files",
         "platform/port_survey", "platform",
         "serial", "shared", "transfer", "terminal", "startup", "ports"]


def folder(path):
    d = os.path.dirname(path)
    if d not in ORDER:
        raise SystemExit(f"{path}: a folder the layer order does not know; add it to ORDER")
    return ORDER.index(d)


def module_cycles(includes):
    """A module's includes are those of its .h and its .cpp together."""
    uses = {}
    for path, targets in includes.items():
        module = os.path.splitext(path)[0]
        uses.setdefault(module, set()).update(os.path.splitext(t)[0] for t in targets if t in includes)
        uses[module].discard(module)
    faults = []
    state = {}

    def visit(module, trail):
        state[module] = 1
        for target in sorted(uses.get(module, ())):
            if state.get(target) == 1:
                cycle = trail[trail.index(target):] + [module, target] if target in trail else [module, target]
                if not set(cycle) <= MODULE_CYCLE_EXEMPT:
                    faults.append("module cycle: " + " -> ".join(cycle))
            elif target not in state:
                visit(target, trail + [module])
        state[module] = 2

    for module in sorted(uses):
        if module not in state:
            visit(module, [])
    return faults


def main(src):
    includes = {}
    for root, _, names in os.walk(src):
        for name in names:
            if name.endswith((".h", ".cpp")):
                path = os.path.relpath(os.path.join(root, name), src)
                with open(os.path.join(root, name), encoding="utf-8") as f:
                    includes[path] = re.findall(r'^#include "([^"]+)"', f.read(), re.M)
    faults = []
    for path, targets in sorted(includes.items()):
        for target in targets:
            if target not in includes:
                faults.append(f"{path}: includes {target}, which is not in src/")
            elif folder(target) > folder(path):
                faults.append(f"{path}: includes {target}, a folder above its own")
            elif not path.startswith("platform/") and target.startswith("platform/") \
                    and target != "platform/platform.h":
                faults.append(f"{path}: includes {target} past the platform's map")
    # Cycles, header by header (a .cpp is included by nothing, so it closes none).
    state = {}

    def visit(path, trail):
        state[path] = 1
        for target in includes.get(path, []):
            if state.get(target) == 1:
                faults.append("include cycle: " + " -> ".join(trail + [path, target]))
            elif target in includes and target not in state:
                visit(target, trail + [path])
        state[path] = 2

    for path in sorted(includes):
        if path not in state:
            visit(path, [])
    faults += module_cycles(includes)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "src")))
