// The heap walk's records, driven by a scripted FollowReferences: what the
// VM reports in which order, and what a reader of the dump file finds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>
#include <utility>
#include <memory>
#include <vector>

#include <jvmti.h>

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "heap/HeapTestSupport.h"
#include "heap/HeapWalk.h"
#include "runtime/BasicType.h"
#include "runtime/CheckedFileDataWriter.h"

namespace mervolant {
namespace test {
namespace {

// A JVMTI table with only FollowReferences, which plays the script.
struct ScriptedWalk {
  // The function table holds plain functions without a place for test state, so the script lives
  // in a static that they can reach. It outlasts a test, which is why TearDown empties it.
  static std::function<void(const jvmtiHeapCallbacks*)>& script() {
    static std::function<void(const jvmtiHeapCallbacks*)> s;
    return s;
  }
  // The same arrangement for the older walk, whose three callbacks receive roots, stack references
  // and object references separately.
  static std::function<void(jvmtiHeapRootCallback, jvmtiStackReferenceCallback, jvmtiObjectReferenceCallback)>&
  reachable() {
    static std::function<void(jvmtiHeapRootCallback, jvmtiStackReferenceCallback, jvmtiObjectReferenceCallback)> s;
    return s;
  }
  static jvmtiError JNICALL iterateOverReachableObjects(jvmtiEnv*, jvmtiHeapRootCallback root,
                                                        jvmtiStackReferenceCallback stack,
                                                        jvmtiObjectReferenceCallback object, const void*) {
    // Without a script the call fails as a VM might, so a test gets the error path by setting
    // none.
    if (!reachable()) return JVMTI_ERROR_INTERNAL;
    reachable()(root, stack, object);
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL followReferences(jvmtiEnv*, jint, jclass, jobject, const jvmtiHeapCallbacks* callbacks,
                                             const void*) {
    if (!script()) return JVMTI_ERROR_INTERNAL;
    // The script runs inside the call, so all callbacks have come and gone when FollowReferences
    // returns, as with a real VM.
    script()(callbacks);
    return JVMTI_ERROR_NONE;
  }
  // Entries other than the two set here stay null, so a walk that called another JVMTI function
  // through this table would crash. The environment keeps the address of the table member, so an
  // object of this type must not be copied or moved.
  ScriptedWalk() {
    std::memset(&table, 0, sizeof table);
    table.FollowReferences = &followReferences;
    table.IterateOverReachableObjects = &iterateOverReachableObjects;
    env.functions = &table;
  }
  jvmtiInterface_1_ table;
  _jvmtiEnv env;
};

// Tags of the classes of one test: the process-wide class-tag map keeps the
// first record of a tag, so every test takes new ones.
jlong gTagBase = 0x7A000000;
jlong kClassMirrorTag, kPointTag, kIntArrayTag, kObjectArrayTag, kUnknownClassTag;
void takeClassTags() {
  // The step of 16 is larger than the highest offset, 15, so the tags of two tests cannot overlap.
  gTagBase += 16;
  kClassMirrorTag = gTagBase + 1;
  kPointTag = gTagBase + 2;
  kIntArrayTag = gTagBase + 3;
  kObjectArrayTag = gTagBase + 4;
  // This tag is handed out but not registered, which makes it stand for a class without a record.
  kUnknownClassTag = gTagBase + 15;
}

// One struct serves all kinds of record, and members that a kind does not have keep their
// defaults. The code decides which members mean something.
struct Record {
  int marker = 0;
  int code = 0;  // root code, or type code
  std::uint64_t classId = 0;
  std::uint64_t tag = 0;
  // Arrays have their size in units of four bytes, so 80016 bytes appear as 20004, while a class
  // record has plain bytes. Instances with code 2 carry no size and leave 0 here.
  std::int32_t size = 0;
  std::vector<std::pair<int, std::vector<unsigned char>>> fields;  // position, value
  // Holds the elements that are not null, under their zero-based index.
  std::map<std::int32_t, std::uint64_t> elements;
  std::int32_t length = 0;
  // Stays -1 unless a primitive array was read, then 1 if its values follow and 0 if not.
  int present = -1;
  std::int32_t count = 0;
  std::vector<unsigned char> values;
  std::vector<unsigned char> statics;
};

// Reads records of a file without nodes and times up to the end of records.
struct DumpBytes {
  explicit DumpBytes(std::vector<unsigned char> b) : bytes(std::move(b)) {}
  std::vector<unsigned char> bytes;
  std::size_t at = 0;
  bool ok = true;

