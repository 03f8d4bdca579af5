"""Decoders and requests of the probe data and payload views (commands 57,
62, 85, 86, 92, 105, 106, 108, 109, 111, 114), written from the protocol
description and from the Java half's encodings:

- payload bytes of a view node and probe trees: u16 n, then n times UTF
  probe, UTF text, int count, long time;
- hot-spot roots: u16 n, then n times int id, UTF text, long time, int count;
- probe events: int n, then n times int mark, long thread record, long time,
  long duration, UTF text;
- probe telemetry: int n, then n times int probe id, UTF name, int events,
  long total duration;
- probe descriptors: per probe byte 1, int id, UTF name, then byte 0;
- metadata: int n, then n times int id, UTF name.

Standard library only."""

import frontend as fe


class PayloadNode(fe.ViewNode):
    """A view node with its payload part: probe-event flags, call-site ids,
    payloads (probe, text, count, time) and, in the fields-first form, the
    event marks."""

    def __init__(self):
        super().__init__()
        self.flags = 0
        self.call_sites = []
        self.payloads = []
        self.marks = []


def parse_payloads(p):
    """The Java half's payload bytes: u16 n and n entries (two bytes 0: none)."""
    return [(p.string(), p.string(), p.int(), p.long()) for _ in range(p.u16())]


def parse_payload_part(p, node):
    """The payload part after a node's fields (call-tree views with payloads,
    payload trees with probe trees): int flags, byte 1 and int per call-site
    id, byte 0, the Java half's payload bytes. A node without payloads has
    int 0 and three bytes 0, which reads the same way."""
    node.flags = p.int()
    while True:
        b = p.byte()
        if b == 0:
            break
        if b != 1:
            raise fe.ProtocolError("payload entry flag %d" % b)
        node.call_sites.append(p.int())
    node.payloads = parse_payloads(p)


def parse_tree(p, make, head=None, tail=None):
    """A tree stream: per node byte 1, [head(p, node) for fields first], the
    children, [byte 2 when cut] byte 0, tail(p, node). Returns the root, or
    None for a byte 0 in place of the tree."""
    first = p.byte()
    if first == 0:
        return None
    if first != 1:
        raise fe.ProtocolError("tree node flag %d" % first)
    root = make()
    if head:
        head(p, root)
    stack = [root]
    while stack:
        node = stack[-1]
        flag = p.byte()
        if flag == 1:
            child = make()
            child.parent = node
            if head:
                head(p, child)
            node.children.append(child)
            stack.append(child)
            continue
        if flag == 2:
            node.cut = True
            flag = p.byte()
        if flag != 0:
            raise fe.ProtocolError("tree node end %d" % flag)
        if tail:
            tail(p, node)
        stack.pop()
    return root


def _values(p, node):
    node.method, node.line, node.time, node.count = p.raw_id(), p.u16(), p.long(), p.int()


def parse_payload_view(p):
    """A view with fields after the children and a payload part per node;
    None for a byte 0 in place of the tree."""
    def tail(q, node):
        _values(q, node)
        parse_payload_part(q, node)
    return parse_tree(p, PayloadNode, tail=tail)


def parse_event_view(p):
    """The call tree of probe events: fields first (method raw id, u16 line)
    after each byte 1, then the children, byte 0, int m and m event marks."""
    def head(q, node):
        node.method, node.line = q.raw_id(), q.u16()

    def tail(q, node):
        node.marks = [q.int() for _ in range(q.int())]
    tree = parse_tree(p, PayloadNode, head, tail)
    if tree is None:
        raise fe.ProtocolError("event tree flag")
    return tree


def parse_origin_tree(p):
    """A tree stream with fields after the children (mask 46: method raw id,
    u16 line, long time, int count)."""
    tree = parse_tree(p, fe.ViewNode, tail=_values)
    if tree is None:
        raise fe.ProtocolError("origin tree flag")
    return tree


def parse_descriptor_block(p):
    """Probe descriptors: (id, name) per byte 1, up to byte 0."""
    return p.list_of(lambda q: (q.int(), q.string()))


def parse_events(p):
    return [{"mark": p.int(), "record": p.long(), "time": p.long(), "duration": p.long(), "text": p.string()}
            for _ in range(p.int())]


def parse_telemetry(p):
    return [{"id": p.int(), "name": p.string(), "events": p.int(), "duration": p.long()} for _ in range(p.int())]


def payload_filter(filters=None):
    """The payload class view filter: bool false, or true and a filter list."""
    b = fe.Buffer()
    if filters is None:
        return b.boolean(False).bytes()
    b.boolean(True).byte(0).int(len(filters))
    for f in filters:
        b.string(f)
    return b.bytes()


