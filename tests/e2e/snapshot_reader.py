"""An independent reader of snapshots: the container (header, section table,
the CRC-32 of every section, the physical order of the sections), the classes
section, the allocation section with its live-object records, the heap
dump's allocation tree, the CPU section, the sampler section, the Java
half's section, and
the file on disk (gzip streams and the plain trailer). Written from the
format description, not from the agent's code."""

import gzip
import struct
import zlib

import frontend as fe

MAGIC = 0xCAFED00D
SECTIONS = 7
FILE_ORDER = [1, 2, 3, 0, 4, 5, 6]
EMPTY_JAVA_SECTION = bytes(7) + b"\x07" + bytes(8)
TRAILER_SIZE = 18


class SnapshotError(Exception):
    pass


class Cursor(fe.Parser):
    """A parser over bytes that knows its position."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0
        super().__init__(self._take)

    def _take(self, n):
        if self.pos + n > len(self.data):
            raise SnapshotError("read past the end of %d bytes" % len(self.data))
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk


def parse_header(p):
    h = {"magic": p.int() & 0xFFFFFFFF, "version": p.int()}
    if h["magic"] != MAGIC:
        raise SnapshotError("magic %x" % h["magic"])
    h["reserved1"] = p.byte()
    h["fullJvmti11"] = p.boolean()
    h["jvmti11"] = p.boolean()
    h["vmName"] = p.string()
    h["vmVersion"] = p.string()
    h["reservedInt"] = p.int()
    h["allocTreeRecordingType"] = p.int()
    h["saveTime"] = p.long()
    h["idSize"] = p.int()
    h["reserved2"] = p.byte()
    h["startTime"] = p.long()
    h["allUrls"] = p.boolean()
    h["cpuMode"] = p.int()
    h["exceptionalCap"] = p.int()
    h["exceptionalTimeType"] = p.int()
    h["arrayAllocations"] = p.boolean()
    h["attachedWithSharing"] = p.boolean()
    h["wallSaveTime"] = p.long()
    h["wallStart"] = p.long()
    h["instanceId"] = p.long()
    h["threadResolvedCallSites"] = p.boolean()
    h["tailFlags"] = [p.byte() for _ in range(8)]
    n = p.int()
    h["tailBytes"] = p.raw(n) if n > 0 else b""
    return h


class Snapshot:
    """A parsed container. `data` holds the whole uncompressed snapshot."""

    def __init__(self, data):
        self.data = data
        p = Cursor(data)
        self.header = parse_header(p)
        self.table_position = p.pos
        self.table = []
        for _ in range(SECTIONS):
            length, offset, crc = struct.unpack(">qqI", p.raw(20))
            self.table.append({"length": length, "offset": offset, "crc": crc})

    def section(self, slot):
        """The bytes of a section after its magic; checks the magic and CRC."""
        e = self.table[slot]
        start = e["offset"]
        if struct.unpack(">I", self.data[start:start + 4])[0] != MAGIC:
            raise SnapshotError("slot %d: no magic at %d" % (slot, start))
        body = self.data[start + 4:start + 4 + e["length"]]
        if len(body) != e["length"]:
            raise SnapshotError("slot %d: short" % slot)
        if zlib.crc32(body) != e["crc"]:
            raise SnapshotError("slot %d: CRC %08x, table says %08x" % (slot, zlib.crc32(body), e["crc"]))
        return body

    def check_layout(self):
        """The sections follow the table in file order 1, 2, 3, 0, 4, 5, 6 and
        end the snapshot."""
        position = self.table_position + SECTIONS * 20
        for slot in FILE_ORDER:
            e = self.table[slot]
            if e["offset"] != position:
                raise SnapshotError("slot %d at %d, expected %d" % (slot, e["offset"], position))
            self.section(slot)
            position = e["offset"] + 4 + e["length"]
        if position != len(self.data):
            raise SnapshotError("%d bytes after the last section" % (len(self.data) - position))


def parse_method_stats(p):
    width = p.int()
    if width == 0:
        return None
    buckets = [[p.int() for _ in range(6)] for _ in range(23)]
    extremes = [(p.long(), p.int(), p.int()) for _ in range(5)]
    return {"width": width, "buckets": buckets, "extremes": extremes}


def parse_classes_section(body):
    """Class records, method records with statistics, the instrumentation
    filters and the 12 pseudo-method slots."""
    p = Cursor(body)
    classes = p.list_of(fe.parse_class_data)
    methods = []
    while p.byte() == 1:
        m = fe.parse_method_desc(p)
        m["stats"] = parse_method_stats(p)
        methods.append(m)
    filters = [p.string() for _ in range(p.int())]
    slots = [p.raw_id() for _ in range(12)]
    if p.pos != len(body):
        raise SnapshotError("classes section: %d bytes left" % (len(body) - p.pos))
    return {"classes": classes, "methods": methods, "filters": filters, "slots": slots}


def parse_tree(p, fields):
    """A tree stream whose node fields follow the children: byte 1, the
    children, byte 0, the fields. Returns (fields, children)."""
    if p.byte() != 1:
        raise SnapshotError("tree stream does not start with 1")
    return _parse_node(p, fields)


def _parse_node(p, fields):
    children = []
    while True:
        b = p.byte()
        if b == 0:
            break
        if b != 1:
            raise SnapshotError("tree stream byte %d" % b)
        children.append(_parse_node(p, fields))
    return fields(p), children


def mask35_fields(p):
    return {"id": p.raw_id(), "method": p.raw_id(), "line": p.raw(2)}


def parse_timing(p):
    """Optional thread-state statistics of a node: byte 0, or byte 1 and the
    record."""
    return fe.parse_timing(p) if p.byte() == 1 else None


def cpu_tree_fields(p):
    """Mask 126 (Method, Line, Time, Count, Timing)."""
    return {"method": p.raw_id(), "line": p.u16(), "time": p.long(), "count": p.int(), "timing": parse_timing(p)}


def probe_tree_fields(p):
    """Mask 114 (Method, Line, Timing)."""
    return {"method": p.raw_id(), "line": p.u16(), "timing": parse_timing(p)}


def parse_optional_tree(p, fields):
    """Byte 0 for no tree, else a tree stream beginning with its byte 1."""
    b = p.byte()
    if b == 0:
        return None
    if b != 1:
        raise SnapshotError("tree flag %d" % b)
    return _parse_node(p, fields)


def mask46_fields(p):
    """Mask 46 (Method, Line, Time, Count): the allocation trees, whose time
    holds bytes and whose count holds objects."""
    return {"method": p.raw_id(), "line": p.u16(), "time": p.long(), "count": p.int()}


def parse_allocation_record(p):
    """One record of an allocation set in a snapshot: u16 type code, raw
    class id, long count, long bytes, then its tree (byte 0 without)."""
    r = {"code": p.u16(), "class": p.raw_id(), "count": p.long(), "bytes": p.long()}
    r["tree"] = parse_optional_tree(p, mask46_fields)
    return r


def parse_allocation_section(body):
    """Section 1: sets 0 (recorded live), 1 (garbage collected) and 2 (all
    objects), each a list of records; the live-object records (a presence
    byte, then per record byte 1, raw node id of the heap dump's allocation
    tree, raw class id, u16 type code, u32 size in 4-byte units, ended by
    byte 0); the garbage-collected tree and the live tree."""
    p = Cursor(body)
    out = {"sets": [p.list_of(parse_allocation_record) for _ in range(3)]}
    records = None
    if p.byte() == 1:
        records = p.list_of(lambda q: {"node": q.raw_id(), "class": q.raw_id(), "code": q.u16(),
                                       "units": q.int() & 0xFFFFFFFF})
    out["records"] = records
    out["collectedTree"] = parse_optional_tree(p, mask46_fields)
    out["liveTree"] = parse_optional_tree(p, mask46_fields)
    if p.pos != len(body):
        raise SnapshotError("allocation section: %d bytes left" % (len(body) - p.pos))
    return out


def parse_heap_dump_section(body):
    """Section 2 as the heap-dump part reads it: a presence byte, then (when
    it is 1) the allocation tree as a tree stream of mask 35 with its own
    opening byte; the tree's root comes last. None when not present."""
    p = Cursor(body)
    root = parse_optional_tree(p, mask35_fields) if p.byte() == 1 else None
    if p.pos != len(body):
        raise SnapshotError("heap-dump section: %d bytes left" % (len(body) - p.pos))
    return root


