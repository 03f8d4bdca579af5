"""The CPU views through the front end, on every JDK under test: a sampled
profile of the target's busy thread as the call tree down to a node (command
41), as subtrees of the view that command stored (command 9), as hot spots
with their backtraces (commands 42 and 10) and as the call tree of a
transient view (command 50); a sleeping thread's time in the thread-state
modes; nodes removed from a view."""

import time
import unittest

import e2e_support as e2e
import frontend as fe
from frontend import Names
from test_protocol import ProfiledJvm, SESSION_XML, SESSION_ID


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

    @staticmethod
    def total(tree):
        return sum(c.time for c in tree.children)

    def test_sampled_call_tree_shows_the_busy_method_under_its_caller(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check_views(home)

    def check_views(self, home):
        jvm = ProfiledJvm(home)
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
            # (A quarter second of samples.)
            if hot is not None and hot.time >= 250000:
                break
            self.assertLess(time.monotonic(), deadline, "no samples of the busy method in\n" + self.dump(tree, names))
            time.sleep(0.1)
        self.assertEqual(reply["mode"], 1)

        # In the runnable view the busy method has by far the greatest time
        # of the target's thread bodies (the others block, sleep, wait or
        # park), below its thread's run method.
        bodies = [n for n in tree.walk() if (names.of(n) or ("", ""))[1].startswith("lambda$main")]
        self.assertGreaterEqual(len(bodies), 4, self.dump(tree, names))
        self.assertLessEqual(max(b.time for b in bodies if b is not hot) * 4, hot.time, self.dump(tree, names))
        self.assertEqual(names.of(hot)[0], "AttachTarget")
        # Its callers lead up to its thread's run method, a top-level node
        # (later JDKs call the lambda through more frames of their own).
        ancestors = []
        n = hot.parent
        while n.parent is not None:
            ancestors.append(n)
            n = n.parent
        self.assertEqual(names.of(ancestors[-1]), ("java.lang.Thread", "run"), self.dump(tree, names))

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
        # The backtrace: the hot spot's callers, theirs below them, down to
        # the thread's run method.
        chain, b = [], top
        while b.children:
            self.assertEqual(len(b.children), 1, self.dump(top, names))
            b = b.children[0]
            chain.append(b)
        self.assertEqual([names.of(c) for c in chain[:len(ancestors)]], [names.of(a) for a in ancestors],
                         self.dump(top, names))
        back = client.hot_spot_backtrace(top.method, path=[(c.method, c.line) for c in chain[:len(ancestors)]]).body
        self.assertEqual((back.method, back.time), (chain[len(ancestors) - 1].method, chain[len(ancestors) - 1].time))
        self.assertIsNone(client.hot_spot_backtrace(top.method, path=[(12345, 1)]).body)

        # Command 11 lists the target's threads once with their names.
        infos = client.thread_infos().body
        names.add(infos["methods"], infos["classes"])
        by_name = {t["name"]: t for t in infos["threads"]}
        for name in ("running-thread", "sleeping-thread", "waiting-thread", "main"):
            self.assertIn(name, by_name)
            self.assertEqual(by_name[name]["end"], -1, "a living thread")

        # The sleeping thread's time is waiting time: it shows in the
        # waiting mode and not in the runnable one.
        sleeping = by_name["sleeping-thread"]["owner"]

        def thread_view(mode):
            r = client.call_tree_to_node(fe.view_request(threads=[sleeping], mode=mode), depth=10001).body
            names.add(r["methods"], r["classes"])
            self.assertEqual(r["mode"], mode)
            return r["tree"]
        waiting = thread_view(2)
        self.assertGreater(max(n.time for n in waiting.walk()), 0, self.dump(waiting, names))
        runnable = thread_view(1)
        self.assertEqual(max(n.time for n in runnable.walk()), 0, self.dump(runnable, names))
        self.assertGreater(self.total(thread_view(4)), 0, "all states hold the waiting time")

        # Removing the busy method takes its time out of the totals. With
        # recording off the trees stay as they are between the two views.
        client.cpu_recording(False)
        before = client.call_tree_to_node(fe.view_request(mode=1), depth=10001).body["tree"]
        removed = [n for n in before.walk() if n.method == hot.method]
        self.assertTrue(removed)
        after = client.call_tree_to_node(fe.view_request(mode=1, removed_methods=[hot.method]), depth=10001).body
        self.assertNotIn(hot.method, [n.method for n in after["tree"].walk()])
        self.assertEqual(self.total(after["tree"]), self.total(before) - sum(n.time for n in removed))
        # A path removes that node alone: the thread's run without the
        # busy method's caller chain.
        run_path = []
        n = hot.parent
        while n.parent is not None:
            run_path.insert(0, (n.method, n.line))
            n = n.parent
        by_path = client.call_tree_to_node(fe.view_request(mode=1, removed_paths=[run_path]), depth=10001).body
        run_node = before
        for method, line in run_path:
            run_node = [c for c in run_node.children if (c.method, c.line) == (method, line)][0]
        self.assertEqual(self.total(by_path["tree"]), self.total(before) - run_node.time)

        # Command 50 answers the same tree from a transient view, and leaves
        # the view of the last command 41 (which had that node removed) to
        # command 9.
        transient = client.call_tree(fe.view_request(mode=1), path=run_path, untimed_children=True).body
        self.assertEqual((transient["tree"].method, transient["tree"].time), (run_node.method, run_node.time))
        self.assertEqual(sorted((c.method, c.time) for c in transient["tree"].children),
                         sorted((c.method, c.time) for c in run_node.children))
        self.assertIsNone(client.sub_tree(path=run_path).body["tree"])

        self.assertEqual(client.hello().body, (8, 0), "every request was read to its end")
        self.assertEqual(jvm.stop(), 0)


if __name__ == "__main__":
    unittest.main()
