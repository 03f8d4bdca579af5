"""A small front-end client for the agent's request protocol.

Standard library only. It speaks the handshake, frames requests with the
size triple and the CRC-32, reads the acknowledge bytes, the reply header and
the end marker, and builds and parses the payloads of the commands that the
tests use.

Encoding: big-endian short/int/long, strings as an unsigned 16-bit byte count
and the bytes, raw ids as 8 bytes in the agent's host order (little-endian).
"""

import socket
import struct
import zlib

MAGIC = 0xCAFED00D
PROTOCOL_VERSION = "57"
HANDSHAKE_ANSWER = bytes.fromhex("CAFED00D") + b"\x00\x02" + b"57"
END_MARKER = bytes.fromhex("BC C0 89 30 77 71 17 FA")
REPLY_HEADER_SIZE = 24
ID_SIZE = 8

# Commands that carry no size triple, CRC and payload.
UNFRAMED = (0, 2, 76)


class ProtocolError(Exception):
    pass


class Buffer:
    """Builds a request payload in the stream encoding."""

    def __init__(self):
        self.parts = []

    def byte(self, v):
        self.parts.append(struct.pack(">B", v & 0xFF))
        return self

    def boolean(self, v):
        return self.byte(1 if v else 0)

    def short(self, v):
        self.parts.append(struct.pack(">H", v & 0xFFFF))
        return self

    def int(self, v):
        self.parts.append(struct.pack(">i", v))
        return self

    def long(self, v):
        self.parts.append(struct.pack(">q", v))
        return self

    def raw_id(self, v):
        self.parts.append(struct.pack("<Q", v))
        return self

    def string(self, s):
        b = s.encode("utf-8") if isinstance(s, str) else bytes(s)
        self.short(len(b))
        self.parts.append(b)
        return self

    def raw(self, b):
        self.parts.append(bytes(b))
        return self

    def bytes(self):
        return b"".join(self.parts)


class Parser:
    """Reads the stream encoding from a byte source (a socket or bytes)."""

    def __init__(self, read_exact):
        self._read = read_exact

    @classmethod
    def of(cls, data):
        view = memoryview(bytes(data))
        pos = [0]

        def read_exact(n):
            if pos[0] + n > len(view):
                raise ProtocolError("read past the end of %d bytes" % len(view))
            chunk = bytes(view[pos[0]:pos[0] + n])
            pos[0] += n
            return chunk

        return cls(read_exact)

    def raw(self, n):
        return self._read(n)

    def byte(self):
        return self._read(1)[0]

    def boolean(self):
        return self.byte() != 0

    def int(self):
        return struct.unpack(">i", self._read(4))[0]

    def long(self):
        return struct.unpack(">q", self._read(8))[0]

    def raw_id(self):
        return struct.unpack("<Q", self._read(ID_SIZE))[0]

    def u16(self):
        return struct.unpack(">H", self._read(2))[0]

    def string(self):
        n = struct.unpack(">H", self._read(2))[0]
        return self._read(n).decode("utf-8", "replace")

    def list_of(self, item):
        """Items each preceded by a byte 1, ended by a byte 0."""
        out = []
        while True:
            flag = self.byte()
            if flag == 0:
                return out
            if flag != 1:
                raise ProtocolError("list flag %d" % flag)
            out.append(item(self))


# ---------------------------------------------------------------- records

def parse_method_desc(p):
    return {"id": p.raw_id(), "class": p.raw_id(), "name": p.string(),
            "signature": p.string(), "display": p.byte()}


def _parse_fields(p):
    return [(p.string(), p.string(), p.byte(), p.int()) for _ in range(p.int())]


def parse_class_data(p):
    c = {"id": p.raw_id(), "name": p.string()}
    c["display"] = p.string() if p.boolean() else None
    c["instanceSize"] = p.int()
    c["kind"] = p.int()
    c["sleepTarget"] = p.byte()
    c["lambdaBase"] = p.int()
    c["classNode"] = p.raw_id()
    c["packageNode"] = p.raw_id()
    p.raw_id()
    c["fieldsLoaded"] = p.boolean()
    if c["fieldsLoaded"]:
        c["staticFields"] = _parse_fields(p)
        c["instanceFields"] = _parse_fields(p)
        c["superClass"] = p.raw_id()
        c["carried"] = p.byte()
    return c