def tree_nodes(tree):
    """Every (fields, children) node of a parsed tree, the root first."""
    out, stack = [], [tree]
    while stack:
        node = stack.pop()
        out.append(node)
        stack.extend(node[1])
    return out


def parse_thread_dumps(p):
    dumps = []
    while p.byte() == 1:
        time, state = p.long(), p.int()
        frames = []
        while p.byte() == 1:
            frames.append((p.raw_id(), p.u16()))
        dumps.append({"time": time, "state": state, "frames": frames})
    return dumps


def parse_thread_data(p):
    """One thread record of the CPU section: the record id, its thread info,
    the CPU tree, the probe-event tree, the reset and excluded flags, the
    CPU time, the thread's own statistics and the thread dumps."""
    t = {"id": p.raw_id(), "info": fe.parse_thread_info(p)}
    t["cpuTree"] = parse_optional_tree(p, cpu_tree_fields)
    t["probeTree"] = parse_optional_tree(p, probe_tree_fields)
    t["resetPending"] = p.boolean()
    t["excluded"] = p.boolean()
    t["cpuTime"] = p.long()
    t["timing"] = fe.parse_timing(p)
    t["dumps"] = parse_thread_dumps(p)
    return t


def parse_cpu_section(body):
    """The probe metadata and the CPU data: the flags, the CPU mode, the
    thread records with their trees, the monitor events (counted only), the
    monitor records, the call trace and the thresholds, and the monitor
    tree."""
    p = Cursor(body)
    n = p.int()
    cpu = {"metadata": p.raw(n) if n > 0 else b""}
    cpu["noCpuData"] = p.boolean()
    cpu["allocWithCpu"] = p.boolean()
    cpu["cpuMode"] = p.int()
    cpu["threads"] = p.list_of(parse_thread_data)
    counts = []
    for _ in range(3):
        count = p.int()
        counts.append(count)
        for _ in range(count):
            fe.parse_monitor_event(p)
    cpu["monitorEventCounts"] = counts
    cpu["monitorRecords"] = p.list_of(
        lambda q: {"timing": fe.parse_timing(q), "monitorId": q.int(), "class": q.raw_id(), "key": q.long()})
    cpu["callTraces"] = [(p.raw_id(), p.raw_id(), p.long()) for _ in range(p.int())]
    cpu["blockedThreshold"] = p.int()
    cpu["waitingThreshold"] = p.int()
    cpu["monitorTree"] = parse_tree(p, mask35_fields)
    if p.pos != len(body):
        raise SnapshotError("CPU section: %d bytes left" % (len(body) - p.pos))
    return cpu


