#!/usr/bin/env python3
"""tools/check-includes.py on a small tree: it names exactly the includes
against the folder stack (and a folder without a level), and passes a tree
whose includes all run down the stack."""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-includes.py")

# (file, included header, allowed)
CASES = [
    ("agent/platform/P.cpp", "runtime/R.h", False),
    ("agent/shared/runtime/R.cpp", "platform/P.h", True),
    ("agent/shared/runtime/R.cpp", "instrument/I.h", False),
    ("agent/tessaformc/io/T.cpp", "runtime/R.h", True),
    ("agent/tessaformc/io/T.cpp", "core/A.h", False),
    ("agent/shared/core/A.cpp", "runtime/R.h", True),
    ("agent/shared/core/A.cpp", "core/A.h", True),
    ("agent/shared/core/A.cpp", "cpu/B.h", False),
    ("agent/shared/cpu/B.cpp", "tessaformc/io/T.h", True),
    ("agent/shared/cpu/B.cpp", "comm/C.h", False),
    ("agent/shared/heap/H.cpp", "cpu/B.h", True),
    ("agent/shared/heap/H.cpp", "instrument/I.h", False),
    ("agent/shared/instrument/I.h", "heap/H.h", False),
    ("agent/shared/instrument/I.h", "core/A.h", True),
    ("agent/shared/comm/C.cpp", "heap/H.h", True),
    ("agent/shared/comm/C.cpp", "instrument/I.h", True),
    ("agent/shared/comm/C.cpp", "wiring/W.h", False),
    ("agent/shared/comm/C.cpp", "mervolant/M.h", False),
    ("agent/shared/wiring/W.cpp", "mervolant/M.h", True),
    ("agent/shared/wiring/W.cpp", "comm/C.h", True),
    ("agent/shared/mervolant/M.cpp", "wiring/W.h", True),
]


def build(root, cases):
    lines = {}
    for path, header, _ in cases:
        lines.setdefault(path, ["#include <jni.h>"]).append(f'#include "{header}"')
    for path, text in lines.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write("\n".join(text) + "\n")
    return {(path, lines[path].index(f'#include "{header}"') + 1) for path, header, ok in cases if not ok}


def run(root):
    result = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return result.returncode, result.stdout


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        wanted = build(root, CASES)
        os.makedirs(os.path.join(root, "agent/shared/extra"))
        code, out = run(root)
        found = set()
        for line in out.splitlines():
            parts = line.split(":")
            if len(parts) > 2 and parts[1].isdigit():
                found.add((parts[0], int(parts[1])))
        if code != 1:
            failures.append(f"exit code {code} for a tree with violations")
        if found != wanted:
            failures.append(f"missed {sorted(wanted - found)}, wrongly named {sorted(found - wanted)}")
        if "agent/shared/extra: folder without a level" not in out:
            failures.append("the folder without a level was not named")

    with tempfile.TemporaryDirectory() as root:
        build(root, [c for c in CASES if c[2]])
        code, out = run(root)
        if code != 0 or out:
            failures.append(f"a clean tree gave exit code {code}: {out}")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
