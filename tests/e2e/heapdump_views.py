"""The front end's side of the heap-dump requests: taking and receiving a
heap dump (7), the allocation views of an object set of the dump (13, 20,
21, 53, 78), object field values (68) and marking the heap (117). Written
from the protocol's description, not from the agent's code."""

import struct

import frontend as fe
from test_snapshots import parse_save_reply


def parse_instance_sizes(p):
    """bool 1, raw class id, int size per class; bool 0."""
    sizes = {}
    while p.byte() == 1:
        cid = p.raw_id()
        sizes[cid] = p.int()
    return sizes


def parse_dump_result(p):
    """The dump answer: the instance sizes, then int 0 (no dump), int 1,
    long length, the bytes and int CRC-32, or int 2 and the file's path."""
    out = {"sizes": parse_instance_sizes(p), "form": p.int()}
    if out["form"] == 1:
        out["bytes"] = p.raw(p.long())
        out["crc"] = p.int() & 0xFFFFFFFF
    elif out["form"] == 2:
        out["path"] = p.string()
    elif out["form"] != 0:
        raise fe.ProtocolError("dump form %d" % out["form"])
    return out


def parse_thread_infos(p):
    def info(q):
        t = {"owner": q.raw_id(), "name": q.string(), "group": q.string(), "parentGroup": q.string(),
             "threadId": q.long(), "start": q.long(), "end": q.long(), "cpuTime": q.long()}
        t["history"] = [(q.byte(), q.long()) for _ in range(q.int())]
        t["creator"] = q.raw_id()
        t["creationStack"] = [(q.raw_id(), q.u16()) for _ in range(q.int())]
        return t
    threads = p.list_of(info)
    bookmarks = [(p.long(), p.string()) for _ in range(p.int())]
    methods, classes = fe.parse_descriptors(p)
    return {"threads": threads, "bookmarks": bookmarks, "methods": methods, "classes": classes}


def parse_heap_dump_answer(p):
    """Command 7: the dump answer, the new descriptors, long time, int 0 and
    the thread infos."""
    out = parse_dump_result(p)
    out["methods"], out["classes"] = fe.parse_descriptors(p)
    out["time"] = p.long()
    if p.int() != 0:
        raise fe.ProtocolError("the int after the time")
    out["threads"] = parse_thread_infos(p)
    return out


def node_values(values):
    """int n, then per (node id, bytes, objects): id, long, int."""
    b = fe.Buffer().int(len(values))
    for node, size, count in values:
        b.raw_id(node).long(size).int(count)
    return b.bytes()


EMPTY_NODE_SELECTION = fe.Buffer().int(0).int(0).bytes()


def path_payload(path):
    b = fe.Buffer().short(len(path))
    for method, line in path:
        b.raw_id(method).short(line)
    return b.bytes()