  std::vector<unsigned char> take(std::size_t n) {
    // Reading past the end yields zeros and clears ok, so callers can index the result without a
    // check of their own and the loops that test ok come to an end.
    if (at + n > bytes.size()) {
      ok = false;
      return std::vector<unsigned char>(n);
    }
    std::vector<unsigned char> out(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
    at += n;
    return out;
  }
  int byte() { return take(1)[0]; }
  std::int32_t int32() {
    auto b = take(4);
    // Integers are stored with the high byte first. The bytes are widened to unsigned before the
    // shift, so a top bit in b[0] does not go into the sign of an int.
    return static_cast<std::int32_t>(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
                                     b[3]);
  }
  std::uint64_t id() {
    auto b = take(8);
    std::uint64_t v = 0;
    // Ids are copied in the byte order of the machine, unlike the integers around them.
    std::memcpy(&v, b.data(), 8);
    return v;
  }
  std::vector<Record> records() {
    std::vector<Record> out;
    for (;;) {
      Record r;
      r.marker = byte();
      // A marker of 0 ends the records. It is consumed here, so the next byte is whatever the walk
      // writes after them.
      if (r.marker == 0 || !ok) return out;
      r.code = byte();
      // Codes from 51 up are roots: the tag of the object, a second id, and for 53 and 54 eight
      // more bytes that have to be skipped to reach the next record.
      if (r.code >= 51) {
        r.tag = id();
        id();
        if (r.code == 53 || r.code == 54) take(8);
      } else if (r.code == 1) {
        r.classId = id();
        r.tag = id();
        r.size = int32();
        id();
        int32();
        // Two lists of different shape follow: this one is preceded by its length, the next marks
        // each entry with a byte 1. Neither is checked, but both have to be consumed.
        for (std::int32_t n = int32(); n > 0; --n) id();
        while (ok && byte() == 1) {
          id();
          int32();
        }
        byte();
        r.statics = take(static_cast<std::size_t>(int32()));
      } else {
        r.classId = id();
        r.tag = id();
        if (r.code != 2) r.size = int32();
        if (r.code == 2) {
          // Each field begins with the width of its value, so a width of 0 can end the list. An
          // int has width 4 and a reference width 8.
          for (int w = byte(); ok && w != 0; w = byte()) {
            const int position = int32();
            r.fields.emplace_back(position, take(static_cast<std::size_t>(w)));
          }
        } else if (r.code == 3) {
          r.length = int32();
          // The index is stored plus one so that 0 is free to end the list: element 1 is written
          // as 2. Null elements are simply absent.
          for (std::int32_t i = int32(); ok && i != 0; i = int32()) r.elements[i - 1] = id();
        } else if (r.code >= 4 && r.code <= 11) {
          r.present = byte();
          r.count = int32();
          if (r.present == 1) {
            // Codes 8 and 10 take four bytes, 9 and 11 eight, 4 and 5 one, and the remaining 6 and
            // 7 two. The count gives the full array length, but no more than 10000 values are in
            // the file.
            const std::size_t width = r.code == 8 || r.code == 10 ? 4 : r.code == 9 || r.code == 11 ? 8 : r.code <= 5 ? 1 : 2;
            r.values = take(width * static_cast<std::size_t>(std::min(r.count, 10000)));
          }
        }
      }
      out.push_back(std::move(r));
    }
  }
};

class HeapWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // New tags have to be taken before the classes are registered below, or the records of the
    // previous test would answer for them.
    takeClassTags();
    classClass = s.klass("java.lang.Class");
    point = s.klass("com.acme.Point");
    intArray = s.klass("[I");
    objectArray = s.klass("[Ljava.lang.Object;");
    // Point: an int and a reference field, JVMTI indexes 0 and 1.
    for (auto [name, sig, type, index] : {std::make_tuple("x", "I", BT_INT, 0), std::make_tuple("next", "Ljava/lang/Object;", BT_OBJECT, 1)}) {
      auto* f = new FieldEntry();
      f->name = copyText(name);
      f->signature = copyText(sig);
      f->basicType = static_cast<std::uint8_t>(type);
      f->fieldIndex = index;
      point->_instanceFields.push_back(f);
    }
    // And a static long at index 2.
    auto* st = new FieldEntry();
    st->name = copyText("total");
    st->signature = copyText("J");
    st->basicType = BT_LONG;
    // The index continues after the two instance fields. Static values are matched to their field
    // by this number.
    st->fieldIndex = 2;
    point->_staticFields.push_back(st);
    registerClassTag(kClassMirrorTag, classClass);
    registerClassTag(kPointTag, point);
    registerClassTag(kIntArrayTag, intArray);
    registerClassTag(kObjectArrayTag, objectArray);
    file = std::tmpfile();
    writer.reset(new CheckedFileDataWriter(nullptr, nullptr, file));
    ASSERT_TRUE(s._heapdump->openTempFile());
  }
  void TearDown() override {
    // The scripts capture locals of the test by reference, so one left behind would refer to
    // variables that are gone.
    ScriptedWalk::script() = nullptr;
    ScriptedWalk::reachable() = nullptr;
    std::fclose(file);
  }

