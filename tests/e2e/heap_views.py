"""The front end's side of the allocation-recording requests: switching the
recording (49), the class statistics of recorded and of all objects (3, 4),
the allocation call tree and its sub-trees (24, 25), the allocation hot
spots and their backtraces (51, 52), the classes allocated below a selection
(112) and marking the heap (117). Written from the protocol's description,
not from the agent's code."""

import frontend as fe

SET_LIVE, SET_COLLECTED, SET_ALL = 0, 1, 2
KIND_LIVE, KIND_COLLECTED, KIND_BOTH = 1, 2, 3
PRIMITIVE_CODES = {4: "boolean[]", 5: "byte[]", 6: "char[]", 7: "short[]", 8: "int[]", 9: "long[]",
                   10: "float[]", 11: "double[]"}


def parse_record(p):
    """A record of a class statistics set: u16 type code, raw class id (0
    for the records per type code), long count, long bytes."""
    return {"code": p.u16(), "class": p.raw_id(), "count": p.long(), "bytes": p.long()}


def parse_set(p):
    return p.list_of(parse_record)


def class_selection(entries=(), prefix="", array_elements=False):
    """int n, n pairs (u16 type code, raw class id), the name prefix, the
    arrays-by-element-name byte."""
    b = fe.Buffer().int(len(entries))
    for code, class_id in entries:
        b.short(code).raw_id(class_id)
    return b.string(prefix).byte(1 if array_elements else 0).bytes()


def request_block(file_number=0, recompute=True, independent=False, aggregation=0, kind=KIND_LIVE,
                  selected_path=(), clear_collected=False, classes=None, removed_methods=(), removed_paths=()):
    """The block that opens commands 24 and 51: int file number, byte
    recompute, byte independent, int aggregation level, int kind, byte 0 (no
    expansion tree), the selected path, byte clear collected, a class
    selection, an empty node selection (int 0, int 0) and a removal request
    (int path count, per path int level count and raw id, u16 line per
    level; int method count and raw ids)."""
    b = fe.Buffer().int(file_number).byte(1 if recompute else 0).byte(1 if independent else 0)
    b.int(aggregation).int(kind).byte(0)
    b.raw(fe.view_path(selected_path)).byte(1 if clear_collected else 0)
    b.raw(classes if classes is not None else class_selection())
    b.int(0).int(0)
    b.int(len(removed_paths))
    for path in removed_paths:
        b.int(len(path))
        for method, line in path:
            b.raw_id(method).short(line)
    b.int(len(removed_methods))
    for m in removed_methods:
        b.raw_id(m)
    return b.bytes()


def filter_list(entries=(), ignore_case=False):
    b = fe.Buffer().byte(1 if ignore_case else 0).int(len(entries))
    for e in entries:
        b.string(e)
    return b.bytes()


def parse_class_lines(p):
    """The lines of command 112: u16 type code, raw class id (0 for
    primitive arrays), long count, long bytes."""
    return p.list_of(lambda q: {"code": q.u16(), "class": q.raw_id(), "count": q.long(), "bytes": q.long()})