def parse_descriptors(p):
    """The pending descriptor tail: methods, 0, classes, 0."""
    return p.list_of(parse_method_desc), p.list_of(parse_class_data)


STATUS_FLAGS = ("final", "cpu", "alloc", "monitor", "methodStats", "triggers",
                "callTracesPending", "methodStatsPending", "threadDumpsPending",
                "heapDumpPending", "cpuStarted", "cpuReset", "allocStarted",
                "allocEver", "monitorStarted")


def parse_probe_recording(p):
    """The probe recording states that the Java half relays: byte 0 (none),
    or byte 1, int n and n times (int probe id, byte flag 1, byte flag 2).
    Returns {id: (flag1, flag2)} or None."""
    if p.byte() == 0:
        return None
    probes = {}
    for _ in range(p.int()):
        probe_id = p.int()
        probes[probe_id] = (p.byte(), p.byte())
    return probes


def parse_status(p):
    s = {"keptAlive": p.int()}
    for name in STATUS_FLAGS:
        s[name] = p.byte()
    s["probeRecording"] = parse_probe_recording(p)
    s["overheadHotspots"] = p.list_of(lambda q: q.raw_id())
    s["now"] = p.long()
    s["wallStart"] = p.long()
    s["cpuMode"] = p.int()
    s["threadResolvedCallSites"] = p.byte()
    s["methods"], s["classes"] = parse_descriptors(p)
    return s


def parse_telemetry(p):
    """Command 22: three column lists (each count 0 when not sent), the
    column stamp, the rows, the bookmarks and the pending updates."""
    def counted(item):
        return [item(p) for _ in range(p.int())]

    def column(q):
        return (q.int(), q.string(), q.long())
    t = {"columns": [counted(column) for _ in range(3)], "stamp": p.long()}
    rows = p.int()
    counts = [p.int(), p.int(), p.int()]
    t["seriesCounts"] = counts
    t["rows"] = []
    for _ in range(rows):
        r = {"time": p.long(), "fixed": [p.int() for _ in range(12)]}
        r["list1"] = [p.int() for _ in range(counts[0])]
        r["list2"] = [p.long() for _ in range(counts[1])]
        r["list3"] = [p.long() for _ in range(counts[2])]
        t["rows"].append(r)
    t["bookmarks"] = counted(lambda q: (q.long(), q.string()))

    def update(q):
        name = q.string() if q.byte() else None
        value = q.int()
        text = q.string() if q.byte() else None
        return (name, value, text)
    t["updates"] = counted(update)
    return t


def parse_load_info(p):
    info = {"vmVersion": p.string(), "retransformable": p.boolean()}
    if not info["retransformable"]:
        return info
    info["attached"] = p.byte()
    info["nowait"] = p.byte()
    info["arrayAllocs"] = p.byte()
    info["attachedUnconfiguredNoSharing"] = p.byte()
    info["attachedWithSharing"] = p.byte()
    info["availablePermGen"] = p.long()
    info["unmodifiable"] = p.list_of(lambda q: q.string())
    # Class part: instrumentation state, call sites, classes.
    if p.byte():
        instr = {"lineNumbers": p.byte(), "componentDetection": p.byte()}
        instr["filters"] = [p.string() for _ in range(p.int())]
        instr["ignored"] = p.list_of(lambda q: (q.string(), q.string(), q.string()))
        info["instrumentation"] = instr
    else:
        info["instrumentation"] = None

    def call_site(q):
        return {"name": q.string(), "signature": q.string(),
                "class": q.raw_id(),
                "members": q.list_of(lambda r: r.raw_id())}

    info["callSites"] = p.list_of(call_site)
    info["classes"] = [(p.raw_id(), p.string()) for _ in range(p.int())]
    return info


