"""Probe payloads and probe data in a real JVM: ProbeApp's own probe records
payloads with known texts on two threads under dynamic instrumentation; the
call-tree view, the probe events, telemetry, metadata and descriptors, the
payload hot spots, payload trees and quick info come back decoded from the
protocol description. A node whose mark has no payload (the Java half
answers null) keeps every reply in sync: each reply is read to its end
marker."""

import unittest

import e2e_support as e2e
import frontend as fe
import probe_views as pv
from test_protocol import DYNAMIC_SESSION_XML, ProfiledJvm, SESSION_ID
from test_cpu_views import Names


def path_of(node):
    """The path of a view node from its root: (method, line) per level."""
    path = []
    while node.parent is not None:
        path.append((node.method, node.line))
        node = node.parent
    return path[::-1]


class ProbesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.jvm = ProfiledJvm(e2e.java_homes()[0][1], main_class="ProbeApp")
        cls.client = cls.jvm.connect()
        cls.names = Names()
        cls.client.start_session(DYNAMIC_SESSION_XML, session_id=SESSION_ID)
        cls.jvm.java.wait_for_stdout(lambda l: l == "ready")
        cls.client.cpu_recording(True)
        cls.jvm.java.send("run")
        ran = cls.jvm.java.wait_for_stdout(lambda l: l.startswith("ran")).split()[1:]
        # Per worker: name, mark of select(), mark of update(), bare mark.
        cls.marks = {ran[i]: tuple(int(x) for x in ran[i + 1:i + 4]) for i in range(0, len(ran), 4)}
        body = cls.client.status().body
        cls.names.add(body["methods"], body["classes"])

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.jvm.kill()

    def named(self, tree, method):
        return [n for n in tree.walk() if (self.names.of(n) or ("", ""))[1] == method]

    def probe_call(self, node, method="recordPayload"):
        """The node of the probe's own call below node: ProbeApp calls the
        probe handler directly, a filtered call that gets one level of nodes
        under dynamic instrumentation and carries the payloads."""
        calls = [c for c in node.children if self.names.of(c)[1] == method]
        self.assertEqual(len(calls), 1, [self.names.of(c) for c in node.children])
        return calls[0]

    def test_workers_got_distinct_marks_on_their_probe_nodes(self):
        self.assertEqual(sorted(self.marks), ["probe-worker-1", "probe-worker-2"])
        for select, update, bare in self.marks.values():
            self.assertGreater(select, 0)
            self.assertEqual(len({select, update, bare}), 3)
        self.assertNotEqual(self.marks["probe-worker-1"][0], self.marks["probe-worker-2"][0])

    def test_call_tree_view_carries_the_payload_texts_on_their_nodes(self):
        reply = pv.call_tree_with_payloads(self.client, fe.view_request(mode=1))
        self.names.add(reply["methods"], reply["classes"])
        tree = reply["tree"]
        self.assertIsNotNone(tree)
        selects = self.named(tree, "select")
        self.assertEqual(len(selects), 1, "both workers merge into one select() node")
        self.assertEqual(selects[0].payloads, [])
        select = self.probe_call(selects[0])
        self.assertEqual(select.payloads, [("jdbc", "SELECT 1", 4, 400)])
        update = self.probe_call(self.named(tree, "update")[0])
        self.assertEqual(update.payloads, [("jdbc", "UPDATE t", 2, 100)])
        self.assertEqual(update.flags & 1, 1, "event code -1 flags its node")
        # The bare marks have no payloads: the Java half answers null there.
        bare = self.named(tree, "bare")
        self.assertEqual(len(bare), 1)
        self.assertEqual(self.probe_call(bare[0], "fillPayloadInfo0").payloads, [])
        # No other node has payloads.
        others = [n for n in tree.walk() if n.payloads and n not in (select, update)]
        self.assertEqual(others, [])

    def test_probe_events_give_the_call_paths_of_the_marks_of_both_threads(self):
        out = pv.probe_events(self.client, "jdbc")
        self.names.add(out["methods"], out["classes"])
        self.assertEqual((out["name"], out["present"]), ("jdbc", 1))
        self.assertEqual(len(out["events"]), 6)
        self.assertEqual(sorted({e["text"] for e in out["events"]}), ["SELECT 1", "UPDATE t"])
        tree = out["tree"]
        # The workers run through lambdas of their own, which dynamic
        # instrumentation enters as their outermost frames: one path each,
        # ending at the probe's call with that worker's mark.
        self.assertEqual(len(tree.children), 2)
        selects = self.named(tree, "select")
        self.assertEqual(len(selects), 2)
        self.assertEqual(sorted(m for s in selects for m in self.probe_call(s).marks),
                         sorted(m[0] for m in self.marks.values()))
        # Every node of the result is a call path of an event.
        marked = [n for n in tree.walk() if n.marks]
        self.assertEqual(sorted(self.names.of(n.parent)[1] for n in marked), ["select", "select", "update", "update"])
        self.assertEqual([len(n.marks) for n in marked], [1, 1, 1, 1])
        self.assertEqual(pv.probe_events(self.client, "jms"), {"name": "jms", "present": 0, "methods": [],
                                                                "classes": []})

    def test_telemetry_metadata_descriptors_and_the_empty_answers(self):
        self.assertEqual(pv.probe_telemetry(self.client),
                         [{"id": 1, "name": "jdbc", "events": 6, "duration": 500}])
        self.assertEqual(pv.probe_metadata(self.client), [(1, "jdbc")])
        self.assertEqual(pv.requested_descriptors(self.client, []), [(1, "jdbc")])
        self.assertEqual(pv.requested_descriptors(self.client, [1, 7]), [(1, "jdbc")])
        self.assertEqual(pv.requested_descriptors(self.client, [7]), [])
        self.assertEqual(pv.complexity_data(self.client), 0)
        self.assertEqual(pv.control_object_tag(self.client, "jdbc", 0), 0)

    def test_payload_hot_spots_with_their_origins(self):
        out = pv.payload_hotspots(self.client, "jdbc", origins=(1, 2, 99), request=fe.view_request(mode=1))
        self.names.add(out["methods"], out["classes"])
        spots = {h["text"]: h for h in out["hotspots"]}
        self.assertEqual(sorted(spots), ["SELECT 1", "UPDATE t"])
        self.assertEqual((spots["SELECT 1"]["count"], spots["SELECT 1"]["time"]), (4, 400))
        self.assertEqual(sorted(out["origins"]), [1, 2], "the unknown hot spot 99 is left out")
        select = spots["SELECT 1"]["id"]
        a, b = out["origins"][select]
        self.assertEqual(b.children, [])
        # The backtrace starts at the probe's call in select() and goes to its
        # callers.
        self.assertEqual(len(a.children), 1)
        top = a.children[0]
        self.assertEqual(self.names.of(top)[1], "recordPayload")
        self.assertEqual((top.time, top.count), (400, 4))
        self.assertEqual([self.names.of(n)[1] for n in (top.children[0], top.children[0].children[0])],
                         ["select", "work"])

    def test_payload_tree_gives_the_nodes_the_payload_times_and_counts(self):
        out = pv.payload_tree(self.client, "jdbc", request=fe.view_request(mode=1))
        self.names.add(out["methods"], out["classes"])
        tree = out["tree"]
        self.assertEqual(out["extra"], 0)
        select = self.named(tree, "select")[0]
        update = self.named(tree, "update")[0]
        self.assertEqual((select.time, select.count), (400, 4))
        self.assertEqual((update.time, update.count), (100, 2))
        self.assertEqual(tree.time, 500)
        work = select.parent
        self.assertEqual((work.time, work.count), (500, 6))
        # The stored payload view answers its subtree and quick info.
        path = path_of(work)
        sub = pv.payload_sub_tree(self.client, path)
        self.assertEqual((sub["tree"].time, sub["tree"].count), (500, 6))
        self.assertEqual(pv.payload_sub_tree(self.client, [(12345, 1)]), {"tree": None, "probes": []})
        info = pv.quick_info(self.client, 109, path + [(select.method, select.line)])
        self.assertEqual((info["count"], info["time"], info["countInTree"], info["outermostTime"]), (4, 400, 4, 400))
        self.assertEqual(set(pv.quick_info(self.client, 109, [(12345, 1)]).values()), {0})

    def test_quick_info_of_the_stored_call_tree_view(self):
        reply = pv.call_tree_with_payloads(self.client, fe.view_request(mode=1))
        self.names.add(reply["methods"], reply["classes"])
        select = self.named(reply["tree"], "select")[0]
        info = pv.quick_info(self.client, 108, path_of(select))
        self.assertEqual(info["count"], select.count)
        self.assertEqual(info["time"], select.time)
        self.assertEqual(info["countInTree"], select.count)  # one select() node in the view


