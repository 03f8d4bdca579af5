"""Connects to a waiting agent as a front end, starts a session, prints its
status and the class records it received, records a CPU profile of the
program until it ends and prints the top of its call tree and its top hot
spots.

    python3 tests/e2e/frontend_demo.py [--host 127.0.0.1] [--port 8849] [--config FILE --id N]

Without --config the session samples the threads' stacks every 5 ms. The
JVM runs on once the session has started and is kept alive at its end until
the profile has been read; this script then disconnects and the VM ends."""

import argparse
import sys
import time

import frontend as fe

# A session that samples the stacks of the program's threads every 5 ms.
SAMPLING_SESSION_ID = 1
SAMPLING_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <session id="1" instrumentationType="3" samplingFrequency="5" />
</config>
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8849)
    ap.add_argument("--config", help="XML configuration file to send")
    ap.add_argument("--id", type=int, default=-12345, help="session id in the configuration")
    ap.add_argument("--wait", type=float, default=30.0, help="seconds to keep trying to connect")
    ap.add_argument("--profile-wait", type=float, default=300.0,
                    help="seconds to wait for the program to end before the profile is read")
    args = ap.parse_args()

    deadline = time.monotonic() + args.wait
    while True:
        try:
            client = fe.connect(args.port, args.host)
            break
        except OSError as e:
            if time.monotonic() > deadline:
                print("could not connect to %s:%d: %s" % (args.host, args.port, e), file=sys.stderr)
                return 1
            time.sleep(0.2)

    with client:
        print("connected to %s:%d (protocol %s)" % (args.host, args.port, fe.PROTOCOL_VERSION))
        id_size, _ = client.hello().body
        print("id size: %d" % id_size)
        if args.config:
            xml, session_id = open(args.config, encoding="utf-8").read(), args.id
        else:
            xml, session_id = SAMPLING_CONFIG, SAMPLING_SESSION_ID
        names = fe.Names()
        # Kept alive at its end until this front end disconnects, the VM
        # leaves its profile to be read.
        client.load_info(keep_vm_alive=True)
        client.exit_mode(2)
        started = client.start_session(xml, session_id=session_id)
        client.cpu_recording(True)
        print("session started: answer %s" % started.body.hex(" "))
        info = client.session_info().body
        print("VM: %s %s" % (info["vmName"], info["vmVersion"]))
        methods, classes = client.descriptors().body
        names.add(methods, classes)
        loaded = [c for c in classes if c["kind"] < 50]
        packages = {}
        arrays = [c for c in loaded if c["name"].startswith("[")]
        for c in loaded:
            if c["name"].startswith("["):
                continue
            package = c["name"].rsplit(".", 1)[0] if "." in c["name"] else "[default package]"
            packages[package] = packages.get(package, 0) + 1
        print("class records: %d classes (%d array types), %d pseudo-classes, %d method records" %
              (len(loaded), len(arrays), len(classes) - len(loaded), len(methods)))
        for package, count in sorted(packages.items(), key=lambda e: (-e[1], e[0]))[:5]:
            print("  %-32s %d classes" % (package, count))
        status = client.status().body
        for key in ("keptAlive", "cpu", "alloc", "monitor", "methodStats", "triggers", "cpuMode",
                    "threadResolvedCallSites", "now", "wallStart"):
            print("status %-24s %s" % (key, status[key]))

        # The program runs until its VM ends (and is kept alive for us).
        deadline = time.monotonic() + args.profile_wait
        names.add(status["methods"], status["classes"])
        while status["keptAlive"] != 2 and time.monotonic() < deadline:
            time.sleep(0.1)
            status = client.status().body
            names.add(status["methods"], status["classes"])
        print_profile(client, names)
    print("disconnected")
    return 0


def name_of(names, method):
    n = names.of_method(method)
    return "(unknown method)" if n is None else "%s.%s" % n


def print_profile(client, names):
    """The top of the runnable call tree of all threads and the top hot
    spots, as the agent's views send them."""
    reply = client.call_tree_to_node(fe.view_request(mode=1), depth=10001).body
    names.add(reply["methods"], reply["classes"])
    tree = reply["tree"]
    total = sum(c.time for c in tree.children) if tree is not None else 0
    if total <= 0:
        print("no CPU samples were recorded")
        return
    print("call tree (runnable time of all threads, %.0f ms):" % (total / 1000.0))

    def show(node, depth):
        children = sorted((c for c in node.children if c.time * 50 >= total), key=lambda c: -c.time)
        for c in children[:4]:
            print("  %s%5.1f%% %8.1f ms  %s" % ("  " * depth, 100.0 * c.time / total, c.time / 1000.0,
                                               name_of(names, c.method)))
            if depth < 7:
                show(c, depth + 1)
    show(tree, 0)

    spots = client.hot_spots(fe.view_request(mode=1), max_count=5).body
    names.add(spots["methods"], spots["classes"])
    print("hot spots (self time):")
    for i, h in enumerate(spots["hotspots"], 1):
        caller = name_of(names, h.children[0].method) if h.children else "-"
        print("  %d. %5.1f%% %8.1f ms  %s  (called from %s)" %
              (i, 100.0 * h.time / max(spots["total"], 1), h.time / 1000.0, name_of(names, h.method), caller))


if __name__ == "__main__":
    sys.exit(main())