def parse_session_info(p):
    s = {"sessionState": p.int(), "fullJvmti11": p.byte(), "jvmti11": p.byte(),
         "vmName": p.string(), "vmVersion": p.string(), "reserved": p.int(),
         "snapshotClock": p.long(), "snapshotWallClock": p.long(),
         "wallStart": p.long(), "cpuMode": p.int(),
         "threadResolvedCallSites": p.byte(), "arrayAllocRecording": p.byte(),
         "attachedWithClassSharing": p.byte(), "instanceId": p.long(),
         "tempFile": p.string()}
    return s


def parse_config(p):
    session_id = p.int()
    n = p.int()
    return session_id, p.raw(n) if n > 0 else b""


def parse_hprof_dump(p):
    """Command 63: the path echoed, then int 0 (no dump), int 2 and the file
    name (a local dump), or int 1, the long length and the file's bytes."""
    out = {"path": p.string(), "kind": p.int()}
    if out["kind"] == 2:
        out["file"] = p.string()
    elif out["kind"] == 1:
        out["length"] = p.long()
        out["data"] = p.raw(out["length"])
    return out


def parse_matching_methods(p):
    if p.byte() == 0:
        return None
    return p.list_of(lambda q: (q.string(), q.string()))


class ViewNode:
    """One node of a CPU view: method id, line, time, count, children, and
    whether children were cut by the view's threshold, share or depth."""

    def __init__(self):
        self.method = self.line = self.time = self.count = 0
        self.children = []
        self.cut = False
        self.parent = None

    def walk(self):
        stack = [self]
        while stack:
            n = stack.pop()
            yield n
            stack.extend(reversed(n.children))


def parse_view_tree(p, payloads=True):
    """A call-tree view as the view writer sends it, fields after the
    children: per node byte 1, the children, [byte 2 when cut] byte 0,
    method raw id, u16 line, long time, int count; with payloads (the views
    of a payload map) then int probe-event flags and the node's payloads (a
    node without them: three bytes 0). Returns the root, or None for a byte
    0 in place of the tree."""
    first = p.byte()
    if first == 0:
        return None
    if first != 1:
        raise ProtocolError("view node flag %d" % first)
    root = ViewNode()
    stack = [root]
    while stack:
        node = stack[-1]
        flag = p.byte()
        if flag == 1:
            child = ViewNode()
            child.parent = node
            node.children.append(child)
            stack.append(child)
            continue
        if flag == 2:
            node.cut = True
            flag = p.byte()
        if flag != 0:
            raise ProtocolError("view node end %d" % flag)
        node.method, node.line, node.time, node.count = p.raw_id(), p.u16(), p.long(), p.int()
        if payloads and (p.int() != 0 or p.raw(3) != b"\0\0\0"):
            raise ProtocolError("payloads on a view node are not decoded here")
        stack.pop()
    return root


def view_request(threads=(), mode=1, aggregation=0, target_method=0, removed_methods=(), removed_paths=()):
    """The view request of the CPU views: int aggregation level, u16 n and
    n raw thread ids, byte 0 (no open nodes), u16 0 (no old selection
    path), int call-site id 0, raw target method, int thread-state mode, an
    empty node selection (int 0, int 0), the removal request: int path
    count, per path int level count and per level raw method id and u16
    line; int method count and the raw method ids."""
    b = Buffer().int(aggregation).short(len(threads))
    for t in threads:
        b.raw_id(t)
    b.byte(0).short(0).int(0).raw_id(target_method).int(mode)
    b.int(0).int(0).int(len(removed_paths))
    for path in removed_paths:
        b.int(len(path))
        for method, line in path:
            b.raw_id(method).short(line)
    b.int(len(removed_methods))
    for method in removed_methods:
        b.raw_id(method)
    return b.bytes()