class HeapDumpViews:
    def __init__(self, client):
        self.client = client

    def heap_dump(self, by_path=False, hprof=False, live_only=False, options=(0,) * 7, primitive=True, take=True,
                  unused=False):
        """Command 7; options o1..o5, o8, o6 go to bytes 3..7, 8 and 9."""
        o1, o2, o3, o4, o5, o8, o6 = options
        payload = bytes([1 if by_path else 0, 1 if hprof else 0, 1 if unused else 0,
                         1 if (live_only or o1) else 0, o2, o3, o4, o5, o8, o6, 1 if primitive else 0,
                         1 if take else 0])

        return self.client.request(7, payload, parse_heap_dump_answer).body

    def allocation_tree(self, values, level=0, depth=10000, per_mille=0, selected_path=(), comparison=None,
                        selection=EMPTY_NODE_SELECTION):
        b = fe.Buffer().raw(node_values(values)).int(level).raw(selection).int(depth).int(per_mille)
        b.byte(0) if comparison is None else b.byte(1).raw(comparison)
        b.raw(path_payload(selected_path))

        def parse(p):
            tree = fe.parse_view_tree(p, payloads=False)
            merged = p.int()
            path = [(p.raw_id(), p.u16()) for _ in range(p.int())]
            methods, classes = fe.parse_descriptors(p)
            return {"tree": tree, "merged": merged, "path": path, "methods": methods, "classes": classes}
        return self.client.request(13, b.bytes(), parse).body

    def sub_tree(self, path, depth=12345, per_mille=0):
        payload = fe.Buffer().int(depth).int(per_mille).raw(path_payload(path)).bytes()
        return self.client.request(20, payload, lambda p: fe.parse_view_tree(p, payloads=False)).body

    def _selection(self, payload):
        def parse(p):
            nodes = p.list_of(lambda q: q.raw_id())
            if p.byte() != 0:
                raise fe.ProtocolError("byte after the node list")
            classes = p.list_of(fe.parse_class_data)
            return {"nodes": nodes, "classes": classes}
        return self.client.request(21, payload, parse).body

    def tree_selection(self, entries, level=0, selection=EMPTY_NODE_SELECTION):
        """Command 21 type 4: entries of (with descendants, path)."""
        b = fe.Buffer().byte(4).int(level).raw(selection).short(len(entries))
        for descendants, path in entries:
            b.byte(1 if descendants else 0).raw(path_payload(path))
        return self._selection(b.bytes())

    def hotspot_selection(self, entries, level=0, climb=False, selection=EMPTY_NODE_SELECTION):
        """Command 21 type 6: entries of (hot spot id, [(method, line) callers])."""
        b = fe.Buffer().byte(6).int(level).raw(selection).byte(1 if climb else 0).short(len(entries))
        for hotspot, callers in entries:
            b.short(1 + len(callers)).raw_id(hotspot).short(0)
            for method, line in callers:
                b.raw_id(method).short(line)
        return self._selection(b.bytes())

    def hotspots(self, values, level=0, climb=False, shown=(), selection=EMPTY_NODE_SELECTION):
        b = fe.Buffer().raw(node_values(values)).int(level).raw(selection).byte(1 if climb else 0).int(len(shown))
        for h in shown:
            b.raw_id(h)

        def parse(p):
            root = fe.parse_view_tree(p, payloads=False)
            merged, total = p.int(), p.long()
            methods, classes = fe.parse_descriptors(p)
            return {"hotspots": root.children, "merged": merged, "total": total, "methods": methods,
                    "classes": classes}
        return self.client.request(53, b.bytes(), parse).body

    def backtrace(self, hotspot):
        return self.client.request(78, fe.Buffer().raw_id(hotspot).bytes(),
                                   lambda p: fe.parse_view_tree(p, payloads=False)).body

    def field_values(self, entries, decode):
        """Command 68 for (tag, kind, class id) entries; decode(p, entry)
        reads the values of one answered entry. Answers {position: values}."""
        b = fe.Buffer().int(len(entries))
        for tag, kind, class_id in entries:
            b.long(tag).int(kind).raw_id(class_id)

        def parse(p):
            out = {}
            for _ in range(p.int()):
                position, kind, class_id = p.int(), p.int(), p.raw_id()
                if position < 0 or position >= len(entries):
                    raise fe.ProtocolError("position %d" % position)
                if (kind, class_id) != tuple(entries[position][1:]):
                    raise fe.ProtocolError("entry %d answered as %s" % (position, (kind, class_id)))
                out[position] = decode(p, entries[position])
            return out
        return self.client.request(68, b.bytes(), parse).body

    def mark_heap(self):
        return self.client.request(117)

    def save_snapshot(self, by_path=False, with_heap_dump=True):
        """Command 32 with b2 set: the snapshot, b2, b3, then byte 1, long,
        int 0 and the pending dump's answer, or byte 0."""
        def parse(p):
            out = parse_save_reply(p)
            if out["heapDump"] == 1:
                p.long()
                if p.int() != 0:
                    raise fe.ProtocolError("int after the time")
                out["heapDump"] = parse_dump_result(p)
            else:
                out["heapDump"] = None
            return out
        payload = bytes([1 if by_path else 0, 1 if with_heap_dump else 0, 0])
        return self.client.request(32, payload, parse).body


def java_value_decoder(signatures):
    """Reads values in the widths of their JVM signatures (references are
    not sent)."""
    codes = {"Z": ">B", "B": ">b", "C": ">H", "S": ">h", "I": ">i", "J": ">q", "F": ">f", "D": ">d"}

    def decode(p):
        out = []
        for s in signatures:
            code = codes.get(s[0])
            if code is None:
                out.append(None)
                continue
            out.append(struct.unpack(code, p.raw(struct.calcsize(code)))[0])
        return out
    return decode


def java_array_decoder(kind):
    """writeJavaArray: int length, then min(length, 10000) elements."""
    code = {4: ">B", 5: ">b", 6: ">H", 7: ">h", 8: ">i", 9: ">q", 10: ">f", 11: ">d"}.get(kind)

    def decode(p):
        length = p.int()
        if code is None:
            return length, []
        n = min(length, 10000)
        w = struct.calcsize(code)
        return length, list(struct.unpack(">%d%s" % (n, code[1]), p.raw(n * w)))
    return decode
