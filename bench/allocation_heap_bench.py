#!/usr/bin/env python3
"""Two figures of the heap part on 10M recorded objects, through the front
end, both sides in one JVM run and interleaved after an equal warm-up:

- the live-object tree (command 24 in tree mode 1: a heap iteration over the
  tagged objects that builds the allocation tree, plus the request and the
  reply) against an empty IterateThroughHeap of a test library over the same
  heap;
- the frees after a collection: from System.gc() until command 3 reports
  every recorded object as collected (the VM posts ObjectFree on its service
  thread, the agent queues the tags, the request takes them into its sets)
  against the same for as many objects tagged by a test library whose
  ObjectFree callback only counts (System.gc() until it counted them all);
  System.gc() of untagged objects is printed beside.

Prints per round both times and the ratio, then min and median ratios.

Usage: bench/allocation_heap_bench.py [--objects 10000000] [--rounds 5]
       [--build build/default] [--java JAVA_HOME]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import e2e_support as e2e  # noqa: E402
import frontend as fe  # noqa: E402
import heap_views as hv  # noqa: E402


def widgets(records, reg_ids):
    return sum(r["count"] for r in records if r["class"] in reg_ids)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objects", type=int, default=10000000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "default"))
    ap.add_argument("--java", default=os.environ.get("JAVA_HOME", "/usr/lib/jvm/java-17-openjdk-amd64"))
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    lib = os.path.join(build, "lib", "libmervolantti.so")
    natives = os.path.join(build, "bench")
    jars = [os.path.join(build, "bench", "alloc-rec.jar")]
    jars += [os.path.join(d, f) for d, _, fs in os.walk(build) for f in fs if f == "agent.jar"][:1]
    port = e2e.free_port()
    cmd = [os.path.join(a.java, "bin", "java"), "-Xmx6g", "-agentpath:%s=nowait,port=%d" % (lib, port),
           "-agentpath:" + os.path.join(natives, "libmv_bench_tag_natives.so"), "-Djava.library.path=" + natives,
           "-cp", os.pathsep.join(jars), "allocrec.HeapBench"]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def ask(line, answer):
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        while True:
            out = proc.stdout.readline()
            if not out:
                raise SystemExit("the JVM ended")
            if out.startswith(answer):
                return out.split()

    ask("", "ready")
    deadline = time.monotonic() + 60
    while True:
        try:
            client = fe.FrontEnd(port, timeout=600)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    client.handshake()
    heap = hv.HeapViews(client)
    print("live-object tree (command 24, tree mode 1) over %d recorded objects vs an empty IterateThroughHeap;"
          " frees: System.gc() until command 3 shows every object collected vs until a counting ObjectFree callback saw"
          " them all"
          % a.objects)
    tree_ratios, free_ratios = [], []
    ids = set()
    for r in range(a.rounds + 1):
        ask("record %d" % a.objects, "recorded")
        t_iter = int(ask("iterate", "iterate")[1]) / 1e9
        t0 = time.monotonic()
        answer = heap.allocation_tree()
        t_tree = time.monotonic() - t0
        ids |= {c["id"] for c in answer["classes"] if c["name"] == "allocrec.HeapBench$Widget"}
        stats = heap.recorded_objects()
        ids |= {c["id"] for c in stats["classes"] if c["name"] == "allocrec.HeapBench$Widget"}
        live = widgets(stats["live"], ids)
        if live < a.objects:
            raise SystemExit("only %d of %d objects recorded" % (live, a.objects))
        t0 = time.monotonic()
        gc_tagged = int(ask("drop", "dropped")[1]) / 1e9
        while widgets(heap.recorded_objects()["collected"], ids) < live:
            time.sleep(0.005)
        t_free = time.monotonic() - t0
        ask("plain %d" % a.objects, "plain")
        gc_plain = int(ask("drop", "dropped")[1]) / 1e9
        ask("bare %d" % a.objects, "bare")
        t_bare = int(ask("dropbare", "droppedbare")[1]) / 1e9
        heap.recorded_objects(clear_collected=True)
        if r == 0:
            continue  # warm-up
        tree_ratios.append(t_tree / t_iter)
        free_ratios.append(t_free / t_bare)
        print("round %d: tree %.3f s, empty iteration %.3f s, ratio %.2f; frees settled %.3f s, counting callback"
              " %.3f s, ratio %.2f (gc untagged %.3f s)" % (r, t_tree, t_iter, t_tree / t_iter, t_free, t_bare,
                                                           t_free / t_bare, gc_plain))
        sys.stdout.flush()
    print("live-object tree / empty iteration: min %.2f median %.2f" % (min(tree_ratios),
                                                                       statistics.median(tree_ratios)))
    print("frees settled / counting callback:  min %.2f median %.2f" % (min(free_ratios),
                                                                       statistics.median(free_ratios)))
    client.send_request(0)
    proc.stdin.write("quit\n")
    proc.stdin.flush()
    proc.wait(timeout=120)


if __name__ == "__main__":
    main()
