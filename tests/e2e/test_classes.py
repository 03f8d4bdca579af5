"""The class registry in a real JVM, seen by the front end: every loaded
class has a record, records reach a connection once and every connection
again, class records point at class and package nodes that were sent, the
view filter request, and the class part of the load information."""

import collections
import unittest

import e2e_support as e2e
from test_protocol import ProfiledJvm

PSEUDO_CLASSES = {
    "_mervolant_annotation_class": 50, "_mervolant_split_filtered": 51,
    "_mervolant_split_unfiltered": 52, "_mervolant_split_script": 53,
    "_mervolant_cumul_class": 80, "_mervolant_unrecorded_class": 81,
    "_mervolant_filtered_class": 82,
}


def loaded_class_names(home, pid):
    """The classes the VM has loaded, from VM.class_hierarchy (hidden classes,
    whose names carry an address, left out)."""
    result = e2e.jcmd(home, pid, "VM.class_hierarchy")
    names = set()
    for line in result.stdout.splitlines():
        entry = line.lstrip("| -").replace(" (intf)", "")
        parts = entry.split("/")
        if len(parts) == 2 and parts[0] and not parts[0].endswith(":"):
            names.add(parts[0])
    return names


class ClassRegistryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = e2e.java_homes()[0][1]

    def start(self):
        jvm = ProfiledJvm(self.home)
        self.addCleanup(jvm.kill)
        return jvm

    def check_nodes(self, methods, classes):
        """Every ordinary class names a class node and a package node that are
        method records of the same or an earlier reply."""
        by_id = {m["id"]: m for m in methods}
        cumul = [c["id"] for c in classes if c["name"] == "_mervolant_cumul_class"]
        for c in classes:
            if c["kind"] >= 50:
                self.assertEqual(c["classNode"], 0, c["name"])
                continue
            node = by_id.get(c["classNode"])
            self.assertIsNotNone(node, c["name"])
            self.assertEqual(node["name"], c["name"])
            self.assertEqual(node["signature"], "()V")
            self.assertEqual([node["class"]], cumul)
            package = by_id.get(c["packageNode"])
            self.assertIsNotNone(package, c["name"])
            expected = c["name"].rsplit(".", 1)[0] if "." in c["name"] else "[default package]"
            self.assertEqual(package["name"], expected, c["name"])
        return by_id

    def test_records_of_loaded_classes_once_per_connection(self):
        jvm = self.start()
        with jvm.connect() as client:
            client.start_session(None)
            jvm.java.wait_for_stdout(lambda line: line.startswith("ready"))
            loaded = loaded_class_names(self.home, jvm.java.proc.pid)
            self.assertIn("AttachTarget", loaded)
            methods, classes = client.descriptors().body
            # Each loaded class once; java.lang.Thread, whose native sleep is
            # wrapped as it loads, also has the named record of that method.
            twice = {n for n, k in collections.Counter(c["name"] for c in classes).items() if k > 1}
            self.assertLessEqual(twice, {"java.lang.Thread"})
            by_name = {c["name"]: c for c in classes if c["name"] not in twice or c["fieldsLoaded"]}
            self.assertEqual(len(by_name), len(classes) - len(twice), "each class once")
            self.assertEqual(sorted(loaded - set(by_name)), [])
            for name, kind in PSEUDO_CLASSES.items():
                self.assertEqual(by_name[name]["kind"], kind)
            by_id = self.check_nodes(methods, classes)
            self.assertEqual(len({m["id"] for m in methods}), len(methods))
            self.assertEqual(by_name["java.lang.String"]["packageNode"], by_name["java.lang.Object"]["packageNode"])
            self.assertEqual(by_id[by_name["AttachTarget"]["packageNode"]]["name"], "[default package]")
            thread = by_name["java.lang.Thread"]
            self.assertTrue(thread["fieldsLoaded"])
            self.assertTrue(any(f[0] == "priority" for f in thread["instanceFields"]))
            self.assertEqual(by_name["java.lang.Class"]["instanceSize"], 320)
            # The merged-node pseudo-methods point at their pseudo-classes.
            annotation = by_name["_mervolant_annotation_class"]["id"]
            self.assertIn("HTTP: merged nodes", [m["name"] for m in methods if m["class"] == annotation])

            # The same connection gets only what is new: jcmd loads classes.
            e2e.jcmd(self.home, jvm.java.proc.pid, "VM.version")
            more_methods, more_classes = client.descriptors().body
            self.assertFalse({c["id"] for c in more_classes} & {c["id"] for c in classes})
            self.assertFalse({m["id"] for m in more_methods} & set(by_id))
            self.check_nodes(methods + more_methods, more_classes)

            # The view filter request has no body; the connection goes on.
            client.set_view_filters(["!java.*", "+java.lang.*"])
            client.set_view_filters(["!x"], count=1000000)
            self.assertEqual(client.hello().body, (8, 0))
        jvm.java.wait_for_console("Disconnected. Waiting for reconnection.")

        with jvm.connect() as client:
            client.start_session(None)
            again_methods, again_classes = client.descriptors().body
            self.assertLessEqual({c["id"] for c in classes + more_classes}, {c["id"] for c in again_classes})
            self.assertLessEqual(set(by_id), {m["id"] for m in again_methods})
        self.assertEqual(jvm.stop(), 0)

    def test_load_information_class_part_without_dynamic_instrumentation(self):
        jvm = self.start()
        with jvm.connect() as client:
            client.start_session(None)
            info = client.load_info().body
            self.assertTrue(info["retransformable"])
            self.assertIsNone(info["instrumentation"])
            self.assertEqual(info["callSites"], [])
            self.assertEqual(info["classes"], [])
            self.assertEqual(client.hello().body, (8, 0))
        self.assertEqual(jvm.stop(), 0)


if __name__ == "__main__":
    unittest.main()
