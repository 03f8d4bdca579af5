"""Connects to a waiting agent as a front end, starts a session and prints
its status and the class records it received.

    python3 tests/e2e/frontend_demo.py [--host 127.0.0.1] [--port 8849] [--config FILE --id N]

Without --config the session starts with the agent's settings as they are.
The JVM runs on once the session has started; this script then disconnects
and the agent waits for the next front end."""

import argparse
import sys
import time

import frontend as fe


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8849)
    ap.add_argument("--config", help="XML configuration file to send")
    ap.add_argument("--id", type=int, default=-12345, help="session id in the configuration")
    ap.add_argument("--wait", type=float, default=30.0, help="seconds to keep trying to connect")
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
        xml = open(args.config, encoding="utf-8").read() if args.config else None
        started = client.start_session(xml, session_id=args.id)
        print("session started: answer %s" % started.body.hex(" "))
        info = client.session_info().body
        print("VM: %s %s" % (info["vmName"], info["vmVersion"]))
        methods, classes = client.descriptors().body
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
    print("disconnected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