class HeapViews:
    """The allocation requests on a connected front end (frontend.FrontEnd)."""

    def __init__(self, client):
        self.client = client

    def allocation_recording(self, on, tracking_ids=()):
        b = fe.Buffer().byte(1 if on else 0).int(len(tracking_ids))
        for i in tracking_ids:
            b.int(i)
        return self.client.request(49, b.bytes())

    def recorded_objects(self, clear_collected=False):
        def parse(p):
            return {"live": parse_set(p), "collected": parse_set(p), "classes": p.list_of(fe.parse_class_data)}
        return self.client.request(3, bytes([1 if clear_collected else 0]), parse).body

    def all_objects(self):
        def parse(p):
            return {"all": parse_set(p), "elapsed": p.int(), "classes": p.list_of(fe.parse_class_data)}
        return self.client.request(4, b"", parse).body

    def allocation_tree(self, view_root=(), depth=10000, view_filters=None, **block):
        """Command 24. view_filters: None for the default filters, else a
        list of filter entries sent with the request."""
        b = fe.Buffer().raw(request_block(**block)).raw(fe.view_path(view_root)).int(depth)
        if view_filters is None:
            b.byte(0)
        else:
            b.byte(1).byte(1).raw(filter_list(view_filters))

        def parse(p):
            tree = fe.parse_view_tree(p, payloads=False)
            merged = p.int()
            path = [(p.raw_id(), p.u16()) for _ in range(p.int())]
            elapsed = p.int()
            methods, classes = fe.parse_descriptors(p)
            return {"tree": tree, "merged": merged, "path": path, "elapsed": elapsed, "methods": methods,
                    "classes": classes}
        return self.client.request(24, b.bytes(), parse).body

    def sub_tree(self, path, depth=-1, per_mille=0):
        payload = fe.Buffer().int(depth).int(per_mille).raw(fe.view_path(path)).bytes()
        return self.client.request(25, payload, lambda p: fe.parse_view_tree(p, payloads=False)).body

    def hotspots(self, limit=0, recursion_once=False, filtered_into_caller=False, all_expanded=True,
                 filters=(), view_root=(), **block):
        """Command 51: a pseudo tree whose children are the hot spots, each
        with its backtrace below it; then int merged nodes, long total,
        int elapsed and the descriptors."""
        b = fe.Buffer().raw(request_block(**block)).raw(fe.view_path(view_root))
        b.byte(1 if recursion_once else 0).byte(1 if filtered_into_caller else 0).int(limit)
        b.byte(1 if all_expanded else 0).raw(filter_list(filters))

        def parse(p):
            tree = fe.parse_view_tree(p, payloads=False)
            merged, total, elapsed = p.int(), p.long(), p.int()
            methods, classes = fe.parse_descriptors(p)
            return {"hotspots": tree.children if tree else [], "merged": merged, "total": total,
                    "elapsed": elapsed, "methods": methods, "classes": classes}
        return self.client.request(51, b.bytes(), parse).body

    def backtrace(self, levels, depth=-1, per_mille=0):
        """Command 52: levels of (raw method id, line) from the hot spot up."""
        b = fe.Buffer().int(depth).int(per_mille).short(len(levels))
        for method, line in levels:
            b.raw_id(method).short(line)
        if not levels:
            return self.client.request(52, b.bytes(), lambda p: None)
        return self.client.request(52, b.bytes(), lambda p: fe.parse_view_tree(p, payloads=False)).body

    def selection_classes(self, paths, inclusive=True, liveness=KIND_LIVE, file_number=0, classes=None,
                          method=None):
        """Command 112 for view nodes at `paths` (kind 1, list form) or every
        node of `method` (kind 3), in the unaggregated, unfiltered view."""
        b = fe.Buffer().int(file_number).int(3 if method is not None else 1).byte(0).int(0).int(liveness)
        b.byte(1 if inclusive else 0).int(0).int(0)  # node selection
        b.int(0).int(0)  # removal request
        b.raw(fe.view_path(())).byte(0)
        if method is not None:
            b.raw_id(method)
        else:
            b.byte(1)
            for path in paths:
                b.byte(1).raw(fe.view_path(path))
            b.byte(0)
        b.raw(classes if classes is not None else class_selection())

        def parse(p):
            lines = parse_class_lines(p)
            methods, classes_sent = fe.parse_descriptors(p)
            return {"lines": lines, "methods": methods, "classes": classes_sent}
        return self.client.request(112, b.bytes(), parse).body

    def mark_heap(self):
        return self.client.request(117)


def find_path(tree, methods_by_id, names):
    """The (method id, line) path below the root whose methods are named
    `names` ("Class.method"), following the first match at every level."""
    node, path = tree, []
    for name in names:
        match = None
        for child in node.children:
            m = methods_by_id.get(child.method)
            if m is not None and m["qualified"] == name:
                match = child
                break
        if match is None:
            return None, path
        path.append((match.method, match.line))
        node = match
    return node, path