def probe_events(client, probe):
    """Command 85: name, presence byte, then the events and their call tree,
    the pending descriptors."""
    def parse(p):
        out = {"name": p.string(), "present": p.byte()}
        if out["present"]:
            out["events"] = parse_events(p)
            out["tree"] = parse_event_view(p)
        out["methods"], out["classes"] = fe.parse_descriptors(p)
        return out
    return client.request(85, fe.Buffer().string(probe).bytes(), parse).body


def probe_telemetry(client):
    """Command 86: presence byte and the telemetry."""
    def parse(p):
        return parse_telemetry(p) if p.byte() else None
    return client.request(86, b"", parse).body


def probe_metadata(client):
    """Command 62: int length and the metadata."""
    def parse(p):
        n = p.int()
        if n == 0:
            return []
        q = fe.Parser.of(p.raw(n))
        return [(q.int(), q.string()) for _ in range(q.int())]
    return client.request(62, b"", parse).body


def control_object_tag(client, probe, index):
    return client.request(92, fe.Buffer().string(probe).int(index).bytes(), lambda p: p.long()).body


def requested_descriptors(client, ids):
    b = fe.Buffer().int(len(ids))
    for i in ids:
        b.int(i)
    return client.request(111, b.bytes(), parse_descriptor_block).body


def complexity_data(client):
    """Command 114 without complexity data: a single byte 0."""
    return client.request(114, b"", lambda p: p.byte()).body


def payload_hotspots(client, probe, origins=(), request=None, path=(), filters=None):
    """Command 57: the hot-spot roots, per answered origin request (id, tree
    of the positive counts, tree of the negative ones), the pending
    descriptors."""
    b = fe.Buffer().raw((fe.view_request() if request is None else request) + fe.view_path(path))
    b.raw(payload_filter(filters)).string(probe).int(len(origins))
    for o in origins:
        b.int(o)

    def parse(p):
        out = {"hotspots": [{"id": p.int(), "text": p.string(), "time": p.long(), "count": p.int()}
                            for _ in range(p.u16())], "origins": {}}
        while p.byte() == 1:
            oid = p.int()
            out["origins"][oid] = (parse_origin_tree(p), parse_origin_tree(p))
        out["methods"], out["classes"] = fe.parse_descriptors(p)
        return out
    return client.request(57, b.bytes(), parse).body


def payload_tree(client, kind, request=None, path=(), depth=-1, detail=None, filters=None):
    """Command 105: the payload tree (probe-tree payload parts), the probe
    descriptors, the extra-data byte, the pending descriptors."""
    b = fe.Buffer().raw((fe.view_request() if request is None else request) + fe.view_path(path))
    b.int(depth).string(kind)
    if detail is None:
        b.boolean(False)
    else:
        b.boolean(True).string(detail).boolean(True).int(0).boolean(True)
    b.raw(payload_filter(filters))

    def parse(p):
        out = {"tree": parse_payload_view(p), "probes": parse_descriptor_block(p), "extra": p.byte()}
        out["methods"], out["classes"] = fe.parse_descriptors(p)
        return out
    return client.request(105, b.bytes(), parse).body


def payload_sub_tree(client, path=(), max_depth=-1, per_mille=0):
    """Command 106: the subtree of the stored payload view and the probe
    descriptors, or byte 0, byte 0."""
    def parse(p):
        tree = parse_payload_view(p)
        return {"tree": tree, "probes": parse_descriptor_block(p)}
    return client.request(106, fe.Buffer().int(max_depth).int(per_mille).raw(fe.view_path(path)).bytes(),
                          parse).body


def call_tree_with_payloads(client, request=None, path=(), depth=-1):
    """Command 41 decoded with the payload parts of its nodes: the tree, the
    probe descriptors and the rest of the reply."""
    payload = (fe.view_request() if request is None else request) + fe.view_path(path) + fe.Buffer().int(depth).bytes()

    def parse(p):
        out = {"tree": parse_payload_view(p), "probes": parse_descriptor_block(p), "allocWithCpu": p.byte(),
               "replaced": p.int()}
        out["selection"] = [(p.raw_id(), p.u16()) for _ in range(p.int())]
        out["callSite"], out["callSiteThread"], out["mode"] = p.byte(), p.raw_id(), p.int()
        out["methods"], out["classes"] = fe.parse_descriptors(p)
        return out
    return client.request(41, payload, parse).body


QUICK_INFO_ITEMS = ("count", "selfCount", "selfTime", "time", "countInside", "selfCountInside", "selfTimeInside",
                    "countInTree", "selfCountInTree", "selfTimeInTree", "outermostTime")


def quick_info(client, command, path=()):
    """Commands 108 (stored call-tree view) and 109 (stored payload view):
    eleven longs."""
    return client.request(command, fe.view_path(path),
                          lambda p: dict(zip(QUICK_INFO_ITEMS, (p.long() for _ in range(11))))).body
