"""Allocation recording in a real JVM (JDK 17 and 25) through the front end:
a program allocates known counts of objects and arrays in known methods, and
arrays through JNI in a test library. The class statistics, the allocation
call tree, the classes below a node, the hot spots with their backtraces, a
snapshot (read by this suite's own reader and served again by the library)
and, after a collection, the freed objects are checked against those
counts."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

import e2e_support as e2e
import frontend as fe
import heap_views as hv
import snapshot_reader as sr
from test_protocol import DYNAMIC_SESSION_XML, SESSION_ID, ProfiledJvm, wait_until
from test_snapshots import parse_save_reply, parse_snapshot_data

WIDGET = "AllocApp$Widget"
INT_ARRAY_CODE = 8


class Registry:
    """The method and class records a connection has received."""

    def __init__(self):
        self.methods = {}
        self.classes = {}

    def add(self, methods=(), classes=()):
        for c in classes:
            self.classes[c["id"]] = c
        for m in methods:
            self.methods[m["id"]] = m

    def qualified(self):
        out = {}
        for mid, m in self.methods.items():
            c = self.classes.get(m["class"])
            out[mid] = dict(m, qualified=(c["name"] if c else "?") + "." + m["name"])
        return out

    def class_ids(self, name):
        """The records of a class name: the loaded class's and a named one."""
        return {cid for cid, c in self.classes.items() if c["name"] == name}

    def method_id(self, qualified):
        return next(mid for mid, m in self.qualified().items() if m["qualified"] == qualified)


def find_node(tree, registry, names):
    """The first node in the tree whose path from its top ends with the
    methods `names` (found anywhere below the root); with its path."""
    methods = registry.qualified()
    stack = [(tree, [])]
    while stack:
        node, path = stack.pop()
        if len(path) >= len(names):
            tail = [methods.get(m, {}).get("qualified") for m, _ in path[-len(names):]]
            if tail == list(names):
                return node, path
        for child in node.children:
            stack.append((child, path + [(child.method, child.line)]))
    return None, None


def set_count(records, class_ids=(0,), code=None):
    return sum(r["count"] for r in records if r["class"] in class_ids and (code is None or r["code"] == code))


class AllocationTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mv-e2e-alloc-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_recorded_allocations_in_views_snapshots_and_frees(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check_allocations(home)

    def check_allocations(self, home):
        jvm_args = ["--enable-native-access=ALL-UNNAMED"] if "25" in home else []
        jvm = ProfiledJvm(home, main_class="AllocApp", args=[os.environ["MERVOLANT_ALLOC_LIB"]], jvm_args=jvm_args)
        self.addCleanup(jvm.kill)
        reg = Registry()
        with jvm.connect() as client:
            heap = hv.HeapViews(client)
            client.start_session(DYNAMIC_SESSION_XML, session_id=SESSION_ID)
            jvm.java.wait_for_stdout(lambda l: l == "ready")
            heap.allocation_recording(True)
            status = client.status().body
            self.assertTrue(status["alloc"])
            reg.add(status["methods"], status["classes"])
            jvm.java.send("alloc")
            jvm.java.wait_for_stdout(lambda l: l == "allocated")

            # Class statistics: the recorded objects alive.
            reg.add(*client.descriptors().body)
            recorded = heap.recorded_objects()
            reg.add(classes=recorded["classes"])
            live = recorded["live"]
            self.assertEqual(set_count(live, reg.class_ids(WIDGET)), 1000, live)
            # The String[] of the program's code and of JNI: the one class of
            # object arrays allocated that often.
            object_arrays = [r for r in live if r["code"] == 3 and r["count"] >= 500]
            self.assertEqual(len(object_arrays), 1, live)
            self.assertEqual(object_arrays[0]["count"], 500)
            string_arrays = object_arrays[0]["class"]
            self.assertGreaterEqual(set_count(live, {0}, INT_ARRAY_CODE), 600)

            # The allocation tree, built from the live objects.
            answer = heap.allocation_tree()
            reg.add(answer["methods"], answer["classes"])
            tree = answer["tree"]
            for method, count in (("makeWidgets", 1000), ("makeIntArrays", 500), ("makeStringArrays", 300),
                                  ("makeJniArrays", 300)):
                node, path = find_node(tree, reg, ["AllocApp.allocate", "AllocApp." + method])
                self.assertIsNotNone(node, method)
                # JNI's class lookup may allocate a little beside the arrays.
                (self.assertGreaterEqual if method == "makeJniArrays" else self.assertEqual)(node.count, count, method)
            widgets, widgets_path = find_node(tree, reg, ["AllocApp.allocate", "AllocApp.makeWidgets"])
            self.assertEqual(widgets.time % 1000, 0, "1000 objects of one size")

            # The classes allocated below a node of that view.
            lines = heap.selection_classes([widgets_path])["lines"]
            self.assertEqual([l["count"] for l in lines if l["class"] in reg.class_ids(WIDGET)], [1000], lines)
            _, jni_path = find_node(tree, reg, ["AllocApp.allocate", "AllocApp.makeJniArrays"])
            answer112 = heap.selection_classes([jni_path])
            reg.add(answer112["methods"], answer112["classes"])
            jni = {(l["code"], l["class"]): l["count"] for l in answer112["lines"]}
            self.assertEqual(jni.get((3, string_arrays)), 200, jni)
            self.assertEqual(jni.get((INT_ARRAY_CODE, 0)), 100, jni)

            # Hot spots: the methods that allocated, each with its callers.
            spots = heap.hotspots(limit=0)
            reg.add(spots["methods"], spots["classes"])
            methods = reg.qualified()
            by_name = {methods.get(h.method, {}).get("qualified"): h for h in spots["hotspots"]}
            # The widgets' own share is at their constructor, or at makeWidgets
            # when constructors are not instrumented.
            candidates = [by_name[k] for k in ("AllocApp.makeWidgets", WIDGET + ".<init>") if k in by_name]
            self.assertTrue(candidates, sorted(k for k in by_name if k))
            widget_spot = max(candidates, key=lambda h: h.count)
            self.assertEqual(widget_spot.count, 1000)
            self.assertEqual(spots["total"], sum(c.time for c in tree.children), "the bytes of the whole tree")
            backtrace = heap.backtrace([(widget_spot.method, 0)])
            callers = [methods.get(c.method, {}).get("qualified") for c in backtrace.children]
            self.assertTrue({"AllocApp.allocate", "AllocApp.makeWidgets"} & set(callers), callers)

            # A snapshot: the allocation section carries the counts and one
            # live-object record per object, whose node lies in the heap
            # dump's allocation tree at its allocating method.
            saved = client.request(32, bytes([0, 0, 0]), parse_save_reply).body
            snapshot = sr.read_snapshot(saved["snapshot"])
            widget_ids = reg.class_ids(WIDGET)
            self.assertEqual(set_count(snapshot.allocations["sets"][0], widget_ids), 1000)
            records = snapshot.allocations["records"]
            self.assertIsNotNone(records)
            widget_records = [r for r in records if r["class"] in widget_ids]
            self.assertEqual(len(widget_records), 1000)
            nodes = {f["id"]: (f, children) for f, children in sr.tree_nodes(snapshot.heapDumpTree)}
            self.assertIn(widget_records[0]["node"], nodes)
            make_widgets = reg.method_id("AllocApp.makeWidgets")
            self.assertTrue(any(f["method"] == make_widgets for f, _ in nodes.values()))

            # After a collection the objects count as freed.
            jvm.java.send("drop")
            jvm.java.wait_for_stdout(lambda l: l == "dropped")

            def freed():
                r = heap.recorded_objects()
                return (set_count(r["live"], widget_ids), set_count(r["collected"], widget_ids))
            counts = []
            wait_until(lambda: counts.append(freed()) or counts[-1] == (0, 1000), what="1000 widgets freed")
            # The next request sends no change.
            again = heap.recorded_objects()
            self.assertEqual(set_count(again["collected"], widget_ids), 0)
            heap.mark_heap()
            client.send_request(0)
        self.assertEqual(jvm.stop(), 0)

        # The snapshot served again by the library in a front end's process.
        path = os.path.join(self.dir, "alloc-%s.mvs" % os.getpid())
        with open(path, "wb") as f:
            f.write(saved["snapshot"])
        cmd = [e2e.java_binary(home), "-cp", e2e.apps_jar() + os.pathsep + e2e.agent_jar(), "SnapshotLoader",
               e2e.library(), path, self.dir]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                text=True, env=e2e.clean_environment(home))
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertEqual(proc.stdout.readline().strip(), "registered 0")
        port = int(re.match(r"port (\d+)$", proc.stdout.readline().strip()).group(1))
        loaded = Registry()
        with fe.connect(port) as front:
            data = front.request(33, b"", parse_snapshot_data).body
            if data.get("dataFile"):
                os.remove(data["dataFile"])
            loaded.add(data["methods"], data["classes"])
            lheap = hv.HeapViews(front)
            answer = lheap.allocation_tree()
            loaded.add(answer["methods"], answer["classes"])
            node, lpath = find_node(answer["tree"], loaded, ["AllocApp.allocate", "AllocApp.makeWidgets"])
            self.assertIsNotNone(node)
            self.assertEqual(node.count, 1000)
            lines = lheap.selection_classes([lpath])["lines"]
            self.assertEqual([(l["count"]) for l in lines], [1000])
            self.assertEqual(loaded.classes[lines[0]["class"]]["name"], WIDGET)
            front.send_request(0)
        self.assertEqual(proc.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main()