  // Walks the script; answers the records written and the walk's result.
  std::vector<Record> walk(bool primitiveData, std::function<void(const jvmtiHeapCallbacks*)> script,
                           bool* walked = nullptr, HeapWalkReport* report = nullptr, bool jvmti11 = true) {
    ScriptedWalk::script() = std::move(script);
    // Primitive data is asked for only together with JVMTI 1.1, so a walk in the older mode runs
    // without it whatever the caller passes.
    HeapWalk w(s._heapdump, writer.get(), nullptr, false, false, primitiveData && jvmti11, jvmti11, false, nullptr);
    const bool result = w.walk(&jvmti.env, [](void*) -> std::uint32_t { return 0; }, nullptr);
    if (walked != nullptr) *walked = result;
    if (report != nullptr) *report = w.report();
    // The position in the file is taken as the length of the dump, so what the writer still
    // buffers has to reach the file first.
    writer->flush();
    std::vector<unsigned char> bytes(static_cast<std::size_t>(std::ftell(file)));
    std::rewind(file);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    DumpBytes d(bytes);
    std::vector<Record> records = d.records();
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.byte(), 0) << "the previous mark mode";
    EXPECT_EQ(d.at, bytes.size()) << "nothing after the records";
    return records;
  }

  // Plays one reported reference. The tag and referrer pointers go to the walk as a VM would pass
  // them: the walk may write a tag through them, and the script's variables keep it for later
  // calls. Roots pass a null referrer, and a length of -1 means that the object is not an array.
  static jint ref(const jvmtiHeapCallbacks* cb, jvmtiHeapReferenceKind kind, jint index, jlong classTag,
                  jlong referrerClassTag, jlong size, jlong* tag, jlong* referrer, jint length = -1) {
    jvmtiHeapReferenceInfo info;
    std::memset(&info, 0, sizeof info);
    info.field.index = index;
    if (kind == JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT) info.array.index = index;
    return cb->heap_reference_callback(kind, &info, classTag, referrerClassTag, size, tag, referrer, length, nullptr);
  }

