#!/usr/bin/env python3
"""Our class-file library side by side with ASM over the JDK 17 classes.

Starts bench_ClassFileCompare (our side) and bench/java/AsmClassFileCompare.java
(ASM, from Debian's libasm-java) as two long-lived processes that each hold the
same corpus in memory, warms every pass kind up on both for the same time, then
runs several rounds in which the two sides take turns (the order swapped every
round) on each comparison. Prints, per comparison, one line saying what both
sides do and the ratio of our rate to ASM's (above 1: ours is faster), its
minimum and median over the rounds.

    bench/compare_asm.py [--build build/default] [--rounds 7] [--seconds 1.5] [--warmup 5]
"""

import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# (our kind, ASM kind, what both sides do)
COMPARISONS = [
    ("quick", "quick",
     "quick pass: ours header + quick read (methods, code locations, annotation types) "
     "vs ASM ClassReader SKIP_CODE visiting the same"),
    ("roundtrip", "roundtrip",
     "unchanged round trip: ours full read + write vs ASM new ClassWriter(reader, 0) "
     "(pool and methods copied), into an exact-size array"),
    ("decode_encode", "decode_encode",
     "decode+encode: both read the class, decode and encode every method, write the class "
     "(ASM new ClassWriter(0))"),
    ("entry_exit", "entry_exit",
     "entry/exit insertion, least work on both: code at entry and before every return, frames "
     "kept (ASM new ClassWriter(reader, 0), frames passed through as read)"),
    ("entry_exit", "entry_exit_maxs",
     "entry/exit insertion vs ASM recomputing: EXPAND_FRAMES + COMPUTE_MAXS"),
    ("entry_exit", "entry_exit_frames",
     "entry/exit insertion vs ASM recomputing: COMPUTE_FRAMES (frames skipped on reading)"),
]

ASM_JARS = ["/usr/share/java/asm.jar"]


class Side:
    def __init__(self, name, command):
        self.name = name
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        words = self._line().split(maxsplit=3)
        if len(words) < 3 or words[0] != "corpus":
            raise SystemExit(f"{name}: unexpected first line {' '.join(words)!r}")
        self.classes, self.bytes = int(words[1]), int(words[2])
        self.dir = words[3] if len(words) > 3 else ""
        if self.classes == 0:
            raise SystemExit(f"{name}: no JDK corpus (the JDK's jimage and lib/modules are needed)")

    def _line(self):
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"{self.name} ended early (exit {self.proc.wait()})")
        return line.strip()

    def run(self, kind, seconds):
        """Passes per second of `kind`, and the refused classes and kept methods of one pass."""
        self.proc.stdin.write(f"{kind} {seconds}\n")
        self.proc.stdin.flush()
        words = self._line().split()
        if words[0] != "result" or words[1] != kind:
            raise SystemExit(f"{self.name}: {' '.join(words)}")
        passes, elapsed, refused, kept = int(words[2]), float(words[3]), int(words[4]), int(words[5])
        return passes / elapsed, refused, kept

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "default"))
    parser.add_argument("--java-home", default=os.environ.get("JAVA_HOME", "/usr/lib/jvm/java-17-openjdk-amd64"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=1.5, help="time of one side's turn")
    parser.add_argument("--warmup", type=float, default=5.0, help="warm-up per kind and side")
    parser.add_argument("--only", help="comma-separated ASM kinds to compare")
    args = parser.parse_args()

    for jar in ASM_JARS:
        if not os.path.exists(jar):
            raise SystemExit(f"{jar} is missing (Debian package libasm-java)")
    comparisons = COMPARISONS
    if args.only:
        wanted = set(args.only.split(","))
        comparisons = [c for c in COMPARISONS if c[1] in wanted]

    ours = Side("ours", [os.path.join(args.build, "bench", "bench_ClassFileCompare")])
    theirs = Side("asm", [os.path.join(args.java_home, "bin", "java"), "-Xms2g", "-Xmx2g",
                          "-cp", ":".join(ASM_JARS), os.path.join(HERE, "java", "AsmClassFileCompare.java"),
                          ours.dir])
    if (ours.classes, ours.bytes) != (theirs.classes, theirs.bytes):
        raise SystemExit(f"the corpora differ: ours {ours.classes} classes {ours.bytes} bytes, "
                         f"ASM {theirs.classes} classes {theirs.bytes} bytes")
    print(f"corpus: {ours.classes} classes, {ours.bytes / 1e6:.1f} MB from {ours.dir}; "
          f"{args.rounds} rounds of {args.seconds} s per side, {args.warmup} s warm-up per kind and side")

    # Equal, time-based warm-up of every kind on both sides.
    notes = {}
    for kind in dict.fromkeys(c[0] for c in comparisons):
        _, refused, kept = ours.run(kind, args.warmup)
        notes[("ours", kind)] = (refused, kept)
    for kind in dict.fromkeys(c[1] for c in comparisons):
        _, refused, _ = theirs.run(kind, args.warmup)
        notes[("asm", kind)] = (refused, 0)

    ratios = {i: [] for i in range(len(comparisons))}
    rates = {i: ([], []) for i in range(len(comparisons))}
    for r in range(args.rounds):
        for i, (our_kind, asm_kind, _) in enumerate(comparisons):
            turns = [(ours, our_kind), (theirs, asm_kind)]
            if r % 2 == 1:
                turns.reverse()
            result = {}
            for side, kind in turns:
                result[side.name] = side.run(kind, args.seconds)[0]
            ratios[i].append(result["ours"] / result["asm"])
            rates[i][0].append(result["ours"])
            rates[i][1].append(result["asm"])
    ours.close()
    theirs.close()

    print()
    for i, (our_kind, asm_kind, text) in enumerate(comparisons):
        our_rate = statistics.median(rates[i][0]) * ours.classes
        asm_rate = statistics.median(rates[i][1]) * ours.classes
        refused = notes[("ours", our_kind)]
        print(text)
        print(f"  {our_kind:>13} vs {asm_kind:<17} ratio min {min(ratios[i]):.2f}x  median "
              f"{statistics.median(ratios[i]):.2f}x   (ours {our_rate:,.0f} classes/s, ASM {asm_rate:,.0f} "
              f"classes/s; refused ours {refused[0]}, ASM {notes[('asm', asm_kind)][0]}; "
              f"methods ours failed to change {refused[1]})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
