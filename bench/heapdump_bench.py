#!/usr/bin/env python3
"""The agent's heap dump against two references, in one JVM run: a heap of N
objects (a binary tree of nodes with two child references, a payload
reference and an int, every eighth node holding an int[4]) is built anew for
every round, untagged, and then walked three times in a rotating order:

- agent: ControllerImpl.triggerHeapDump0 (no primitive data): the classes
  tagged, FollowReferences from every root with every object tagged and
  written with its references, the class objects' records, into the "mhd"
  file, closed;
- bare: FollowReferences from every root by a small agent of its own whose
  callback tags every untagged object and writes nothing (the floor of a
  walk that gives every object an id);
- hprof: HotSpotDiagnosticMXBean.dumpHeap(file, false), the JVM's own dump
  of the same heap.

The first round warms all three up alike and is not counted. Prints per
round the three times, the ratios agent/bare and agent/hprof, the file sizes,
then min and median of the ratios.

Usage: bench/heapdump_bench.py [--objects 1000000,10000000] [--rounds 5]
       [--build build/default] [--java JAVA_HOME] [--primitive]
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import e2e_support as e2e  # noqa: E402


class Jvm:
    def __init__(self, java, build, tmp, heap):
        lib = os.path.join(build, "lib", "libmervolantti.so")
        natives = os.path.join(build, "bench")
        jars = [os.path.join(natives, "heap-dump-bench.jar")]
        jars += [os.path.join(d, f) for d, _, fs in os.walk(build) for f in fs if f == "agent.jar"][:1]
        cmd = [os.path.join(java, "bin", "java"), "-Xmx%s" % heap, "-Xms%s" % heap, "-XX:+UseParallelGC",
               "-agentpath:%s=nowait,port=%d" % (lib, e2e.free_port()),
               "-agentpath:" + os.path.join(natives, "libmv_bench_walk_natives.so"),
               "-cp", os.pathsep.join(jars), "heapdump.HeapDumpBench"]
        env = dict(os.environ, MERVOLANT_TMPDIR=tmp)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, env=env)
        self.expect("ready")

    def expect(self, prefix):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit("the benchmark JVM ended")
            line = line.strip()
            if line.startswith(prefix):
                return line

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        word = command.split()[0]
        _, ns, result = self.expect(word + " ").split(" ", 2)
        if result not in ("ok", "built") and not result.startswith("refs="):
            raise SystemExit("%s: %s" % (command, result))
        return int(ns) / 1e9, result

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=60)
        except Exception:
            self.proc.kill()


def newest(pattern):
    files = glob.glob(pattern)
    return max(files, key=os.path.getmtime) if files else None


def run(a, objects, tmp):
    heap = "3g" if objects <= 2000000 else "6g"
    jvm = Jvm(a.java, a.build, tmp, heap)
    agent_command = "agent-primitive" if a.primitive else "agent"
    hprof_path = os.path.join(tmp, "bench.hprof")
    order = ["agent", "bare", "hprof"]
    ratios_bare, ratios_hprof, agent_times, bare_times = [], [], [], []
    print("%d objects (agent dump %s primitive data)" % (objects, "with" if a.primitive else "without"))
    try:
        for rnd in range(a.rounds + 1):
            jvm.ask("build %d" % objects)
            times, sizes = {}, {}
            for side in order:
                if side == "agent":
                    times[side], _ = jvm.ask(agent_command)
                    dump = newest(os.path.join(tmp, "mhd*"))
                    sizes[side] = os.path.getsize(dump) if dump else 0
                elif side == "bare":
                    times[side], refs = jvm.ask("bare")
                else:
                    times[side], _ = jvm.ask("hprof " + hprof_path)
                    sizes[side] = os.path.getsize(hprof_path)
                    os.remove(hprof_path)
            order = order[1:] + order[:1]
            rb, rh = times["agent"] / times["bare"], times["agent"] / times["hprof"]
            label = "warm-up" if rnd == 0 else "round %d" % rnd
            print("  %-8s agent %.3f s  bare %.3f s (%s)  hprof %.3f s  agent/bare %.2f  agent/hprof %.2f  "
                  "files: agent %.1f MB, hprof %.1f MB" % (label, times["agent"], times["bare"], refs,
                                                           times["hprof"], rb, rh, sizes["agent"] / 1e6,
                                                           sizes["hprof"] / 1e6))
            if rnd > 0:
                agent_times.append(times["agent"])
                bare_times.append(times["bare"])
                ratios_bare.append(rb)
                ratios_hprof.append(rh)
    finally:
        jvm.close()
        for f in glob.glob(os.path.join(tmp, "mhd*")) + glob.glob(os.path.join(tmp, "*.hprof")):
            os.remove(f)
    print("  agent/bare  min %.2f median %.2f" % (min(ratios_bare), statistics.median(ratios_bare)))
    print("  agent/hprof min %.2f median %.2f" % (min(ratios_hprof), statistics.median(ratios_hprof)))
    print("  agent %.2fM objects/s, bare %.2fM objects/s (median rounds)" % (
        objects / 1e6 / statistics.median(agent_times), objects / 1e6 / statistics.median(bare_times)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objects", default="1000000,10000000")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "default"))
    ap.add_argument("--java", default=os.environ.get("JAVA_HOME", "/usr/lib/jvm/java-17-openjdk-amd64"))
    ap.add_argument("--primitive", action="store_true")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    tmp = tempfile.mkdtemp(prefix="mv-heapdump-bench-")
    try:
        for n in a.objects.split(","):
            run(a, int(n), tmp)
    finally:
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
