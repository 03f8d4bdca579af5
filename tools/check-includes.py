#!/usr/bin/env python3
"""Keeps the folders of the agent a stack.

Every #include of our own headers in agent/ must go from a folder to itself
or to a folder further down the stack below; heap/ and instrument/ share a
level and include neither each other, while the two folders at the top
(wiring/ and mervolant/) may include each other and everything else. Prints
each offending line and exits with 1 when there is one.

Usage: tools/check-includes.py [source root]   (default: the repository)
"""

import os
import re
import sys

# The stack, bottom first: a folder includes the folders of the levels below
# its own. Folders of one level include each other only where the level says so.
LEVELS = [
    (["platform"], False),
    (["runtime"], False),
    (["tessaformc"], False),
    (["core"], False),
    (["cpu"], False),
    (["heap", "instrument"], False),
    (["comm"], False),
    (["wiring", "mervolant"], True),
]

# Where each folder lives, relative to the source root.
FOLDER_ROOTS = {"platform": "agent", "tessaformc": "agent"}
DEFAULT_ROOT = "agent/shared"

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


def level_of():
    levels = {}
    for index, (folders, mutual) in enumerate(LEVELS):
        for folder in folders:
            levels[folder] = (index, mutual)
    return levels


def allowed(levels, source, target):
    if source == target:
        return True
    source_level, mutual = levels[source]
    target_level, _ = levels[target]
    return target_level < source_level or (target_level == source_level and mutual)


def folder_dirs(root, levels):
    dirs = {}
    for folder in levels:
        dirs[folder] = os.path.join(root, FOLDER_ROOTS.get(folder, DEFAULT_ROOT), folder)
    return dirs


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    levels = level_of()
    dirs = folder_dirs(root, levels)
    problems = []

    # A folder of agent/shared that the stack does not name has no place yet.
    shared = os.path.join(root, DEFAULT_ROOT)
    for entry in sorted(os.listdir(shared)):
        if os.path.isdir(os.path.join(shared, entry)) and entry not in levels:
            problems.append(f"{DEFAULT_ROOT}/{entry}: folder without a level in tools/check-includes.py")

    for folder, directory in sorted(dirs.items()):
        if not os.path.isdir(directory):
            continue
        for dirpath, _, files in os.walk(directory):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                shown = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = match.group(1).split("/", 1)[0]
                        if "/" in match.group(1) and target in levels and not allowed(levels, folder, target):
                            problems.append(f"{shown}:{number}: {folder}/ includes {target}/: {line.strip()}")

    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the folder stack (see LEVELS in tools/check-includes.py)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
