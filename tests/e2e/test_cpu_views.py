"""The CPU views through the front end: a sampled profile of the target's
busy thread as the call tree down to a node (command 41) and as subtrees of
the view that command stored (command 9)."""

import time
import unittest

import e2e_support as e2e
import frontend as fe
from test_protocol import ProfiledJvm, SESSION_XML, SESSION_ID


class Names:
    """Method names by id, from every descriptor block the connection got."""

    def __init__(self):
        self.methods, self.classes = {}, {}

    def add(self, methods, classes):
        self.methods.update((m["id"], m) for m in methods)
        self.classes.update((c["id"], c["name"]) for c in classes)

    def of(self, node):
        m = self.methods.get(node.method)
        return None if m is None else (self.classes.get(m["class"], "?"), m["name"])


class CpuViewsTest(unittest.TestCase):
    @staticmethod
    def dump(tree, names):
        if tree is None:
            return "(no tree)"
        lines = []
        for n in tree.walk():
            depth, p = 0, n.parent
            while p is not None:
                depth, p = depth + 1, p.parent
            lines.append("%s%s line %d time %d count %d" % ("  " * depth, names.of(n), n.line, n.time, n.count))
        return "\n".join(lines[:60])

    def test_sampled_call_tree_shows_the_busy_method_under_its_caller(self):
        jvm = ProfiledJvm(e2e.java_homes()[0][1])
        self.addCleanup(jvm.kill)
        client = jvm.connect()
        self.addCleanup(client.close)
        names = Names()
        client.start_session(SESSION_XML, session_id=SESSION_ID)
        jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))

        def status():
            body = client.status().body
            names.add(body["methods"], body["classes"])
            return body

        # Before CPU recording ever ran the view is the fixed empty reply.
        empty = client.call_tree_to_node().body
        names.add(empty["methods"], empty["classes"])
        self.assertIsNone(empty["tree"])
        self.assertEqual((empty["replaced"], empty["selection"], empty["mode"]), (0, [], 4))

        client.cpu_recording(True)
        self.assertEqual(status()["cpu"], 1)

        def busy_node(tree):
            hot = [n for n in tree.walk() if (names.of(n) or ("", ""))[1].startswith("lambda$main")]
            return max(hot, key=lambda n: n.time) if hot else None

        # Wait until the sampler has seen the busy loop run.
        deadline = time.monotonic() + 60
        while True:
            status()
            reply = client.call_tree_to_node(fe.view_request(mode=1), depth=10001).body
            names.add(reply["methods"], reply["classes"])
            tree = reply["tree"]
            hot = busy_node(tree) if tree is not None else None
            if hot is not None and hot.time > 0:
                break
            self.assertLess(time.monotonic(), deadline, "no samples of the busy method in\n" + self.dump(tree, names))
            time.sleep(0.1)
        self.assertEqual(reply["mode"], 1)

        # In the runnable view the busy method has the greatest time of the
        # target's thread bodies (the sleeping and waiting ones have none),
        # below its thread's run method.
        bodies = [n for n in tree.walk() if (names.of(n) or ("", ""))[1].startswith("lambda$main")]
        self.assertGreaterEqual(len(bodies), 4, self.dump(tree, names))
        self.assertEqual(max(b.time for b in bodies if b is not hot), 0, self.dump(tree, names))
        self.assertEqual(names.of(hot)[0], "AttachTarget")
        self.assertEqual(names.of(hot.parent), ("java.lang.Thread", "run"))
        self.assertIsNone(hot.parent.parent.parent, "the thread's run is a top-level node")

        # Command 9 answers subtrees of the stored view: the caller's subtree
        # holds the busy method; a path that does not exist answers nothing.
        path = []
        n = hot.parent
        while n.parent is not None:
            path.insert(0, (n.method, n.line))
            n = n.parent
        sub = client.sub_tree(path=path).body
        self.assertEqual(sub["mode"], 1)
        self.assertEqual(sub["tree"].method, hot.parent.method)
        self.assertIn(hot.method, [c.method for c in sub["tree"].children])
        missing = client.sub_tree(path=path + [(12345, 7)]).body
        self.assertEqual((missing["tree"], missing["probes"], missing["mode"]), (None, 0, 1))

        # Command 42: the busy method is a top hot spot (a thread in a
        # native read, as the main thread, is runnable too and may tie with
        # it); its backtrace leads to its thread's run method, which
        # command 10 finds again.
        spots = client.hot_spots(fe.view_request(mode=1), max_count=3).body
        names.add(spots["methods"], spots["classes"])
        listed = spots["hotspots"]
        self.assertTrue(1 <= len(listed) <= 3)
        self.assertTrue(all(a.time >= b.time for a, b in zip(listed, listed[1:])))
        self.assertGreater(spots["total"], 0)
        busy = [h for h in listed if names.of(h) == names.of(hot)]
        self.assertEqual(len(busy), 1, [names.of(h) for h in listed])
        top = busy[0]
        self.assertGreaterEqual(top.time * 2, listed[0].time)
        self.assertGreaterEqual(top.time, hot.time, "the list was built later than the tree")
        callers = [c for c in top.children if names.of(c) == ("java.lang.Thread", "run")]
        self.assertEqual(len(callers), 1, self.dump(top, names))
        back = client.hot_spot_backtrace(top.method, path=[(callers[0].method, callers[0].line)]).body
        self.assertEqual((back.method, back.time), (callers[0].method, callers[0].time))
        self.assertIsNone(client.hot_spot_backtrace(top.method, path=[(12345, 1)]).body)

        # Command 11 lists the target's threads once with their names.
        infos = client.thread_infos().body
        names.add(infos["methods"], infos["classes"])
        by_name = {t["name"]: t for t in infos["threads"]}
        for name in ("running-thread", "sleeping-thread", "waiting-thread", "main"):
            self.assertIn(name, by_name)
            self.assertEqual(by_name[name]["end"], -1, "a living thread")

        self.assertEqual(client.hello().body, (8, 0), "every request was read to its end")
        self.assertEqual(jvm.stop(), 0)


if __name__ == "__main__":
    unittest.main()