def view_path(levels=()):
    """A path in a view: u16 depth, then per level raw method id, u16 line."""
    b = Buffer().short(len(levels))
    for method, line in levels:
        b.raw_id(method).short(line)
    return b.bytes()


# ---------------------------------------------------------------- payloads

MONITOR_CONTENDED = 1
MONITOR_WAIT = 2


def parse_monitor_event(p):
    """A monitor event: kind, start, monitor id, class, duration, thread,
    owner, thread node, owner node."""
    return {"kind": p.byte(), "start": p.long(), "monitorId": p.int(), "class": p.raw_id(),
            "duration": p.int(), "thread": p.raw_id(), "owner": p.raw_id(),
            "threadNode": p.raw_id(), "ownerNode": p.raw_id()}


def parse_timing(p):
    """Thread-state statistics: blocked, waiting and net-I/O count and time,
    mark, call-site id, flags."""
    t = {}
    for name in ("blocked", "waiting", "netIo"):
        t[name + "Count"] = p.int()
        t[name + "Time"] = p.long()
    t["mark"], t["callSite"], t["flags"] = p.int(), p.int(), p.int()
    return t


def parse_monitor_tree_copy(p):
    """The monitor-tree copy, fields before the children: byte 1, source
    node id, method, line, the children, byte 0. Returns {node id: (method,
    line, parent id)}."""
    nodes = {}
    stack = []
    while True:
        flag = p.byte()
        if flag == 1:
            node, method = p.raw_id(), p.raw_id()
            line = struct.unpack(">H", p.raw(2))[0]
            nodes[node] = (method, line, stack[-1] if stack else None)
            stack.append(node)
        elif flag == 0:
            stack.pop()
            if not stack:
                return nodes
        else:
            raise ProtocolError("tree flag %d" % flag)


def parse_thread_info(p):
    t = {"id": p.raw_id(), "name": p.string(), "group": p.string(), "parentGroup": p.string(),
         "threadId": p.long(), "start": p.long(), "end": p.long(), "cpuTime": p.long()}
    t["history"] = [(p.byte(), p.long()) for _ in range(p.int())]
    t["creator"] = p.raw_id()
    t["creationStack"] = [(p.raw_id(), struct.unpack(">H", p.raw(2))[0]) for _ in range(p.int())]
    return t


def _parse_monitor_reply_end(p, out):
    out["descriptors"] = parse_descriptors(p)
    out["time"] = p.long()
    p.int()
    out["threads"] = p.list_of(parse_thread_info)
    out["bookmarks"] = [(p.long(), p.string()) for _ in range(p.int())]
    methods, classes = parse_descriptors(p)
    out["descriptors"] = (out["descriptors"][0] + methods, out["descriptors"][1] + classes)
    return out


def parse_monitor_history(p):
    """Command 35: kept events, events in progress, the two thresholds, the
    monitor-tree copy, descriptors, time, thread infos."""
    out = {"kept": p.list_of(parse_monitor_event), "inProgress": p.list_of(parse_monitor_event)}
    out["blockedThreshold"], out["waitingThreshold"] = p.int(), p.int()
    out["tree"] = parse_monitor_tree_copy(p)
    return _parse_monitor_reply_end(p, out)


def parse_current_monitors(p):
    """Command 36: the current events, the monitor-tree copy, descriptors,
    time, thread infos."""
    out = {"current": p.list_of(parse_monitor_event)}
    out["tree"] = parse_monitor_tree_copy(p)
    return _parse_monitor_reply_end(p, out)


def parse_monitor_names(p):
    """Command 37 (any kind): (text, statistics) entries, then the pending
    class descriptors."""
    entries = p.list_of(lambda q: (q.string(), parse_timing(q)))
    return entries, p.list_of(parse_class_data)


