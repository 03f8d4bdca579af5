"""A reader of the agent's heap-dump file, written from the format's
description and not from the agent's code: the header, the root, stack-root,
object and class-object records, the previous mark mode and the frame
methods. Every integer is big-endian; ids (object tags, class, node and
method ids) are 8 bytes in the host's order (little-endian here)."""

import struct

ROOT_CODES = {52: "jni-global", 56: "system-class", 58: "monitor", 54: "stack-local", 53: "jni-local",
              65: "thread", 51: "other"}
TYPE_NO_CLASS, TYPE_CLASS_OBJECT, TYPE_OBJECT, TYPE_OBJECT_ARRAY = 0, 1, 2, 3
# Primitive arrays by type code: (name, element width, struct code).
PRIMITIVE_ARRAYS = {4: ("boolean", 1, "B"), 5: ("byte", 1, "b"), 6: ("char", 2, "H"), 7: ("short", 2, "h"),
                    8: ("int", 4, "i"), 9: ("long", 8, "q"), 10: ("float", 4, "f"), 11: ("double", 8, "d")}
MAX_ARRAY_ELEMENTS = 10000


class DumpFormatError(Exception):
    pass


class Cursor:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise DumpFormatError("file ends inside a record at %d (wanted %d bytes)" % (self.pos, n))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def byte(self):
        return self.take(1)[0]

    def int(self):
        return struct.unpack(">i", self.take(4))[0]

    def long(self):
        return struct.unpack(">q", self.take(8))[0]

    def id(self):
        return struct.unpack("<Q", self.take(8))[0]


class Root:
    def __init__(self, code, obj, method=0, thread=None):
        self.kind = ROOT_CODES.get(code, code)
        self.code = code
        self.object = obj
        self.method = method
        self.thread = thread


class Obj:
    """An object record: type code, class id, tag, node, size, time; fields
    [(width, position, value)] of a plain object (the value an id for
    width 8 references is not told apart from a long: see `refs`), elements
    {index: tag} of an object array, values of a primitive array."""

    def __init__(self):
        self.fields = []
        self.elements = {}
        self.values = None
        self.count = None
        self.length = None
        self.size = None
        self.node = None
        self.time = None


class ClassObject:
    def __init__(self):
        self.interfaces = []
        self.constant_pool = []
        self.statics = b""


class HeapDump:
    def __init__(self):
        self.header = {}
        self.roots = []
        self.objects = {}
        self.class_objects = {}
        self.previous_mark_mode = None
        self.frame_methods = {}
        self.duplicates = []

    def of_class(self, class_ids):
        return [o for o in self.objects.values() if o.class_id in class_ids]


def _read_object(c, dump, age, type_code):
    o = Obj()
    o.age = age
    o.type = type_code
    o.class_id = c.id()
    o.tag = c.id()
    if dump.header["nodes"]:
        o.node = c.id()
    if type_code != TYPE_OBJECT:
        o.size = c.int()
    if dump.header["times"]:
        o.time = c.int()
    if type_code == TYPE_OBJECT:
        while True:
            width = c.byte()
            if width == 0:
                break
            if width not in (1, 2, 4, 8):
                raise DumpFormatError("field width %d at %d" % (width, c.pos))
            position = c.int()
            value = c.take(width)
            o.fields.append((width, position, value))
    elif type_code == TYPE_OBJECT_ARRAY:
        o.length = c.int()
        while True:
            index = c.int()
            if index == 0:
                break
            o.elements[index - 1] = c.id()
    elif type_code in PRIMITIVE_ARRAYS:
        present = c.byte()
        o.count = c.int()
        if present == 1:
            _, width, code = PRIMITIVE_ARRAYS[type_code]
            n = min(o.count, MAX_ARRAY_ELEMENTS)
            o.values = list(struct.unpack(">%d%s" % (n, code), c.take(n * width)))
        elif present != 0 or o.count != 0:
            raise DumpFormatError("primitive array without data must end with byte 0 and int 0")
    elif type_code != TYPE_NO_CLASS:
        raise DumpFormatError("type code %d at %d" % (type_code, c.pos))
    return o


