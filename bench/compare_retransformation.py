#!/usr/bin/env python3
"""Retransforming every loaded class of a warmed-up program: the profiling
agent with CPU instrumentation against the JVM with an identity transformer.

Each round starts two JVMs of bench/java/retransform/RetransformBench: one
under the agent (configuration with CPU instrumentation, option instrument-jre,
so JDK classes are instrumented too), which retransforms through the agent's
Agent.retransformClasses; one without the agent, which retransforms through
java.lang.instrument with a transformer that returns the class unchanged.
Both run the same program and work on the same classes (those both can
retransform): after the same warm-up time each retransforms every other class
once (warming the paths), then the rest once, timed; the sides take turns
(the order swapped every round). A class is retransformed once per JVM: the
JVM keeps data of every earlier version, so repeating classes would time
that instead. Prints the ratio of the agent's rate (classes/s) to the
identity rate, its minimum and median over the rounds (above 1: the agent is
faster).

    bench/compare_retransformation.py [--build build/default] [--rounds 5] [--warmup 2]

MERVOLANT_BENCH_PORT sets the port of the agent (a free one by default).
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <session id="1" instrumentationType="1"></session>
</config>
"""


class Side:
    def __init__(self, name, command, names_file):
        self.name = name
        self.names_file = names_file
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.wait_for("ready ")

    def wait_for(self, prefix):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                sys.exit("%s ended early" % self.name)
            if line.startswith(prefix):
                return line.split()

    def ask(self, command, prefix):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.wait_for(prefix)

    def measure(self):
        _, classes, nanos = self.ask("measure", "done ")
        return int(classes) / (int(nanos) / 1e9)

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "default"))
    ap.add_argument("--java-home", default=os.environ.get("JAVA_HOME", "/usr/lib/jvm/java-17-openjdk-amd64"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--warmup", type=float, default=2.0)
    args = ap.parse_args()
    java = os.path.join(args.java_home, "bin", "java")
    jar = os.path.join(args.build, "bench", "retransform-bench.jar")
    library = os.path.join(args.build, "lib", "libmervolantti.so")
    work = tempfile.mkdtemp(prefix="mv-retrans-bench-")
    try:
        config = os.path.join(work, "config.xml")
        with open(config, "w") as f:
            f.write(CONFIG)
        port = int(os.environ.get("MERVOLANT_BENCH_PORT", "0")) or free_port()
        agent_opts = "nowait,config=%s,id=1,instrument-jre,port=%d,address=127.0.0.1" % (config, port)
        # Every retransformation leaves the old class versions of boot classes
        # in the class space of the JVM: both sides are bounded.
        limits = ["-Xmx512m", "-XX:MaxMetaspaceSize=1g"]
        agent_names = os.path.join(work, "agent.txt")
        identity_names = os.path.join(work, "identity.txt")
        selection = os.path.join(work, "common.txt")
        commands = [[java] + limits + ["-agentpath:%s=%s" % (library, agent_opts), "-jar", jar, "agent", agent_names],
                    [java] + limits + ["-jar", jar, "identity", identity_names]]
        ratios, rates, counts = [], ([], []), None
        for r in range(args.rounds):
            sides = []
            try:
                sides.append(Side("agent", commands[0], agent_names))
                sides.append(Side("identity", commands[1], identity_names))
                if r == 0:
                    common = None
                    for side in sides:
                        with open(side.names_file) as f:
                            names = {line.strip() for line in f if line.strip()}
                        common = names if common is None else common & names
                    with open(selection, "w") as f:
                        f.write("\n".join(sorted(n for n in common if not n.startswith("com.mervolant."))) + "\n")
                counts = [int(side.ask("select " + selection, "selected ")[1]) for side in sides]
                for side in sides:
                    side.ask("warm %g" % args.warmup, "warmed ")
                got = {}
                for i in ((0, 1) if r % 2 == 0 else (1, 0)):
                    got[i] = sides[i].measure()
                rates[0].append(got[0])
                rates[1].append(got[1])
                ratios.append(got[0] / got[1])
            finally:
                for side in sides:
                    side.close()
        print("retransforming the same %d loaded classes, half to warm up, half timed: agent with CPU "
              "instrumentation (Agent.retransformClasses, instrument-jre) vs the JVM with an identity transformer "
              "(Instrumentation.retransformClasses)" % counts[1])
        print("  ratio min %.2fx  median %.2fx   (agent %.0f classes/s, identity %.0f classes/s, medians over %d rounds)"
              % (min(ratios), statistics.median(ratios), statistics.median(rates[0]), statistics.median(rates[1]),
                 args.rounds))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