def recording_request(cpu=False, alloc=False, method_stats=False, tracing=False,
                      tracing_filtered=False, tracing_max=0, monitors=False,
                      blocked_threshold=0, waiting_threshold=0, complexity=False,
                      probes=()):
    """The recordings to start (command 1 with a request, command 93):
    bytes cpu, alloc, method statistics, tracing, tracing filtered, int
    tracing cap, byte monitors, ints blocked and waiting threshold, byte
    complexity, int n and n times (int probe id, byte flag 1, byte flag 2)."""
    b = Buffer().boolean(cpu).boolean(alloc).boolean(method_stats).boolean(tracing)
    b.boolean(tracing_filtered).int(tracing_max).boolean(monitors)
    b.int(blocked_threshold).int(waiting_threshold).boolean(complexity)
    b.int(len(probes))
    for probe_id, flag1, flag2 in probes:
        b.int(probe_id).boolean(flag1).boolean(flag2)
    return b.bytes()


def byte_array_payload(data):
    """A byte array for the Java half (commands 101, 116): int n, n bytes."""
    return Buffer().int(len(data)).raw(data).bytes()


def start_session_payload(xml=None, session_id=-12345, enable_triggers=1,
                          recording=None):
    """Command 1: byte 0, byte hasSettings, [settings, byte enableTriggers,
    byte hasRecordingRequest, [request]]."""
    b = Buffer().byte(0)
    if xml is None:
        return b.byte(0).bytes()
    data = xml.encode("utf-8") if isinstance(xml, str) else xml
    b.byte(1).int(session_id).int(len(data)).raw(data)
    b.string("").byte(0)  # read past by the agent
    b.byte(enable_triggers)
    if recording is None:
        b.byte(0)
    else:
        b.byte(1).raw(recording)
    return b.bytes()


def parse_progress(answer):
    """The progress records of a command-1 answer as (type, value) pairs:
    1 loaded classes (attach), 2 index of the class being examined (every
    500th, attach), 3 classes to retransform, 4 classes retransformed so far
    (ints); 5 the result (byte)."""
    p = Parser.of(answer[1:])
    records = []
    while True:
        kind = p.byte()
        if kind == 5:
            records.append((5, p.byte()))
            return records
        records.append((kind, p.int()))


# ---------------------------------------------------------------- client

class Reply:
    def __init__(self, header, body=None):
        self.start_time, self.command, self.now, self.request_value = header
        self.body = body


