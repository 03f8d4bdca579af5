"""The heap walker's object queries against a real JVM: string forms of
tagged objects and of class objects, boolean filters and string scripts that
the test compiles with javac and sends as class bytes, string filters and
primitive-field filters; failures of the evaluated code, code that does not
end, and damaged or hostile requests are answered without harm to the JVM.
Under -Xcheck:jni; the main paths on JDK 17 and 25."""

import os
import random
import shutil
import tempfile
import unittest

import e2e_support as e2e
import frontend as fe
import object_queries as oq
from test_instrumentation import stop_cleanly
from test_protocol import start_session_on

SESSION = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <session id="4" instrumentationType="3" samplingFrequency="10">
    <filter type="exclusive" name="java." />
  </session>
</config>
"""

SCRIPTS = {
    # A boolean filter on samples.
    "AtLeastFive": """
public class AtLeastFive {
    public static boolean evaluate(EvaluationApp.Sample s) { return s.count >= 5; }
}
""",
    "Throws": """
public class Throws {
    public static boolean evaluate(Object o) {
        if (o instanceof EvaluationApp.Derived) throw new IllegalArgumentException("no filter for " + o);
        return false;
    }
}
""",
    # A string script with a nested class and an overload that answers null.
    "Describe": """
public class Describe {
    static class Helper {
        static String of(EvaluationApp.Sample s) { return s.name + ":" + s.count + ":" + s.weight; }
    }
    public static Object evaluate(EvaluationApp.Sample s) { return Helper.of(s); }
    public static Object evaluate(String s) { return null; }
}
""",
    "Spins": """