  HeapSession s;
  ScriptedWalk jvmti;
  ClassData* classClass;
  ClassData* point;
  ClassData* intArray;
  ClassData* objectArray;
  std::FILE* file = nullptr;
  std::unique_ptr<CheckedFileDataWriter> writer;
};

// Root records repeat the tag of their object and are skipped. A class object can have a class
// record and an instance record under one tag; passing a marker of 0 or more leaves out the class
// record. The marker itself is not compared. The result points into the vector, which has to
// outlive it.
const Record* byTag(const std::vector<Record>& records, std::uint64_t tag, int marker = -1) {
  for (const Record& r : records) {
    if (r.tag == tag && r.code < 51 && (marker < 0 || r.code != 1)) return &r;
  }
  return nullptr;
}

TEST_F(HeapWalkTest, ObjectOfAClassWithoutRecordIsAPlaceholderAndTheWalkGoesOn) {
  // Zero means not yet tagged. The walk gives each object its tag at the first sight of it, and
  // the file is searched with these values afterwards.
  jlong a = 0, b = 0, c = 0, mirror = 0;
  HeapWalkReport report;
  bool walked = false;
  auto records = walk(true, [&](const jvmtiHeapCallbacks* cb) {
    ref(cb, JVMTI_HEAP_REFERENCE_JNI_GLOBAL, 0, kPointTag, 0, 24, &a, nullptr);
    // a.next = b, whose class has no record (made after the classes were tagged).
    ref(cb, JVMTI_HEAP_REFERENCE_CLASS, 0, kClassMirrorTag, kPointTag, 320, &mirror, &a);
    ref(cb, JVMTI_HEAP_REFERENCE_FIELD, 1, kUnknownClassTag, kPointTag, 16, &b, &a);
    jvalue v;
    v.i = 5;
    cb->primitive_field_callback(JVMTI_HEAP_REFERENCE_FIELD, nullptr, kPointTag, &a, v, JVMTI_PRIMITIVE_TYPE_INT,
                                 nullptr);
    // b's own references: its field to c is reported, but a placeholder has no list.
    ref(cb, JVMTI_HEAP_REFERENCE_FIELD, 0, kPointTag, kUnknownClassTag, 24, &c, &b);
    ref(cb, JVMTI_HEAP_REFERENCE_CLASS, 0, kClassMirrorTag, kPointTag, 320, &mirror, &c);
  }, &walked, &report);
  EXPECT_TRUE(walked);
  EXPECT_EQ(report.placeholders, 1);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  ASSERT_NE(c, 0);
  const Record* ra = byTag(records, static_cast<std::uint64_t>(a), 0);
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(ra->code, 2);
  ASSERT_EQ(ra->fields.size(), 2u);
  // The reference comes first although its position is 1, because the script reports references
  // before primitive values.
  EXPECT_EQ(ra->fields[0].first, 1) << "the reference at its position";
  std::uint64_t ref0 = 0;
  std::memcpy(&ref0, ra->fields[0].second.data(), 8);
  EXPECT_EQ(ref0, static_cast<std::uint64_t>(b)) << "the edge to the placeholder stays";
  EXPECT_EQ(ra->fields[1].second, (std::vector<unsigned char>{0, 0, 0, 5}));
  const Record* rb = byTag(records, static_cast<std::uint64_t>(b), 0);
  ASSERT_NE(rb, nullptr);
  // A placeholder has code 0 and class id 0, but keeps its own tag so that the edge from a still
  // finds it.
  EXPECT_EQ(rb->code, 0);
  EXPECT_EQ(rb->classId, 0u);
  const Record* rc = byTag(records, static_cast<std::uint64_t>(c), 0);
  ASSERT_NE(rc, nullptr) << "what lies behind the placeholder is written";
  EXPECT_EQ(rc->code, 2);
  // The file names a class by the address of its record, not by its JVMTI tag.
  EXPECT_EQ(rc->classId, point->address());
  EXPECT_EQ(records.front().code, 52) << "the JNI global root";
}

TEST_F(HeapWalkTest, ArraysCarryTheirLengthElementsAndAtMostTenThousandValues) {
  std::vector<std::int32_t> ints(20000);
  for (std::size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<std::int32_t>(i * 3);
  for (bool primitiveData : {true, false}) {
    SCOPED_TRACE(primitiveData);
    jlong holder = 0, arr = 0, empty = 0, mirror = 0;
    // The file is written again from its start on the second pass, so that the position after the
    // walk is the length of that dump alone.
    std::rewind(file);
    auto records = walk(primitiveData, [&](const jvmtiHeapCallbacks* cb) {
      ref(cb, JVMTI_HEAP_REFERENCE_JNI_GLOBAL, 0, kObjectArrayTag, 0, 40, &holder, nullptr, 3);
      ref(cb, JVMTI_HEAP_REFERENCE_CLASS, 0, kClassMirrorTag, kObjectArrayTag, 320, &mirror, &holder);
      // Of the holder's three elements only index 1 is reported, which leaves 0 and 2 as null. The
      // size is 16 bytes of header and 20000 ints of four bytes, 80016 in all.
      ref(cb, JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT, 1, kIntArrayTag, kObjectArrayTag, 80016, &arr, &holder, 20000);
      ref(cb, JVMTI_HEAP_REFERENCE_JNI_GLOBAL, 0, kObjectArrayTag, 0, 16, &empty, nullptr, 4);
      ref(cb, JVMTI_HEAP_REFERENCE_CLASS, 0, kClassMirrorTag, kObjectArrayTag, 320, &mirror, &empty);
      ref(cb, JVMTI_HEAP_REFERENCE_CLASS, 0, kClassMirrorTag, kIntArrayTag, 320, &mirror, &arr);
      // Without primitive data the walk leaves this callback unset, and the script skips it then
      // just as a VM does.
      if (cb->array_primitive_value_callback != nullptr) {
        cb->array_primitive_value_callback(kIntArrayTag, 80016, &arr, 20000, JVMTI_PRIMITIVE_TYPE_INT, ints.data(),
                                           nullptr);
      }
    });
    const Record* h = byTag(records, static_cast<std::uint64_t>(holder), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::make_pair(h->code, h->length), std::make_pair(3, 3));
    EXPECT_EQ(h->elements, (std::map<std::int32_t, std::uint64_t>{{1, static_cast<std::uint64_t>(arr)}}));
    const Record* e = byTag(records, static_cast<std::uint64_t>(empty), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->length, 4);
    EXPECT_TRUE(e->elements.empty()) << "all null: the length and int 0";
    const Record* a = byTag(records, static_cast<std::uint64_t>(arr), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->code, 8);
    EXPECT_EQ(a->size, 80016 / 4);
    if (primitiveData) {
      EXPECT_EQ(std::make_pair(a->present, a->count), std::make_pair(1, 20000));
      // 10000 values of four bytes were kept, although the count beside them still says 20000.
      ASSERT_EQ(a->values.size(), 40000u);
      EXPECT_EQ(std::vector<unsigned char>(a->values.end() - 4, a->values.end()),
                (std::vector<unsigned char>{0, 0, 0x75, 0x2D})) << "element 9999 is 29997, big-endian";
    } else {
      EXPECT_EQ(std::make_pair(a->present, a->count), std::make_pair(0, 0));
    }
  }
}

TEST_F(HeapWalkTest, StaticValuesLandInTheClassBlockAndAFailedWalkIsReported) {
  // The class object starts out with the tag of its class, which is how the walk can tell which
  // class the reported statics belong to.
  jlong mirror = 0, other = 0, pointMirror = kPointTag;
  bool walked = true;
  auto records = walk(true, [&](const jvmtiHeapCallbacks* cb) {
    ref(cb, JVMTI_HEAP_REFERENCE_SYSTEM_CLASS, 0, kClassMirrorTag, 0, 320, &pointMirror, nullptr);
    jvalue v;
    v.j = 0x0102030405060708LL;
    jvmtiHeapReferenceInfo info;
    std::memset(&info, 0, sizeof info);
    info.field.index = 2;
    cb->primitive_field_callback(JVMTI_HEAP_REFERENCE_STATIC_FIELD, &info, kClassMirrorTag, &pointMirror, v,
                                 JVMTI_PRIMITIVE_TYPE_LONG, nullptr);
    // A value of the wrong type at that index is left out.
    v.i = 9;
    cb->primitive_field_callback(JVMTI_HEAP_REFERENCE_STATIC_FIELD, &info, kClassMirrorTag, &pointMirror, v,
                                 JVMTI_PRIMITIVE_TYPE_INT, nullptr);
    // As the referrer here the class object needs a record of its own as an instance, besides the
    // class record made for it.
    ref(cb, JVMTI_HEAP_REFERENCE_CLASS_LOADER, 0, kPointTag, kClassMirrorTag, 24, &other, &pointMirror);
    (void)mirror;
  }, &walked);
  EXPECT_TRUE(walked);
  const Record* k = nullptr;
  for (const Record& r : records) {
    if (r.code == 1) k = &r;
  }
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->classId, point->address());
  EXPECT_EQ(k->size, 320);
  // Eight bytes, high byte first, and nothing added by the int that was reported for the same
  // index.
  EXPECT_EQ(k->statics, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));
  const Record* asObject = byTag(records, static_cast<std::uint64_t>(kPointTag), 0);
  ASSERT_NE(asObject, nullptr) << "the class object as a referrer: a java.lang.Class record";
  EXPECT_EQ(asObject->code, 2);
  EXPECT_EQ(asObject->classId, classClass->address());
  EXPECT_TRUE(asObject->fields.empty());