class FrontEnd:
    """One connection to the agent."""

    def __init__(self, port, host="127.0.0.1", timeout=120.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.parser = Parser(self.read_exact)
        self._request_value = 0

    # -- transport
    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def read_exact(self, n):
        chunks = []
        while n > 0:
            chunk = self.sock.recv(n)
            if not chunk:
                raise EOFError("connection closed with %d bytes missing" % n)
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def read_until_closed(self):
        """Everything the agent still sends until it closes the connection."""
        chunks = []
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)

    # -- handshake
    def handshake(self, first=31, second=0, confirm=MAGIC):
        """Sends 31 and 0, checks the agent's answer, confirms. Returns the
        eight bytes the agent answered."""
        self.send(struct.pack(">ii", first, second))
        answer = self.read_exact(len(HANDSHAKE_ANSWER))
        if answer != HANDSHAKE_ANSWER:
            raise ProtocolError("handshake answer %s" % answer.hex())
        self.send(struct.pack(">I", confirm & 0xFFFFFFFF))
        return answer

    # -- framing
    def next_request_value(self):
        self._request_value += 1
        return self._request_value

    def send_request(self, command, payload=b"", request_value=None,
                     sizes=None, crc=None):
        """Frames one request. sizes and crc override the honest values."""
        if request_value is None:
            request_value = self.next_request_value()
        out = struct.pack(">ii", command, request_value)
        if command == 76:
            out += bytes(payload[:1] or b"\x00")
        elif command not in UNFRAMED:
            if sizes is None:
                sizes = (len(payload),) * 3
            if crc is None:
                crc = zlib.crc32(payload)
            out += struct.pack(">iii", *sizes) + struct.pack(">I", crc & 0xFFFFFFFF)
            out += payload
        self.send(out)
        return request_value

    def read_acks(self):
        """The size acknowledge byte, and when it is 0 the CRC byte."""
        size_ack = self.read_exact(1)[0]
        if size_ack != 0:
            return (size_ack,)
        return (size_ack, self.read_exact(1)[0])

    def read_header(self):
        return struct.unpack(">qiqi", self.read_exact(REPLY_HEADER_SIZE))

    def read_reply_header(self, command, rv):
        """The reply header, checked against the request it answers."""
        header = self.read_header()
        if header[1] != command or header[3] != rv:
            raise ProtocolError("reply header %s for command %d value %d" % (header, command, rv))
        return header

    def read_end_marker(self):
        marker = self.read_exact(len(END_MARKER))
        if marker != END_MARKER:
            raise ProtocolError("expected the end marker, got %s" % marker.hex())

    def read_through_marker(self, limit=1 << 20):
        """Skips an answer of unknown form up to and including the end marker
        (for answers that cannot contain the marker's bytes)."""
        window = b""
        for _ in range(limit):
            window = (window + self.read_exact(1))[-len(END_MARKER):]
            if window == END_MARKER:
                return
        raise ProtocolError("no end marker within %d bytes" % limit)

    def recover(self, zeros=901):
        """The byte sequence the agent skips to after a damaged request."""
        self.send(b"\x00" * zeros + b"\x01")

    def request(self, command, payload=b"", parse=None):
        """Sends a framed request and reads its whole reply: the acknowledge
        bytes, the header, the body (through parse) and the end marker."""
        rv = self.send_request(command, payload)
        acks = self.read_acks()
        if acks != (0, 0):
            raise ProtocolError("request %d damaged: acks %s" % (command, acks))
        header = self.read_reply_header(command, rv)
        body = parse(self.parser) if parse else None
        self.read_end_marker()
        return Reply(header, body)

    # -- commands
    def hello(self):
        header = self.read_reply_header(2, self.send_request(2))
        return Reply(header, (self.parser.int(), self.parser.byte()))

    def load_info(self, keep_vm_alive=False):
        header = self.read_reply_header(76, self.send_request(76, bytes([1 if keep_vm_alive else 0])))
        return Reply(header, parse_load_info(self.parser))

    def start_session(self, xml=None, **kw):
        """Command 1. The answer is byte 0, the progress records of the
        configuration (see parse_progress), the result record (byte 5 and a
        byte 1 when every class was retransformed or none had to be), then
        byte 1. The reply's body is the answer's bytes."""
        def parse(p):
            out = bytearray(p.raw(1))
            while True:
                kind = p.byte()
                out.append(kind)
                if kind == 5:
                    out += p.raw(2)
                    return bytes(out)
                if kind not in (1, 2, 3, 4):
                    raise ProtocolError("unknown progress record %d" % kind)
                out += p.raw(4)
        return self.request(1, start_session_payload(xml, **kw), parse)

    def status(self):
        return self.request(59, b"", parse_status)

    def telemetry(self):
        return self.request(22, b"", parse_telemetry)

    def descriptors(self):
        """Command 60: the records this connection has not received yet."""
        return self.request(60, b"", parse_descriptors)

    def set_view_filters(self, entries, ignore_case=False, count=None):
        """Command 34: a filter list (byte ignore case, int count, strings);
        the reply has no body. count overrides the honest count."""
        b = Buffer().byte(1 if ignore_case else 0).int(len(entries) if count is None else count)
        for e in entries:
            b.string(e)
        return self.request(34, b.bytes())

    def config(self):
        return self.request(45, b"", parse_config)

    def session_info(self, temp_file=False):
        return self.request(44, bytes([1 if temp_file else 0]), parse_session_info)

    def matching_methods(self, class_name):
        return self.request(119, Buffer().string(class_name).bytes(), parse_matching_methods)

    def hprof_dump(self, path="", local=False, live_only=False):
        payload = Buffer().boolean(local).string(path).boolean(live_only).bytes()
        return self.request(63, payload, parse_hprof_dump)

    def exit_mode(self, mode):
        return self.request(118, Buffer().int(mode).bytes())

    def start_recordings(self, **kw):
        """Command 93 with a recording request (see recording_request)."""
        return self.request(93, recording_request(**kw))

    def complexity_recording(self, on):
        return self.request(115, bytes([1 if on else 0]))

    def complexity_methods(self, data):
        return self.request(116, byte_array_payload(data))

    def script_telemetries(self, data):
        return self.request(101, byte_array_payload(data))

    def cpu_recording(self, on, tracking_ids=()):
        """Command 38: byte on, int n, n tracking ids."""
        b = Buffer().byte(1 if on else 0).int(len(tracking_ids))
        for i in tracking_ids:
            b.int(i)
        return self.request(38, b.bytes())

    def call_tracer(self, on, trace_filtered=False, limit=100000):
        """Command 64: byte on, byte trace filtered, int limit."""
        return self.request(64, Buffer().byte(1 if on else 0).byte(1 if trace_filtered else 0).int(limit).bytes())

    def method_stats(self, on):
        """Command 71: byte on."""
        return self.request(71, Buffer().byte(1 if on else 0).bytes())

    def call_traces(self, with_descriptors=False):
        """Command 65: the entries (thread, method, time), the section
        positions, then the pending descriptors (returned third when asked)."""
        def parse(p):
            entries = [(p.raw_id(), p.raw_id(), p.long()) for _ in range(p.int())]
            sections = [p.int() for _ in range(p.int())]
            descriptors = parse_descriptors(p)
            return (entries, sections, descriptors) if with_descriptors else (entries, sections)
        return self.request(65, b"", parse)

    def call_tree_to_node(self, request=None, path=(), depth=-1):
        """Command 41: the call-tree view built from the view request, from
        the node at path, to depth. The reply: the tree, byte 0 in place of
        the probe descriptors (sampling), byte allocation recording with
        CPU, int re-assigned nodes, the selection path, byte call site
        given, raw call-site thread, int thread-state mode, the pending
        descriptors."""
        payload = (view_request() if request is None else request) + view_path(path) + Buffer().int(depth).bytes()

        def parse(p):
            out = {"tree": parse_view_tree(p), "probes": p.byte(), "allocWithCpu": p.byte(),
                   "replaced": p.int()}
            out["selection"] = [(p.raw_id(), p.u16()) for _ in range(p.int())]
            out["callSite"], out["callSiteThread"], out["mode"] = p.byte(), p.raw_id(), p.int()
            out["methods"], out["classes"] = parse_descriptors(p)
            return out
        return self.request(41, payload, parse)

    def call_tree(self, request=None, path=(), untimed_children=False):
        """Command 50: the call tree of a transient view built from the view
        request, from the node at path; an empty payload class filter. The
        reply: the tree, byte 0 in place of the probe descriptors
        (sampling), byte allocation recording with CPU, the pending
        descriptors."""
        payload = (view_request() if request is None else request) + view_path(path)
        payload += Buffer().boolean(untimed_children).byte(0).bytes()

        def parse(p):
            out = {"tree": parse_view_tree(p), "probes": p.byte(), "allocWithCpu": p.byte()}
            out["methods"], out["classes"] = parse_descriptors(p)
            return out
        return self.request(50, payload, parse)

    def sub_tree(self, path=(), max_depth=-1, per_mille=0):
        """Command 9: the subtree at path of the view that command 41 or 42
        stored (None when there is none), the probe byte and the view's
        thread-state mode."""
        def parse(p):
            tree = parse_view_tree(p)
            return {"tree": tree, "probes": p.byte(), "mode": p.int()}
        return self.request(9, Buffer().int(max_depth).int(per_mille).raw(view_path(path)).bytes(), parse)

    def hot_spots(self, request=None, path=(), total_time=False, skip_filtered=False, max_count=0,
                  no_compare=True, backtrace_threshold=0, filters=()):
        """Command 42: the hot spots of the call-tree view, each as its
        backtrace view (the hot-spot method at its root, its callers below),
        up to a closing record (byte 0, raw id 0, u16 0, long 0, int 0); byte
        allocation recording with CPU, int re-assigned nodes, long total
        time, the pending descriptors."""
        b = Buffer().raw((view_request() if request is None else request) + view_path(path))
        b.boolean(total_time).boolean(skip_filtered).int(max_count).boolean(no_compare).int(backtrace_threshold)
        b.byte(0).int(len(filters))
        for f in filters:
            b.string(f)

        def parse(p):
            if p.byte() != 1:
                raise ProtocolError("hot-spot list flag")
            spots = []
            while True:
                spot = parse_view_tree(p, payloads=False)
                if spot is None:
                    closing = (p.raw_id(), p.u16(), p.long(), p.int())
                    if closing != (0, 0, 0, 0):
                        raise ProtocolError("closing record %s" % (closing,))
                    break
                spots.append(spot)
            out = {"hotspots": spots, "allocWithCpu": p.byte(), "replaced": p.int(), "total": p.long()}
            out["methods"], out["classes"] = parse_descriptors(p)
            return out
        return self.request(42, b.bytes(), parse)

    def hot_spot_backtrace(self, method, path=(), max_depth=-1, per_mille=0):
        """Command 10: the view of the node at path below the backtrace root
        of the hot spot of method (None when there is no such node)."""
        b = Buffer().int(max_depth).int(per_mille).short(len(path) + 1).raw_id(method).short(0)
        for m, line in path:
            b.raw_id(m).short(line)
        return self.request(10, b.bytes(), lambda p: parse_view_tree(p, payloads=False))

    def thread_infos(self):
        """Command 11: per thread byte 1 and its info (owner, name, group,
        parent group, thread id, start, end, CPU time, the state history
        since the last request as (state, microseconds), creator, creation
        stack), byte 0; the bookmarks (time, text); the pending descriptors."""
        def info(p):
            t = {"owner": p.raw_id(), "name": p.string(), "group": p.string(), "parentGroup": p.string(),
                 "threadId": p.long(), "start": p.long(), "end": p.long(), "cpuTime": p.long()}
            t["history"] = [(p.byte(), p.long()) for _ in range(p.int())]
            t["creator"] = p.raw_id()
            t["creationStack"] = [(p.raw_id(), p.u16()) for _ in range(p.int())]
            return t

        def parse(p):
            threads = p.list_of(info)
            bookmarks = [(p.long(), p.string()) for _ in range(p.int())]
            methods, classes = parse_descriptors(p)
            return {"threads": threads, "bookmarks": bookmarks, "methods": methods, "classes": classes}
        return self.request(11, b"", parse)

    def monitor_recording(self, on, blocked=0, waiting=0):
        b = Buffer().byte(1 if on else 0)
        if on:
            b.int(blocked).int(waiting)
        return self.request(73, b.bytes())

    def monitor_history(self):
        return self.request(35, b"", parse_monitor_history)

    def current_monitors(self):
        return self.request(36, b"", parse_current_monitors)

    def monitor_names(self, kind):
        """Command 37: kind 1 monitors, kind 2 threads, other kinds monitor
        classes."""
        return self.request(37, Buffer().int(kind).bytes(), parse_monitor_names)


class Names:
    """Method names by id, from every descriptor block the connection got."""

    def __init__(self):
        self.methods, self.classes = {}, {}

    def add(self, methods, classes):
        self.methods.update((m["id"], m) for m in methods)
        self.classes.update((c["id"], c["name"]) for c in classes)

    def of(self, node):
        return self.of_method(node.method)

    def of_method(self, method):
        m = self.methods.get(method)
        return None if m is None else (self.classes.get(m["class"], "?"), m["name"])

    def of_path_end(self, path):
        """The name of the last level of a path of (method, line)."""
        return self.of_method(path[-1][0])


def connect(port, host="127.0.0.1", timeout=120.0):
    fe = FrontEnd(port, host, timeout)
    fe.handshake()
    return fe
