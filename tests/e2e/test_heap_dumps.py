"""Heap dumps in a real JVM (JDK 17 and 25) through the front end: a program
whose heap is known (instances in known counts, arrays of every primitive
type, a chain, a cycle, static fields, objects held only by a thread's
frame) is dumped, and the file is read by this suite's own reader
(heapdump_reader.py). Then the dump's allocation views, marking the heap,
object tags and field values, the dump in snapshots, and requests that name
the wrong objects or classes."""

import os
import shutil
import struct
import tempfile
import unittest
import zlib

import e2e_support as e2e
import frontend as fe
import heap_views as hv
import heapdump_reader as hd
import heapdump_views as dv
import snapshot_reader as sr
from test_protocol import DYNAMIC_SESSION_XML, SESSION_ID, ProfiledJvm

APP = "HeapDumpApp"
LEAF = APP + "$Leaf"


class Registry:
    """The class and method records received on a connection."""

    def __init__(self):
        self.classes = {}
        self.methods = {}

    def add(self, methods=(), classes=()):
        for c in classes:
            # A record sent again (its fields loaded since) replaces the old one.
            if c["id"] not in self.classes or c.get("fieldsLoaded"):
                self.classes[c["id"]] = c
        for m in methods:
            self.methods[m["id"]] = m

    def class_id(self, name):
        """The loaded class's record (the one with fields)."""
        ids = [cid for cid, c in self.classes.items() if c["name"] == name and c.get("fieldsLoaded")]
        if len(ids) != 1:
            raise AssertionError("records of %s: %s" % (name, ids))
        return ids[0]

    def instance_fields(self, class_id):
        """(name, signature) by position: the class's fields, then its
        superclass's and so on."""
        out, cid = [], class_id
        while cid and cid in self.classes:
            c = self.classes[cid]
            out.extend((f[0], f[1]) for f in c.get("instanceFields", []))
            cid = c.get("superClass")
        return out

    def static_fields(self, class_id):
        return [{"name": f[0], "signature": f[1]} for f in self.classes[class_id].get("staticFields", [])]

    def method_name(self, mid):
        m = self.methods.get(mid)
        if m is None:
            return None
        c = self.classes.get(m["class"])
        return (c["name"] if c else "?") + "." + m["name"]


def fields_of(obj, names):
    """{field name: (width, raw)} of a plain object record."""
    out = {}
    for width, position, raw in obj.fields:
        if position >= len(names):
            raise AssertionError("position %d beyond %d fields" % (position, len(names)))
        out[names[position][0]] = (width, raw, names[position][1])
    return out


def value(fields, name):
    width, raw, signature = fields[name]
    return hd.field_value(width, raw, signature)


class HeapDumpTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mv-e2e-heapdump-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_heap_dumps_views_tags_and_snapshots(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check(home)

    def start(self, home):
        tmp = os.path.join(self.dir, os.path.basename(home))
        os.makedirs(tmp, exist_ok=True)
        jvm = ProfiledJvm(home, main_class=APP, env={"MERVOLANT_TMPDIR": tmp})
        self.addCleanup(jvm.kill)
        return jvm, tmp

    def check(self, home):
        jvm, tmp = self.start(home)
        reg = Registry()
        with jvm.connect() as client:
            views = dv.HeapDumpViews(client)
            client.start_session(DYNAMIC_SESSION_XML, session_id=SESSION_ID)
            jvm.java.wait_for_stdout(lambda l: l.startswith("ready"))
            jvm.java.send("has-dump")
            self.assertEqual(jvm.java.wait_for_stdout(lambda l: l.startswith("has-dump")), "has-dump false")
            # Recorded allocations give objects allocation nodes.
            hv.HeapViews(client).allocation_recording(True)
            jvm.java.send("alloc 40")
            jvm.java.wait_for_stdout(lambda l: l == "allocated 40")

            answer = views.heap_dump(primitive=True, options=(1, 0, 1, 0, 0, 0, 1))
            reg.add(answer["methods"], answer["classes"])
            reg.add(*client.descriptors().body)
            self.assertEqual(answer["form"], 1)
            self.assertEqual(zlib.crc32(answer["bytes"]), answer["crc"])
            self.assertEqual(os.listdir(tmp), [n for n in os.listdir(tmp) if not n.startswith("mhd")],
                             "the delivered file is deleted")
            dump = hd.parse(answer["bytes"])
            self.check_dump_content(dump, reg, answer["sizes"])
            self.assertEqual(dump.previous_mark_mode, 0)
            self.assertEqual(dump.header["options"], [1, 0, 1, 0, 0, 0, 1])
            self.check_views(views, dump, reg)
            self.check_field_values(views, dump, reg)
            self.check_tags(jvm, dump, reg)

            # By path, without primitive data; marked heap first.
            views.mark_heap()
            jvm.java.send("alloc 25")
            jvm.java.wait_for_stdout(lambda l: l == "allocated 25")
            answer = views.heap_dump(by_path=True, primitive=False)
            self.assertEqual(answer["form"], 2)
            self.assertTrue(os.path.exists(answer["path"]))
            dump2 = hd.parse_file(answer["path"])
            self.assertEqual(dump2.header["primitive_data"], 0)
            self.assertEqual(dump2.previous_mark_mode, 1)
            leaf = reg.class_id(LEAF)
            new_leaves = [o for o in dump2.of_class({leaf}) if o.age == 2]
            self.assertEqual(len(new_leaves), 25)
            ints = [o for o in dump2.objects.values() if o.type == 8]
            self.assertTrue(ints and all(o.values is None and o.count == 0 for o in ints))
            os.remove(answer["path"])

            # A dump asked for through the Java API is pending: a status
            # reports it once, a snapshot carries it until it is delivered.
            jvm.java.send("api-dump")
            line = jvm.java.wait_for_stdout(lambda l: l.startswith("api-dump"))
            self.assertEqual(line, "api-dump failed=false before=true after=true")
            self.assertTrue(client.status().body["heapDumpPending"])
            self.assertFalse(client.status().body["heapDumpPending"])
            # A snapshot file saved before the dump is delivered carries it
            # after its configuration, plain.
            path = os.path.join(self.dir, "with-dump.mvs")
            jvm.java.send("save " + path)
            self.assertEqual(jvm.java.wait_for_stdout(lambda l: l.startswith("saved")), "saved true")
            _, trailer, _ = sr.read_snapshot_file(path)
            self.assertGreater(trailer["heapDumpStart"], trailer["snapshotEnd"])
            self.assertEqual(trailer["heapDumpCompressed"], 0)
            in_file = sr.read_heap_dump_of_file(path)
            saved = views.save_snapshot()
            self.assertEqual(saved["form"], 1)
            carried = saved["heapDump"]
            self.assertIsNotNone(carried)
            self.assertEqual(carried["form"], 1)
            self.assertEqual(zlib.crc32(carried["bytes"]), carried["crc"])
            dump3 = hd.parse(carried["bytes"])
            self.assertEqual(dump3.previous_mark_mode, 2)
            # The snapshot's heap-dump section: the dump's allocation tree,
            # with the node of the recorded objects.
            snapshot = sr.read_snapshot(saved["snapshot"])
            self.assertIsNotNone(snapshot.heapDumpTree)
            tree_ids = {n[0]["id"] for n in sr.tree_nodes(snapshot.heapDumpTree)}
            recorded = {o.node for o in dump3.objects.values() if o.node != dump3.header["unrecorded_node"]}
            self.assertTrue(recorded and recorded <= tree_ids)
            self.assertIn(dump3.header["unrecorded_node"], tree_ids)
            self.assertEqual(in_file, carried["bytes"])
            # Delivered: the next snapshot has none.
            self.assertIsNone(views.save_snapshot()["heapDump"])
            path = os.path.join(self.dir, "without-dump.mvs")
            jvm.java.send("save " + path)
            self.assertEqual(jvm.java.wait_for_stdout(lambda l: l.startswith("saved")), "saved true")
            self.assertEqual(sr.read_snapshot_file(path)[1]["heapDumpStart"], 0)
            self.assertIsNone(sr.read_heap_dump_of_file(path))
            self.assertEqual(views.heap_dump(take=False)["form"], 0)

            # The JVM's own HPROF dump, delivered by content.
            hprof = views.heap_dump(hprof=True)
            self.assertEqual(hprof["form"], 1)
            self.assertTrue(hprof["bytes"].startswith(b"JAVA PROFILE 1.0.2\0"))
            self.assertEqual(zlib.crc32(hprof["bytes"]), hprof["crc"])

            # A dump through the Java API and one of the front end at once:
            # one after the other, both whole.
            jvm.java.send("api-dump")
            answer = views.heap_dump(primitive=True)
            line = jvm.java.wait_for_stdout(lambda l: l.startswith("api-dump"))
            self.assertEqual(line, "api-dump failed=false before=true after=true")
            self.assertEqual(answer["form"], 1)
            together = hd.parse(answer["bytes"])
            self.assertEqual(together.duplicates, [])
            self.assertEqual(len(together.of_class({reg.class_id(LEAF)})), 123 + 1 + 25)

            self.check_hostile_requests(client, views, dump, reg)
        jvm.stop()

    # ------------------------------------------------------------ the file

    def check_dump_content(self, dump, reg, sizes):
        self.assertEqual(dump.duplicates, [])
        h = dump.header
        self.assertEqual((h["nodes"], h["primitive_data"]), (1, 1))
        leaf = reg.class_id(LEAF)
        leaves = dump.of_class({leaf})
        self.assertEqual(len(leaves), 123 + 1 + 40, "the program's, the static one and the allocated ones")
        self.assertGreater(sizes.get(leaf, 0), 0, "the dump measured the Leaf instances")
        names = reg.instance_fields(leaf)
        by_i = {}
        for o in leaves:
            f = fields_of(o, names)
            self.assertEqual(value(f, "z"), 1)
            self.assertEqual(value(f, "b"), -7)
            self.assertEqual(value(f, "c"), ord("Q"))
            self.assertEqual(value(f, "s"), -1234)
            self.assertEqual(value(f, "l"), 0x1122334455667788)
            self.assertEqual(value(f, "f"), 1.5)
            self.assertEqual(value(f, "d"), -2.25)
            by_i[value(f, "i")] = o
        self.assertEqual(set(range(123)) | {-1} | set(range(1000, 1040)), set(by_i))

        # Every reference of every record names an object or class object
        # of the dump.
        known = set(dump.objects) | set(dump.class_objects)
        for o in dump.objects.values():
            for ref in o.elements.values():
                self.assertIn(ref, known)
        for r in dump.roots:
            self.assertIn(r.object, known)

        app = reg.class_id(APP)
        app_object = next(k for k in dump.class_objects.values() if k.class_id == app)
        statics = hd.static_values(app_object, reg.static_fields(app))
        arrays = {name: dump.objects[statics[name]] for name in
                  ("booleans", "bytes", "chars", "shorts", "ints", "longs", "floats", "doubles", "bigInts")}
        expected = {"booleans": (4, [1, 0, 1]), "bytes": (5, [1, -2, 3, 127]), "chars": (6, [97, 90, 0xE9]),
                    "shorts": (7, [-1, 2, 30000]), "ints": (8, [7, -8, 2147483647]),
                    "longs": (9, [1, -2, -(1 << 63)]), "floats": (10, [0.5, -3.75]), "doubles": (11, [1e100, -0.125])}
        for name, (code, values) in expected.items():
            self.assertEqual((arrays[name].type, arrays[name].count, arrays[name].values), (code, len(values), values),
                             name)
        big = arrays["bigInts"]
        self.assertEqual((big.count, len(big.values), big.values[9999]), (20000, 10000, 29997))
        with_nulls = dump.objects[statics["withNulls"]]
        self.assertEqual((with_nulls.type, with_nulls.length), (3, 5))
        self.assertEqual(set(with_nulls.elements), {2})
        self.assertEqual(with_nulls.elements[2], next(t for i, t in ((value(fields_of(o, names), "i"), o.tag)
                                                                   for o in leaves) if i == 2))
        leaves_array = dump.objects[statics["leaves"]]
        self.assertEqual((leaves_array.length, len(leaves_array.elements)), (123, 123))

        # The chain of 50 links from its head, and the cycle of two.
        link = reg.class_id(APP + "$ChainLink")
        link_names = reg.instance_fields(link)
        node, depths = dump.objects[statics["chain"]], []
        while True:
            f = fields_of(node, link_names)
            depths.append(value(f, "depth"))
            if "next" not in f:
                break
            node = dump.objects[value(f, "next")]
        self.assertEqual(depths, list(range(50)))
        self.assertEqual(len(dump.of_class({link})), 50)
        cycle = reg.class_id(APP + "$Cycle")
        cycle_names = reg.instance_fields(cycle)
        a = dump.objects[statics["cycle"]]
        b = dump.objects[value(fields_of(a, cycle_names), "other")]
        self.assertEqual(value(fields_of(b, cycle_names), "other"), a.tag)
        self.assertEqual(len(dump.of_class({cycle})), 2)

        # Fields of a class and its superclass at their positions.
        derived = reg.class_id(APP + "$Derived")
        f = fields_of(dump.objects[statics["derived"]], reg.instance_fields(derived))
        self.assertEqual((value(f, "baseValue"), value(f, "derivedValue")), (11, 22))
        self.assertEqual(value(f, "baseRef"), by_i[0].tag)
        self.assertEqual(value(f, "derivedRef"), by_i[1].tag)

        # Static fields of another class, primitive and reference.
        holder = reg.class_id(APP + "$Holder")
        holder_object = next(k for k in dump.class_objects.values() if k.class_id == holder)
        hs = hd.static_values(holder_object, reg.static_fields(holder))
        self.assertEqual((hs["counter"], hs["big"]), (42, -9))
        self.assertEqual(hs["staticLeaf"], by_i[-1].tag)
        self.assertEqual(dump.objects[hs["label"]].class_id, reg.class_id("java.lang.String"))

        # Objects held only by a frame: a stack-local root in holdInFrame.
        frame_only = reg.class_id(APP + "$FrameOnly")
        self.assertEqual(len(dump.of_class({frame_only})), 7)
        frame_roots = [r for r in dump.roots if r.kind == "stack-local" and r.method in dump.frame_methods]
        named = {reg.method_name(dump.frame_methods[r.method]) for r in frame_roots}
        self.assertIn(APP + ".holdInFrame", named)
        array_roots = [r for r in frame_roots if reg.method_name(dump.frame_methods[r.method]) == APP + ".holdInFrame"]
        held = [dump.objects[r.object] for r in array_roots if dump.objects[r.object].type == 3]
        self.assertEqual([len(h.elements) for h in held], [7])
        self.assertNotEqual(array_roots[0].thread, 0)
        self.assertTrue(any(r.kind == "system-class" for r in dump.roots))

        # Allocation nodes: the objects allocated while recording have one
        # below the unrecorded node's siblings, the others the unrecorded node.
        recorded = [by_i[i] for i in range(1000, 1040)]
        self.assertTrue(all(o.node not in (0, dump.header["unrecorded_node"]) for o in recorded))
        self.assertEqual(len({o.node for o in recorded}), 1)
        self.assertEqual(by_i[5].node, dump.header["unrecorded_node"])
        self.assertEqual(dump.header["times"] == 1, all(o.time is not None for o in leaves))

    # ------------------------------------------------------------ views

    def check_views(self, views, dump, reg):
        leaf = reg.class_id(LEAF)
        recorded = [o for o in dump.of_class({leaf}) if o.node != dump.header["unrecorded_node"]]
        node = recorded[0].node
        size = 24
        answer = views.allocation_tree([(node, size * len(recorded), len(recorded)),
                                        (dump.header["unrecorded_node"], 100, 3), (0xDEAD0, 5, 5)])
        reg.add(answer["methods"], answer["classes"])
        tree = answer["tree"]
        self.assertEqual(answer["merged"], 0)
        self.assertEqual((tree.time, tree.count), (size * 40 + 100, 43), "the unknown node id counts nothing")
        # The path to the node whose objects were counted.
        leafmost = [n for n in tree.walk() if n.count == 40 and not n.children]
        self.assertEqual(len(leafmost), 1)
        path, n = [], leafmost[0]
        while n.parent is not None:
            path.insert(0, (n.method, n.line))
            n = n.parent
        self.assertIn(APP + ".main", [reg.method_name(m) for m, _ in path])
        sub = views.sub_tree(path[:1])
        self.assertEqual(sub.count, 40)
        self.assertIsNone(views.sub_tree([(0x1234, 1)]))

        # The nodes under a view path, with and without descendants.
        sel = views.tree_selection([(True, path[:1])])
        self.assertIn(node, sel["nodes"])
        self.assertEqual(len(sel["nodes"]), len(set(sel["nodes"])))
        alone = views.tree_selection([(False, path)])
        self.assertEqual(alone["nodes"], [node])
        self.assertEqual(views.tree_selection([(False, [(0x1234, 1)])])["nodes"], [0])

        # Aggregated by class: a merged view of the same objects.
        by_class = views.allocation_tree([(node, size * 40, 40)], level=1, selected_path=path)
        self.assertEqual(by_class["tree"].count, 40)
        self.assertEqual(by_class["merged"], 0, "no node selection replaced nodes")
        self.assertTrue(by_class["path"], "the selected node is found in the class view")

        # Hot spots and their backtraces.
        spots = views.hotspots([(node, size * 40, 40), (dump.header["unrecorded_node"], 100, 3)])
        reg.add(spots["methods"], spots["classes"])
        # The unrecorded node is no hot spot.
        self.assertEqual(spots["total"], size * 40)
        top = spots["hotspots"][0]
        self.assertEqual((top.time, top.count), (size * 40, 40))
        back = views.backtrace(top.method)
        self.assertEqual(back.method, top.method)
        self.assertIsNone(views.backtrace(0x5555))
        shown = views.hotspots([(node, size * 40, 40)], shown=[top.method])
        self.assertTrue(shown["hotspots"][0].children, "a shown hot spot carries its backtrace")
        picked = views.hotspot_selection([(top.method, [])])
        self.assertEqual(picked["nodes"], [node])
        caller = back.children[0]
        picked = views.hotspot_selection([(top.method, [(caller.method, caller.line)])])
        self.assertEqual(picked["nodes"], [node])

    # ------------------------------------------------------------ objects

    def check_field_values(self, views, dump, reg):
        leaf = reg.class_id(LEAF)
        names = reg.instance_fields(leaf)
        one = dump.of_class({leaf})[0]
        app = reg.class_id(APP)
        app_object = next(k for k in dump.class_objects.values() if k.class_id == app)
        statics = hd.static_values(app_object, reg.static_fields(app))
        holder = reg.class_id(APP + "$Holder")
        entries = [(one.tag, 2, leaf), (0, 1, holder), (statics["bigInts"], 8, 0), (one.tag, 2, leaf)]
        # Arrays name no class record: their kind is the type code.
        entries[2] = (statics["bigInts"], 8, leaf)
        decoders = {0: dv.java_value_decoder([s for _, s in names]),
                    1: dv.java_value_decoder([f["signature"] for f in reg.static_fields(holder)]),
                    2: dv.java_array_decoder(8)}
        got = views.field_values(entries, lambda p, e: decoders[entries.index(e)](p))
        self.assertEqual(set(got), {0, 1, 2}, "one answer for the tag asked twice, at its first position")
        values = dict(zip([n for n, _ in names], got[0]))
        self.assertEqual((values["b"], values["s"], values["l"], values["f"]), (-7, -1234, 0x1122334455667788, 1.5))
        hvalues = dict(zip([f["name"] for f in reg.static_fields(holder)], got[1]))
        self.assertEqual((hvalues["counter"], hvalues["big"]), (42, -9))
        length, elements = got[2]
        self.assertEqual((length, len(elements), elements[1], elements[9999]), (20000, 10000, 3, 29997))

    def check_tags(self, jvm, dump, reg):
        jvm.java.send("tags")
        line = jvm.java.wait_for_stdout(lambda l: l.startswith("tags "))
        tags = dict(p.split("=") for p in line.split()[1:])
        leaf = reg.class_id(LEAF)
        names = reg.instance_fields(leaf)
        leaf0 = next(o for o in dump.of_class({leaf}) if value(fields_of(o, names), "i") == 0)
        self.assertEqual(int(tags["leaf0"]), leaf0.tag)
        self.assertEqual(tags["leaf0"], tags["leaf0again"])
        self.assertIn(int(tags["ints"]), dump.objects)
        self.assertNotEqual(int(tags["fresh"]), 0)
        self.assertEqual(tags["fresh"], tags["freshAgain"])
        self.assertNotIn(int(tags["fresh"]), dump.objects)

    def check_hostile_requests(self, client, views, dump, reg):
        leaf = reg.class_id(LEAF)
        link = reg.class_id(APP + "$ChainLink")
        a_leaf = dump.of_class({leaf})[0].tag
        a_link, other_link = [o.tag for o in dump.of_class({link})[:2]]
        int_array = next(o.tag for o in dump.objects.values() if o.type == 8)
        entries = [(a_leaf, 2, link),          # an object of another class
                   (a_leaf, 2, 0x7F0000001000),  # no class record
                   (int_array, 9, leaf),        # an int[] asked as a long[]
                   (a_link, 8, leaf),           # an object asked as an array
                   (0x7FFFFFFF, 2, leaf),       # no object with the tag
                   (a_leaf, 77, leaf),          # an unknown kind
                   (other_link, 2, link)]       # the one fitting entry
        link_names = reg.instance_fields(link)
        got = views.field_values(entries, lambda p, e: dv.java_value_decoder([s for _, s in link_names])(p))
        self.assertEqual(list(got), [6])
        # A payload cut short and unknown selection types answer safely.
        self.assertEqual(client.request(68, fe.Buffer().int(3).long(a_leaf).bytes(),
                                        lambda p: p.int()).body, 0)
        sel = client.request(21, bytes([9]), lambda p: (p.byte(), p.list_of(fe.parse_class_data))).body
        self.assertEqual(sel[0], 0)
        cut = client.request(13, fe.Buffer().int(2).raw_id(1).bytes(),
                             lambda p: (fe.parse_view_tree(p, payloads=False), p.int(), p.int(),
                                        fe.parse_descriptors(p)))
        self.assertIsNone(cut.body[0], "a request cut short answers no tree")
        cut7 = client.request(7, bytes([0, 0, 1]), dv.parse_heap_dump_answer)
        self.assertEqual(cut7.body["form"], 0, "a cut dump request takes no dump")
        # Still serving.
        self.assertIsNotNone(client.status().body)


if __name__ == "__main__":
    unittest.main()