def _read_class_object(c, dump, age):
    k = ClassObject()
    k.age = age
    k.class_id = c.id()
    k.tag = c.id()
    k.node = c.id() if dump.header["nodes"] else None
    k.size = c.int()
    k.time = c.int() if dump.header["times"] else None
    k.loader = c.id()
    if c.int() != 0:
        raise DumpFormatError("reserved int of a class object")
    k.interfaces = [c.id() for _ in range(c.int())]
    while True:
        b = c.byte()
        if b == 0:
            break
        if b != 1:
            raise DumpFormatError("constant-pool entry marker %d" % b)
        k.constant_pool.append(c.id())
        if c.int() != 0:
            raise DumpFormatError("constant-pool entry int")
    if c.byte() != 1:
        raise DumpFormatError("statics marker")
    k.statics = c.take(c.int())
    return k


def parse(data):
    """The whole file; raises DumpFormatError at the first byte that does
    not fit the format, or when bytes follow its end."""
    c = Cursor(data)
    dump = HeapDump()
    h = dump.header
    h["id_size"] = c.int()
    if h["id_size"] != 8:
        raise DumpFormatError("id size %d" % h["id_size"])
    h["times"], h["nodes"], h["primitive_data"] = c.byte(), c.byte(), c.byte()
    h["options"] = list(c.take(7))
    h["unrecorded_node"] = c.id()
    while True:
        marker = c.byte()
        if marker == 0:
            break
        if marker not in (1, 2):
            raise DumpFormatError("record marker %d at %d" % (marker, c.pos - 1))
        second = c.byte()
        if second >= 51:
            obj = c.id()
            if second in (53, 54):
                method = c.id()
                thread = c.long()
                dump.roots.append(Root(second, obj, method, thread))
            else:
                if c.id() != 0:
                    raise DumpFormatError("reserved id of a root")
                dump.roots.append(Root(second, obj))
        elif second == TYPE_CLASS_OBJECT:
            k = _read_class_object(c, dump, marker)
            if k.tag in dump.class_objects:
                dump.duplicates.append(k.tag)
            dump.class_objects[k.tag] = k
        else:
            o = _read_object(c, dump, marker, second)
            if o.tag in dump.objects:
                dump.duplicates.append(o.tag)
            dump.objects[o.tag] = o
    dump.previous_mark_mode = c.byte()
    while True:
        b = c.byte()
        if b == 0:
            break
        if b != 1:
            raise DumpFormatError("frame-method marker %d" % b)
        method = c.id()
        dump.frame_methods[method] = c.id()
    if c.pos != len(data):
        raise DumpFormatError("%d bytes after the end" % (len(data) - c.pos))
    return dump


def parse_file(path):
    with open(path, "rb") as f:
        return parse(f.read())


def field_value(width, raw, signature):
    """A field's bytes as the Java value its signature names."""
    code = {"Z": ">B", "B": ">b", "C": ">H", "S": ">h", "I": ">i", "J": ">q", "F": ">f", "D": ">d"}.get(signature[0])
    if code is None:
        return struct.unpack("<Q", raw)[0]
    return struct.unpack(code, raw)[0]


def static_values(class_object, static_fields):
    """The class's static values by field name, from its block: fields in
    the order of the class's static field list, each in its width
    (references 8-byte tags in host order, primitives big-endian)."""
    widths = {"Z": 1, "B": 1, "C": 2, "S": 2, "I": 4, "F": 4, "J": 8, "D": 8}
    out, at = {}, 0
    for f in static_fields:
        w = widths.get(f["signature"][0], 8)
        out[f["name"]] = field_value(w, class_object.statics[at:at + w], f["signature"])
        at += w
    return out