def merge_runnable(threads):
    """The threads' CPU trees merged by (method, line) paths from the root
    with their runnable times and counts: {path: [time, count]}, a path
    being a tuple of (method id, line)."""
    merged = {}
    for t in threads:
        if t["cpuTree"] is None or t["resetPending"]:
            continue
        stack = [((), child) for child in t["cpuTree"][1]]
        while stack:
            prefix, (fields, children) = stack.pop()
            path = prefix + ((fields["method"], fields["line"]),)
            entry = merged.setdefault(path, [0, 0])
            entry[0] += fields["time"]
            entry[1] += fields["count"]
            stack.extend((path, c) for c in children)
    return merged


def parse_sampler_section(body):
    p = Cursor(body)
    columns = [[(p.int(), p.string(), p.long()) for _ in range(p.int())] for _ in range(3)]
    stamp = p.long()
    rows = p.int()
    series = [p.int(), p.int(), p.int()]
    out = {"columns": columns, "stamp": stamp, "rows": [], "series": series}
    for _ in range(rows):
        row = [p.long()] + [p.int() for _ in range(12 + series[0])] + [p.long() for _ in range(series[1] + series[2])]
        out["rows"].append(row)
    out["bookmarks"] = [(p.long(), p.string()) for _ in range(p.int())]
    updates = []
    for _ in range(p.int()):
        name = p.string() if p.byte() == 1 else None
        value = p.int()
        text = p.string() if p.byte() == 1 else None
        updates.append((name, value, text))
    out["updates"] = updates
    if p.pos != len(body):
        raise SnapshotError("sampler section: %d bytes left" % (len(body) - p.pos))
    return out


def read_snapshot(data):
    """Parses and checks a whole container; returns the Snapshot with its
    decoded sections."""
    s = Snapshot(data)
    s.check_layout()
    if s.header["version"] != 57 or s.header["reserved1"] != 0 or s.header["idSize"] != 8:
        raise SnapshotError("header %s" % s.header)
    if s.table[4]["length"] != 0 or s.table[4]["crc"] != 0:
        raise SnapshotError("slot 4 is not empty")
    s.classes = parse_classes_section(s.section(0))
    s.allocations = parse_allocation_section(s.section(1))
    s.heapDumpTree = parse_heap_dump_section(s.section(2))
    s.cpu = parse_cpu_section(s.section(3))
    s.sampler = parse_sampler_section(s.section(5))
    java = s.section(6)
    if java != EMPTY_JAVA_SECTION:
        length = struct.unpack(">q", java[:8])[0]
        if length != len(java) - 8:
            raise SnapshotError("Java section: length %d for %d bytes" % (length, len(java) - 8))
    s.java = java
    return s


def read_snapshot_file(path):
    """A snapshot file: the trailer, the snapshot's gzip stream up to the
    trailer's snapshot end, the configuration stream after it. Returns
    (Snapshot, trailer, configuration bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < TRAILER_SIZE:
        raise SnapshotError("no trailer")
    t = data[-TRAILER_SIZE:]
    trailer = {"first": t[0], "snapshotEnd": struct.unpack(">q", t[1:9])[0], "heapDumpCompressed": t[9],
               "heapDumpStart": struct.unpack(">q", t[10:18])[0]}
    if trailer["first"] != 1:
        raise SnapshotError("trailer %s" % trailer)
    end = trailer["snapshotEnd"]
    snapshot = gzip.decompress(data[:end])
    config_end = trailer["heapDumpStart"] or len(data) - TRAILER_SIZE
    config = gzip.decompress(data[end:config_end])
    return read_snapshot(snapshot), trailer, config


def read_heap_dump_of_file(path):
    """The heap dump that a snapshot file carries after its configuration
    stream (gunzipped when the trailer says it is compressed), or None."""
    with open(path, "rb") as f:
        data = f.read()
    t = data[-TRAILER_SIZE:]
    compressed = t[9]
    start = struct.unpack(">q", t[10:18])[0]
    if start == 0:
        return None
    raw = data[start:len(data) - TRAILER_SIZE]
    return gzip.decompress(raw) if compressed else raw
