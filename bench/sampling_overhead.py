#!/usr/bin/env python3
"""The overhead of sampling at 10 ms on a CPU-bound Java program with four
threads: runs overhead.CpuBound (bench/java/overhead) with the agent
(sampling every 10 ms with CPU recording on, no front end) and without it,
in interleaved pairs after one warm-up run of each, and prints per side the
median and best of the whole-process wall time and of the work's own time,
and the ratio with/without per pair (min and median). Both sides run the
same program with the same arguments; only the agent differs.

Usage: bench/sampling_overhead.py [--pairs 10] [--rounds 60000000]
       [--build build/default] [--java JAVA_HOME]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd, env):
    start = time.monotonic()
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True).stdout
    wall = time.monotonic() - start
    work = [int(l.split()[1]) for l in out.splitlines() if l.startswith("work-ms ")]
    if not work:
        raise SystemExit("no work-ms line from %s" % cmd)
    return wall, work[0] / 1000.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=60000000)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "default"))
    ap.add_argument("--java", default=os.environ.get("JAVA_HOME", "/usr/lib/jvm/java-17-openjdk-amd64"))
    a = ap.parse_args()
    java = os.path.join(a.java, "bin", "java")
    jar = os.path.join(a.build, "bench", "overhead.jar")
    lib = os.path.join(a.build, "lib", "libmervolantti.so")
    config = os.path.join(HERE, "java", "overhead", "sampling-config.xml")
    env = dict(os.environ, HOME=tempfile.mkdtemp(prefix="mv-overhead-"))
    plain = [java, "-cp", jar, "overhead.CpuBound", str(a.rounds)]
    agent = [java, "-agentpath:%s=nowait,port=0,config=%s,id=1" % (lib, config)] + plain[1:]
    run(agent, env)
    run(plain, env)
    sides = {"agent": [], "plain": []}
    for i in range(a.pairs):
        order = ("agent", "plain") if i % 2 == 0 else ("plain", "agent")
        for side in order:
            sides[side].append(run(agent if side == "agent" else plain, env))
    print("CpuBound, 4 threads x %d rounds; with the agent sampling every 10 ms (CPU recording on) vs without;"
          " %d interleaved pairs" % (a.rounds, a.pairs))
    for k, label in ((0, "whole process (s)"), (1, "work (s)")):
        w = [r[k] for r in sides["agent"]]
        p = [r[k] for r in sides["plain"]]
        ratios = [x / y for x, y in zip(w, p)]
        print("%-18s with agent median %.3f best %.3f | without median %.3f best %.3f | "
              "ratio min %.4f median %.4f (best/best %.4f)"
              % (label, statistics.median(w), min(w), statistics.median(p), min(p), min(ratios),
                 statistics.median(ratios), min(w) / min(p)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