public class Spins {
    public static String evaluate(Object o) {
        long n = 0;
        while (n >= 0) { n += o.hashCode() == 0 ? 1 : 0; }
        return "never";
    }
}
""",
}


class ObjectQueriesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="mv-object-queries-")
        home = e2e.java_homes()[0][1]
        sources = []
        for name, text in SCRIPTS.items():
            path = os.path.join(cls.work, name + ".java")
            with open(path, "w") as f:
                f.write(text)
            sources.append(path)
        r = e2e.run_process([e2e.java_binary(home, "javac"), "-cp", e2e.apps_jar(), "-d", cls.work] + sources)
        assert r.returncode == 0, r.describe()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def script(self, *names):
        out = []
        for name in names:
            with open(os.path.join(self.work, name + ".class"), "rb") as f:
                out.append((name, f.read()))
        return out

    def start(self, home=None):
        jvm, client = start_session_on(self, SESSION, home, main_class="EvaluationApp", jvm_args=["-Xcheck:jni"])
        line = next(l for l in jvm.java.stdout_lines if l.startswith("tags "))
        tags = {k: int(v) for k, v in (pair.split("=") for pair in line.split()[1:])}
        self.assertNotIn(0, tags.values(), line)
        self.assertEqual(len(set(tags.values())), len(tags), line)
        methods, classes = client.descriptors().body
        status = client.status().body
        class_ids = {c["name"]: c["id"] for c in classes + status["classes"]}
        return jvm, client, tags, class_ids

    def test_queries_answer_from_the_live_objects(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                jvm, client, tags, class_ids = self.start(home)
                t = lambda name: oq.tag(tags[name])
                sample_class = class_ids["EvaluationApp$Sample"]

                # toString: two rows on one object, a class object, an object
                # whose toString throws, tags that name nothing.
                rows = [(1, [t("s1")]), (2, [t("thrower")]), (3, [t("s1")]), (4, [oq.klass(sample_class)]),
                        (5, [oq.tag(0), oq.tag(987654321), oq.klass(0)]), (6, [t("d3")])]
                answer = client.request(oq.TO_STRING, oq.to_string_request(rows), oq.parse_to_string).body
                self.assertEqual(sorted(answer), [(1, b"Sample(s1)"), (3, b"Sample(s1)"),
                                                  (4, b"class EvaluationApp$Sample"), (6, b"Derived(d3)")])
                keys = [k for k, _ in answer]
                self.assertEqual(keys.index(3), keys.index(1) + 1, keys)

                # A string form past 65,535 bytes is cut before the character
                # that does not fit: 32,767 two-byte characters.
                answer = client.request(oq.TO_STRING, oq.to_string_request([(7, [t("huge")])]),
                                        oq.parse_to_string).body
                self.assertEqual(answer, [(7, "\u00e9".encode("utf-8") * 32767)])

                # A boolean filter from class bytes; false is no line and no error.
                samples = [(i, [t("s%d" % i)]) for i in range(8)] + [(9, [t("d9")])]
                keys, error = client.request(oq.BOOLEAN_EXPRESSION,
                                             oq.boolean_request(samples, self.script("AtLeastFive")),
                                             oq.parse_boolean).body
                self.assertIsNone(error)
                self.assertEqual(sorted(keys), [5, 6, 7, 9])
                # The set stays for a request without classes; an object that
                # fits no evaluate method is an error.
                keys, error = client.request(oq.BOOLEAN_EXPRESSION, oq.boolean_request([(10, [t("hello")])]),
                                             oq.parse_boolean).body
                self.assertEqual(keys, [])
                self.assertIn("no evaluate method of AtLeastFive takes a java.lang.String", error)
                # A filter that throws: the answer ends with the exception.
                keys, error = client.request(oq.BOOLEAN_EXPRESSION, oq.boolean_request(samples, self.script("Throws")),
                                             oq.parse_boolean).body
                self.assertEqual(keys, [])
                self.assertIn("java.lang.IllegalArgumentException: no filter for Derived(d9)", error)
                self.assertIn("at Throws.evaluate", error)

                # String filters on strings, char arrays and string forms.
                everything = [(1, [t("hello")]), (2, [t("bye")]), (3, [t("chars")]), (4, [t("s1")]),
                              (5, [t("thrower")])]
                for text, mode, ignore_case, expected in [
                        ("hello", oq.CONTAINS, True, [1, 3]),
                        ("hello", oq.CONTAINS, False, []),
                        ("Hello World", oq.EQUALS, False, [1]),
                        ("good", oq.STARTS_WITH, False, [2]),
                        ("(s1)", oq.ENDS_WITH, False, [4]),
                        ("[a-z]+ of H.*", oq.REGEX, False, [3]),
                        ("[unclosed", oq.REGEX, False, [])]:
                    keys = client.request(oq.STRING_EXPRESSION,
                                          oq.string_request(everything, text, mode, ignore_case),
                                          oq.parse_filter).body
                    self.assertEqual(sorted(keys), expected, (text, mode, ignore_case))

                # Primitive-field filters through the field natives.
                with_others = samples + [(10, [t("hello")]), (11, [t("thrower")])]
                for type_code, low, high, comparison, klass, field, expected in [
                        (oq.INT, "5", "", oq.GE, "EvaluationApp$Sample", "count", [5, 6, 7, 9]),
                        (oq.INT, "3", "", oq.EQ, "EvaluationApp$Sample", "count", [3]),
                        (oq.LONG, "-1", "", oq.EQ, "EvaluationApp$Derived", "count", [9]),
                        (oq.LONG, "0", "", oq.GE, "EvaluationApp$Sample", "count", []),
                        (oq.DOUBLE, "3", "6", oq.BETWEEN, "EvaluationApp$Sample", "weight", [2, 3, 4]),
                        (oq.FLOAT, "1.5", "", oq.GT, "EvaluationApp$Sample", "ratio", [7, 9]),
                        (oq.BOOLEAN, "true", "", oq.EQ, "EvaluationApp$Sample", "flag", [0, 2, 4, 6]),
                        (oq.CHAR, "c", "", oq.LE, "EvaluationApp$Sample", "letter", [0, 1, 2]),
                        (oq.BYTE, "-6", "", oq.LT, "EvaluationApp$Sample", "small", [7, 9]),
                        (oq.SHORT, "2000", "", oq.NE, "EvaluationApp$Sample", "medium", [0, 1, 3, 4, 5, 6, 7, 9]),
                        (oq.INT, "x", "", oq.EQ, "EvaluationApp$Sample", "count", []),
                        (oq.INT, "0", "", oq.GE, "EvaluationApp$Sample", "nothing", [])]:
                    keys = client.request(oq.PRIMITIVE_EXPRESSION,
                                          oq.primitive_request(with_others, type_code, low, high, comparison,
                                                               class_ids[klass], field),
                                          oq.parse_filter).body
                    self.assertEqual(sorted(keys), expected, (type_code, low, comparison, klass, field))

                # A string script with a nested class, over references in
                # reverse order: each result carries its reference's index.
                refs = [t("s6"), t("hello"), t("s2"), oq.tag(0), t("d3")]
                for command in (oq.RUN_SCRIPT, oq.RUN_SCRIPT_TOO):
                    results, error = client.request(command,
                                                    oq.script_request(refs, self.script("Describe", "Describe$Helper")),
                                                    oq.parse_script).body
                    self.assertIsNone(error)
                    self.assertEqual(results, {0: "s6:6:9.0", 2: "s2:2:3.0", 4: "d3:3:4.5"})
                # The script set stays for requests without classes; a null
                # result may be the text "null".
                results, error = client.request(oq.RUN_SCRIPT, oq.script_request(refs[:2], null_as_text=True),
                                                oq.parse_script).body
                self.assertEqual((results, error), ({0: "s6:6:9.0", 1: "null"}, None))
                stop_cleanly(self, jvm, client)

    def test_code_that_does_not_end_is_given_up_and_the_agent_answers_on(self):
        jvm, client, tags, _ = self.start()
        # A script that never ends: the request ends with the time limit's error.
        results, error = client.request(oq.RUN_SCRIPT, oq.script_request([oq.tag(tags["s1"])], self.script("Spins")),
                                        oq.parse_script).body
        self.assertEqual(results, {})
        self.assertIn("did not end within 10 s", error)
        # A toString that never ends gives its row no line; the others are answered.
        rows = [(1, [oq.tag(tags["looper"])]), (2, [oq.tag(tags["s2"])])]
        answer = client.request(oq.TO_STRING, oq.to_string_request(rows), oq.parse_to_string).body
        self.assertEqual(answer, [(2, b"Sample(s2)")])
        client.close()
        jvm.kill()

    def test_damaged_and_hostile_requests_are_answered_without_harm(self):
        jvm, client, tags, class_ids = self.start()
        good = oq.to_string_request([(1, [oq.tag(tags["s4"])])])
        sample = class_ids["EvaluationApp$Sample"]
        whole = {
            oq.TO_STRING: good,
            oq.BOOLEAN_EXPRESSION: oq.boolean_request([(1, [oq.tag(tags["s4"])])], [("Bad", b"\xca\xfe\xba\xbe")]),
            oq.STRING_EXPRESSION: oq.string_request([(1, [oq.tag(tags["s4"])])], "s", oq.CONTAINS),
            oq.PRIMITIVE_EXPRESSION: oq.primitive_request([(1, [oq.tag(tags["s4"])])], oq.INT, "1", "", oq.GE,
                                                         sample, "count"),
            oq.RUN_SCRIPT: oq.script_request([oq.tag(tags["s4"])], [("Bad", b"\x00" * 40)]),
        }
        rng = random.Random(32)
        payloads = []
        for command, payload in whole.items():
            # Every cut of the payload, and random bytes of its length.
            payloads += [(command, payload[:n]) for n in range(len(payload))]
            payloads += [(command, bytes(rng.randrange(256) for _ in payload)) for _ in range(20)]
        # Raw class ids that are no class records, lengths past the end.
        junk = fe.Buffer().int(4)
        for key, class_id in enumerate([0x10, 0xFFFFFFFFFFFFFFF0, sample + 4, sample - 8]):
            junk.long(key).int(1).byte(1).raw_id(class_id)
        payloads.append((oq.TO_STRING, junk.bytes()))
        payloads.append((oq.PRIMITIVE_EXPRESSION, oq.primitive_request([(1, [oq.tag(tags["s4"])])], oq.INT, "1", "",
                                                                       oq.GE, 0xDEADBEEF0, "count")))
        payloads.append((oq.RUN_SCRIPT, fe.Buffer().byte(0).int(0x7FFFFFFF).byte(0).long(tags["s4"]).bytes()))
        payloads.append((oq.BOOLEAN_EXPRESSION,
                         fe.Buffer().int(0).byte(1).string("Big").int(0x7FFFFFF0).raw(b"\x01\x02").bytes()))
        for command, payload in payloads:
            rv = client.send_request(command, payload)
            self.assertEqual(client.read_acks(), (0, 0))
            client.read_reply_header(command, rv)
            client.read_through_marker()
        # The agent still answers, and the JVM is whole.
        answer = client.request(oq.TO_STRING, good, oq.parse_to_string).body
        self.assertEqual(answer, [(1, b"Sample(s4)")])
        keys, error = client.request(oq.BOOLEAN_EXPRESSION,
                                     oq.boolean_request([(1, [oq.tag(tags["s4"])])], [("Bad", b"\xca\xfe")]),
                                     oq.parse_boolean).body
        self.assertEqual(keys, [])
        self.assertIn("ClassFormatError", error)
        stop_cleanly(self, jvm, client)


if __name__ == "__main__":
    unittest.main()