  std::rewind(file);
  ScriptedWalk::script() = nullptr;
  // Built directly and not through the fixture's walk, which would go on to parse a complete dump.
  HeapWalk failing(s._heapdump, writer.get(), nullptr, false, false, true, true, false, nullptr);
  EXPECT_FALSE(failing.walk(&jvmti.env, [](void*) -> std::uint32_t { return 0; }, nullptr));
}

TEST_F(HeapWalkTest, WithoutJvmtiOneOneObjectsWaitForTheirReferencesAndArraysHaveNoLength) {
  jlong root = 0, arr = 0, leaf = 0, stackObject = 0;
  HeapWalkReport report;
  ScriptedWalk::reachable() = [&](jvmtiHeapRootCallback onRoot, jvmtiStackReferenceCallback onStack,
                                  jvmtiObjectReferenceCallback onObject) {
    // The callback writes the tag of the new object into root. The order of the calls matters,
    // because the later ones pass root and arr as referrers by value, not by pointer.
    EXPECT_EQ(onRoot(JVMTI_HEAP_ROOT_JNI_GLOBAL, kPointTag, 24, &root, nullptr), JVMTI_ITERATION_CONTINUE);
    onStack(JVMTI_HEAP_ROOT_STACK_LOCAL, kPointTag, 24, &stackObject, 0, 0, reinterpret_cast<jmethodID>(0x40), 0,
            nullptr);
    onObject(JVMTI_REFERENCE_FIELD, kObjectArrayTag, 32, &arr, root, 1, nullptr);
    onObject(JVMTI_REFERENCE_ARRAY_ELEMENT, kPointTag, 24, &leaf, arr, 2, nullptr);
    // A class that the registry does not know is left out, as the VM's walk then does.
    jlong stray = 0;
    EXPECT_EQ(onObject(JVMTI_REFERENCE_FIELD, kUnknownClassTag, 24, &stray, leaf, 0, nullptr),
              JVMTI_ITERATION_IGNORE);
    EXPECT_EQ(onRoot(JVMTI_HEAP_ROOT_OTHER, kUnknownClassTag, 24, &stray, nullptr), JVMTI_ITERATION_IGNORE);
  };
  // No FollowReferences script is given, so a walk that chose the newer function in this mode
  // would fail and leave none of these records.
  auto records = walk(false, nullptr, nullptr, &report, false);
  const Record* r = byTag(records, static_cast<std::uint64_t>(root), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 2);
  // The one field is the reference to arr, reported from root at index 1.
  ASSERT_EQ(r->fields.size(), 1u);
  const Record* a = byTag(records, static_cast<std::uint64_t>(arr), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->code, 3);
  EXPECT_EQ(a->length, -1) << "the VM does not tell the length";
  // 32 bytes in units of four.
  EXPECT_EQ(a->size, 8);
  EXPECT_EQ(a->elements, (std::map<std::int32_t, std::uint64_t>{{2, static_cast<std::uint64_t>(leaf)}}));
  EXPECT_EQ(byTag(records, static_cast<std::uint64_t>(stackObject), 0), nullptr)
      << "an object that refers to nothing known has no record under this walk";
  // The stray object was ignored, so leaf ends up without a known reference and gets no record,
  // though arr still names its tag.
  EXPECT_EQ(byTag(records, static_cast<std::uint64_t>(leaf), 0), nullptr);
  int stackRoots = 0;
  for (const Record& x : records) stackRoots += x.code == 54 ? 1 : 0;
  // The object on the stack is still told by its root record, code 54, even without a record of
  // its own.
  EXPECT_EQ(stackRoots, 1);
  EXPECT_EQ(report.placeholders, 0);
}

TEST(HeapWalkCodesTest, TablesOfTheFormat) {
  struct Row {
    jvmtiPrimitiveType type;
    int field;
    int array;
    int width;
  };
  // Fields and arrays number the same types differently: an int is 10 as a field and 8 as an
  // array. Mixing up the two tables would give values of the wrong width.
  for (const Row& r : {Row{JVMTI_PRIMITIVE_TYPE_BOOLEAN, 4, 4, 1}, Row{JVMTI_PRIMITIVE_TYPE_CHAR, 5, 6, 2},
                       Row{JVMTI_PRIMITIVE_TYPE_FLOAT, 6, 10, 4}, Row{JVMTI_PRIMITIVE_TYPE_DOUBLE, 7, 11, 8},
                       Row{JVMTI_PRIMITIVE_TYPE_BYTE, 8, 5, 1}, Row{JVMTI_PRIMITIVE_TYPE_SHORT, 9, 7, 2},
                       Row{JVMTI_PRIMITIVE_TYPE_INT, 10, 8, 4}, Row{JVMTI_PRIMITIVE_TYPE_LONG, 11, 9, 8}}) {
    EXPECT_EQ(toFieldTypeCode(r.type), r.field);
    EXPECT_EQ(primitiveArrayTypeCode(r.type), r.array);
    EXPECT_EQ(fieldValueWidth(r.field), r.width);
  }
  EXPECT_EQ(toFieldTypeCode(static_cast<jvmtiPrimitiveType>('X')), 0) << "an unknown type ends nothing";
  EXPECT_EQ(primitiveArrayTypeCode(static_cast<jvmtiPrimitiveType>('X')), 0);
  // Root kinds 1 to 7 each have their own code, and kind 0 has none and answers 0.
  for (auto [kind, code] : {std::pair<int, int>{1, 52}, {2, 56}, {3, 58}, {4, 54}, {5, 53}, {6, 65}, {7, 51}, {0, 0}}) {
    EXPECT_EQ(dumpRootCode(kind), code);
  }
  unsigned char out[8];
  jvalue v;
  // -3.75 is -1.875 times 2: the sign bit, exponent 128 and fraction 0.875 give 0xC0700000,
  // written high byte first.
  v.f = -3.75f;
  ASSERT_EQ(encodeFieldValue(out, v, 6), 4);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0xC0, 0x70, 0, 0}));
  // A char takes two bytes, so 0xE9 is preceded by a zero byte and not extended as a signed byte
  // would be.
  v.c = 0xE9;
  ASSERT_EQ(encodeFieldValue(out, v, 5), 2);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 2), (std::vector<unsigned char>{0, 0xE9}));
}

} // namespace
} // namespace test
} // namespace mervolant
