"""Requests and answers of the heap walker's object queries, as the front end
speaks them: toString (80), boolean expressions (82), string filters (83),
primitive-field filters (84) and scripts (88 and 104).

An object reference is a byte kind and then, for kind 0, the object's tag as
a long, or for any other kind a raw class id (standing for that class's
java.lang.Class object). A row list is an int count and per row a long key,
an int reference count and the references. Script classes are entries of
byte 1, the class name, an int length and the class bytes, ended by byte 0.
"""

import frontend as fe

TO_STRING = 80
BOOLEAN_EXPRESSION = 82
STRING_EXPRESSION = 83
PRIMITIVE_EXPRESSION = 84
RUN_SCRIPT = 88
RUN_SCRIPT_TOO = 104

# String filter modes and primitive comparisons of the Java half.
EQUALS, CONTAINS, STARTS_WITH, ENDS_WITH, REGEX = range(5)
EQ, NE, LT, LE, GT, GE, BETWEEN = range(7)
# BasicType codes of the field types.
BOOLEAN, CHAR, FLOAT, DOUBLE, BYTE, SHORT, INT, LONG = range(4, 12)


def tag(t):
    return (0, t)


def klass(class_id, kind=1):
    return (kind, class_id)


def _references(b, refs):
    for kind, value in refs:
        if kind == 0:
            b.byte(0).long(value)
        else:
            b.byte(kind).raw_id(value)


def _rows(b, rows):
    """rows: [(key, [reference, ...]), ...]"""
    b.int(len(rows))
    for key, refs in rows:
        b.long(key).int(len(refs))
        _references(b, refs)


def _classes(b, classes):
    """classes: [(name, bytes), ...]; the first is the script's entry class."""
    for name, data in classes:
        b.byte(1).string(name).int(len(data)).raw(data)
    b.byte(0)


def to_string_request(rows):
    b = fe.Buffer()
    _rows(b, rows)
    return b.bytes()


def boolean_request(rows, classes=()):
    b = fe.Buffer()
    _rows(b, rows)
    _classes(b, classes)
    return b.bytes()


def string_request(rows, text, mode, ignore_case=False):
    b = fe.Buffer()
    _rows(b, rows)
    b.string(text).int(mode).boolean(ignore_case)
    return b.bytes()


def primitive_request(rows, type_code, low, high, comparison, class_id, field):
    b = fe.Buffer()
    _rows(b, rows)
    b.int(type_code).string(low).string(high).int(comparison).raw_id(class_id).string(field)
    return b.bytes()


def script_request(refs, classes=(), null_as_text=False):
    b = fe.Buffer().boolean(null_as_text).int(len(refs))
    _references(b, refs)
    _classes(b, classes)
    return b.bytes()


def parse_to_string(p):
    """(byte 1, long key, u16 length, bytes)* 0 -> [(key, bytes)]."""
    out = []
    while True:
        flag = p.byte()
        if flag == 0:
            return out
        if flag != 1:
            raise fe.ProtocolError("line flag %d" % flag)
        key = p.long()
        out.append((key, p.raw(p.u16())))


def parse_keys(p):
    """(byte 1, long key)* 0 -> [key]."""
    return p.list_of(lambda q: q.long())


def parse_boolean(p):
    """The keys, then bool error and its text as a string."""
    keys = parse_keys(p)
    error = p.string() if p.boolean() else None
    return keys, error


def parse_filter(p):
    """The keys, then a byte 0."""
    keys = parse_keys(p)
    end = p.byte()
    if end != 0:
        raise fe.ProtocolError("filter answer ends with %d" % end)
    return keys


def parse_script(p):
    """(byte 1, int index, int length, bytes)* 0, bool error and its text as
    int length and bytes -> ({index: text}, error)."""
    results = {}
    while True:
        flag = p.byte()
        if flag == 0:
            break
        if flag != 1:
            raise fe.ProtocolError("result flag %d" % flag)
        index = p.int()
        if index in results:
            raise fe.ProtocolError("index %d answered twice" % index)
        results[index] = p.raw(p.int()).decode("utf-8")
    error = p.raw(p.int()).decode("utf-8", "replace") if p.boolean() else None
    return results, error
