"""The MBean rows (96 to 100) end to end: the Java half answers from the
platform MBean server of the profiled VM, and the telemetry settings turn
MBean attributes into telemetry columns. The answers are the Java half's
encoding (see MBeanCommunication), decoded here from its description: ints
big-endian, texts an unsigned 16-bit byte count and modified UTF-8, flags
one byte."""

import time
import unittest

import e2e_support as e2e
import frontend as fe
from test_protocol import ProfiledJvm, SESSION_ID, SESSION_XML

THREADING = "java.lang:type=Threading"
MEMORY = "java.lang:type=Memory"


def relayed(parse):
    """A relayed byte array: byte 1 and the Java half's bytes, or byte 0."""
    def read(p):
        return parse(p) if p.byte() == 1 else None
    return read


def parse_list(with_classes):
    def read(p):
        out = []
        for _ in range(p.int()):
            name = p.string()
            out.append((name, p.string()) if with_classes else name)
        return out
    return read


def parse_data(attributes, operations):
    def read(p):
        out = {"className": p.string()}
        if attributes:
            out["attributes"] = {}
            for _ in range(p.int()):
                name, kind, readable, writable = p.string(), p.string(), p.byte(), p.byte()
                ok = p.byte()
                out["attributes"][name] = (kind, readable, writable, ok, p.string())
        if operations:
            out["operations"] = []
            for _ in range(p.int()):
                name, returns, impact = p.string(), p.string(), p.int()
                params = [(p.string(), p.string()) for _ in range(p.int())]
                out["operations"].append((name, returns, impact, params))
        return out
    return read


def parse_result(p):
    return (p.byte(), p.string())


def texts(*values):
    b = fe.Buffer()
    for v in values:
        b.string(v)
    return b


class MBeanRowsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.jvm = ProfiledJvm(e2e.java_homes()[0][1])
        cls.client = cls.jvm.connect()
        cls.client.start_session(SESSION_XML, session_id=SESSION_ID)
        cls.jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.jvm.kill()

    def data(self, name, attributes=True, operations=True):
        payload = fe.Buffer().string(name).byte(int(attributes)).byte(int(operations)).bytes()
        return self.client.request(97, payload, relayed(parse_data(attributes, operations))).body

    def test_list_of_the_registered_mbeans(self):
        names = self.client.request(96, b"\x00", relayed(parse_list(False))).body
        self.assertIn(THREADING, names)
        self.assertIn("java.lang:type=Runtime", names)
        self.assertEqual(names, sorted(names))
        with_classes = dict(self.client.request(96, b"\x01", relayed(parse_list(True))).body)
        self.assertEqual(sorted(with_classes), names)
        self.assertTrue(with_classes[THREADING].endswith("ThreadImpl"), with_classes[THREADING])

    def test_data_of_one_mbean(self):
        d = self.data(THREADING)
        self.assertTrue(d["className"].endswith("ThreadImpl"))
        kind, readable, writable, ok, value = d["attributes"]["ThreadCount"]
        self.assertEqual((kind, readable, writable, ok), ("int", 1, 0, 1))
        self.assertGreater(int(value), 1)
        self.assertEqual(d["attributes"]["ThreadCpuTimeEnabled"][:3], ("boolean", 1, 1))
        ops = {o[0]: o for o in d["operations"]}
        self.assertEqual(ops["getThreadUserTime"][3][0][1], "long")
        # Only what was asked for; a name that is no registered MBean, a
        # pattern or a malformed name is answered with byte 0.
        self.assertEqual(list(self.data(THREADING, attributes=False)), ["className", "operations"])
        self.assertEqual(list(self.data(THREADING, operations=False)), ["className", "attributes"])
        for name in ("java.lang:type=NoSuch", "java.lang:*", "no name"):
            self.assertIsNone(self.data(name), name)

    def test_operation_and_attribute(self):
        ok, value = self.client.request(98, fe.byte_array_payload(
            texts(THREADING, "getThreadUserTime").int(1).string("long").string("1").bytes()),
            relayed(parse_result)).body
        self.assertEqual(ok, 1, value)
        int(value)
        ok, reason = self.client.request(98, fe.byte_array_payload(
            texts(THREADING, "getThreadUserTime").int(1).string("long").string("one").bytes()),
            relayed(parse_result)).body
        self.assertEqual(ok, 0)
        self.assertIn("NumberFormatException", reason)
        self.assertEqual(self.client.request(98, fe.Buffer().int(0).bytes(), lambda p: p.byte()).body, 0,
                         "no bytes: nothing is called")

        for value in ("true", "false"):
            answer = self.client.request(99, fe.byte_array_payload(texts(MEMORY, "Verbose", value).bytes()),
                                         relayed(parse_result)).body
            self.assertEqual(answer, (1, value))
        ok, reason = self.client.request(99, fe.byte_array_payload(texts(MEMORY, "Verbose", "maybe").bytes()),
                                         relayed(parse_result)).body
        self.assertEqual(ok, 0)
        ok, reason = self.client.request(99, fe.byte_array_payload(texts(MEMORY, "NoSuch", "1").bytes()),
                                         relayed(parse_result)).body
        self.assertEqual((ok, reason), (0, "no attribute NoSuch"))

    def test_telemetry_settings_become_columns(self):
        settings = fe.Buffer().int(3)
        settings.string(THREADING).string("ThreadCount")
        settings.string("java.lang:type=Runtime").string("VmName")  # not a number: left out
        settings.string("no:type=Such").string("Count")             # no such MBean: left out
        reply = self.client.request(100, fe.byte_array_payload(settings.bytes()))
        self.assertIsNone(reply.body, "no answer beyond the end marker")
        deadline = time.monotonic() + 30
        columns = []
        while time.monotonic() < deadline:
            columns = self.client.telemetry().body["columns"][2]
            if columns:
                break
            time.sleep(0.05)
        self.assertEqual([(c[0], c[1]) for c in columns], [(1, THREADING + "#ThreadCount")])
        self.assertGreater(columns[0][2], 1)


if __name__ == "__main__":
    unittest.main()