SAMPLED_PAYLOAD_STACKS_XML = DYNAMIC_SESSION_XML.replace(
    'instrumentationType="1"', 'instrumentationType="3" samplingPayloadCallStacks="true"')


class SampledProbesTest(unittest.TestCase):
    """Sampling with payload call stacks: each payload gets a node of the
    thread's probe-event tree for its Java stack, and the probe events of
    command 85 come from those trees."""

    def test_probe_events_follow_the_java_stacks_of_the_payloads(self):
        jvm = ProfiledJvm(e2e.java_homes()[0][1], main_class="ProbeApp")
        self.addCleanup(jvm.kill)
        client = jvm.connect()
        self.addCleanup(client.close)
        names = Names()
        client.start_session(SAMPLED_PAYLOAD_STACKS_XML, session_id=SESSION_ID)
        jvm.java.wait_for_stdout(lambda l: l == "ready")
        client.cpu_recording(True)
        jvm.java.send("run")
        ran = jvm.java.wait_for_stdout(lambda l: l.startswith("ran")).split()[1:]
        selects = sorted(int(ran[i + 1]) for i in range(0, len(ran), 4))
        self.assertEqual(len(set(selects)), 2, "each thread's own probe-event node")
        out = pv.probe_events(client, "jdbc")
        names.add(out["methods"], out["classes"])
        body = client.status().body
        names.add(body["methods"], body["classes"])
        self.assertEqual(out["present"], 1)
        marked = [n for n in out["tree"].walk() if n.marks]
        # The workers run through lambdas of their own: one path each.
        select_nodes = [n for n in marked if names.of(n)[1] == "select"]
        self.assertEqual(sorted(m for n in select_nodes for m in n.marks), selects)
        for n in select_nodes:
            self.assertEqual(len(n.marks), 1)
            self.assertEqual(names.of(n.parent)[1], "work")
        self.assertEqual(sorted(names.of(n)[1] for n in marked), ["select", "select", "update", "update"])


if __name__ == "__main__":
    unittest.main()
