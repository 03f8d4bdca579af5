// The object queries of the heap walker: object references and raw class ids
// from a request, script-class entries, the answers without a JVM, and in an
// embedded JVM the string forms of tagged objects and the primitive-field
// filter through the Evaluation field natives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <jvmti.h>

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/LockSet.h"
#include "core/RegistryTestSupport.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "heap/ObjectQueries.h"
#include "mervolant/Natives.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "support/EmbeddedJvm.h"

namespace mervolant {
namespace {

using test::readerOver;
using test::written;

void tagRef(DataWriter& w, std::int64_t tag) {
  w.writeByte(0);
  w.writeLong(tag);
}

void classRef(DataWriter& w, std::uint64_t id, int kind = 1) {
  w.writeByte(kind);
  w.writeRawLong(static_cast<std::int64_t>(id));
}

struct Row {
  std::int64_t key;
  std::function<void(DataWriter&)> references;
  int count;
};

void writeSpecs(DataWriter& w, const std::vector<Row>& rows) {
  w.writeInt(static_cast<std::int32_t>(rows.size()));
  for (const Row& r : rows) {
    w.writeLong(r.key);
    w.writeInt(r.count);
    r.references(w);
  }
}

TEST(ObjectSpecsTest, RowsAreGroupedByTagInReadingOrderAndOnlyRegistryRecordsAreFollowed) {
  ClassData* pooled = allocClassData();
  pooled->_tag = 0x5151;
  ClassData* untagged = allocClassData();
  auto named = std::make_unique<ClassData>("com.acme.Named", 0);
  named->_tag = 0x6161;
  std::uint64_t onStack = 0x7171;
  const auto at = [](const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); };

  std::vector<char> bytes = written([&](DataWriter& w) {
    writeSpecs(w, {
                      {1, [](DataWriter& o) { tagRef(o, 20); tagRef(o, 10); }, 2},
                      {2, [](DataWriter& o) { tagRef(o, 10); tagRef(o, 0); }, 2},
                      {3, [&](DataWriter& o) { classRef(o, pooled->address()); }, 1},
                      // A kind other than 0 and 1 names a class too.
                      {4, [&](DataWriter& o) { classRef(o, pooled->address(), -3); }, 1},
                      {5, [&](DataWriter& o) { classRef(o, untagged->address()); }, 1},
                      // Not a record of the pool: a named record, the middle of
                      // a pooled one, a stack address, 0.
                      {6, [&](DataWriter& o) { classRef(o, named->address()); }, 1},
                      {7, [&](DataWriter& o) { classRef(o, pooled->address() + 8); }, 1},
                      {8, [&](DataWriter& o) { classRef(o, at(&onStack)); }, 1},
                      {9, [&](DataWriter& o) { classRef(o, 0); }, 1},
                      {10, [](DataWriter& o) { tagRef(o, 20); }, 1},
                  });
  });
  auto r = readerOver(bytes);
  ObjectSpecMap map;
  readObjectSpecs(map, *r);
  EXPECT_FALSE(r->isFailed());
  const ObjectSpecMap expected = {{10, {1, 2}}, {20, {1, 10}}, {0x5151, {3, 4}}};
  EXPECT_EQ(map, expected);
}

TEST(ObjectSpecsTest, AShortRequestEndsTheListWhereItEnds) {
  // Two billion rows announced, one and a half present.
  std::vector<char> bytes = written([](DataWriter& w) {
    w.writeInt(0x7FFFFFFF);
    w.writeLong(1);
    w.writeInt(1);
    tagRef(w, 30);
    w.writeLong(2);
    w.writeInt(0x7FFFFFFF);
    tagRef(w, 40);
    w.writeByte(0);
  });
  auto r = readerOver(bytes);
  ObjectSpecMap map;
  readObjectSpecs(map, *r);
  EXPECT_TRUE(r->isFailed());
  const ObjectSpecMap expected = {{30, {1}}, {40, {2}}};
  EXPECT_EQ(map, expected);
}

TEST(ObjectSpecsTest, ScriptClassEntriesAreReadPastAndALengthBeyondTheRequestEndsThem) {
  std::vector<char> wellFormed = written([](DataWriter& w) {
    w.writeByte(1);
    w.writeString("Empty");
    w.writeInt(0);
    w.writeByte(1);
    w.writeString("Negative");
    w.writeInt(-5);
    w.writeByte(1);
    w.writeString("Script");
    w.writeInt(3);
    w.writeBytes("abc", 3);
    w.writeByte(0);
    w.writeInt(0x0A0B0C0D);
  });
  auto r = readerOver(wellFormed);
  readScriptClasses(nullptr, *r);
  EXPECT_EQ(r->readInt(), 0x0A0B0C0D);
  EXPECT_FALSE(r->isFailed());

  std::vector<char> tooLong = written([](DataWriter& w) {
    w.writeByte(1);
    w.writeString("Script");
    w.writeInt(0x7FFFFFF0);
    w.writeBytes("abc", 3);
  });
  r = readerOver(tooLong);
  readScriptClasses(nullptr, *r);
  EXPECT_TRUE(r->isFailed());
}

// In a process without the agent's JVMTI environment (a front end reading a
// snapshot) every command answers its trailer alone.
TEST(ObjectSpecsTest, WithoutAJvmEachCommandAnswersItsTrailer) {
  ASSERT_EQ(jvmti(), nullptr);
  const auto specs = [](DataWriter& w) { writeSpecs(w, {{1, [](DataWriter& o) { tagRef(o, 10); }, 1}}); };
  struct Case {
    const char* what;
    void (*handler)(DataWriter*, DataReader*);
    std::function<void(DataWriter&)> request;
    std::vector<char> answer;
  };
  const std::vector<Case> cases = {
      {"80", handleToStringRequest, specs, {0}},
      {"82", handleBooleanExpressionRequest, [&](DataWriter& w) { specs(w); w.writeByte(0); }, {0, 0}},
      {"83", handleStringExpressionRequest,
       [&](DataWriter& w) {
         specs(w);
         w.writeString("x");
         w.writeInt(1);
         w.writeByte(0);
       },
       {0, 0}},
      {"84", handlePrimitiveExpressionRequest,
       [&](DataWriter& w) {
         specs(w);
         w.writeInt(10);
         w.writeString("1");
         w.writeString("");
         w.writeInt(0);
         w.writeRawLong(0);
         w.writeString("count");
       },
       {0, 0}},
      {"88", handleRunScriptRequest,
       [](DataWriter& w) {
         w.writeByte(1);
         w.writeInt(1);
         tagRef(w, 10);
         w.writeByte(0);
       },
       {0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<char> request = written(c.request);
    auto r = readerOver(request);
    CharVectorDataWriter w(nullptr, nullptr);
    c.handler(&w, r.get());
    w.flush();
    EXPECT_EQ(w.getBytes(), c.answer) << c.what;
    EXPECT_FALSE(r->isFailed()) << c.what;
  }
}

// ---------------------------------------------------------------- in a JVM

// The embedded JVM's JVMTI environment with tagging and a live class part,
// made once; each test installs them as the agent's and puts back what it
// found, so the other tests of this binary keep running without a JVM.
struct AgentState {
  jvmtiEnv* ti = nullptr;
  LiveClassProfilingSession* part = nullptr;
};

AgentState* agentState() {
  static AgentState* state = [] {
    jvmtiEnv* ti = nullptr;
    if (test::embeddedJvm() == nullptr ||
        test::embeddedJvm()->GetEnv(reinterpret_cast<void**>(&ti), JVMTI_VERSION_1_2) != JNI_OK) {
      return static_cast<AgentState*>(nullptr);
    }
    jvmtiCapabilities caps;
    std::memset(&caps, 0, sizeof caps);
    caps.can_tag_objects = 1;
    if (ti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return static_cast<AgentState*>(nullptr);
    LiveClassProfilingSession* previous = gClassSession.load();
    createStartupMonitor(ti);
    if (gSession->_settings == nullptr) gSession->_settings = new SessionSettings();
    auto* s = new AgentState();
    s->ti = ti;
    s->part = new LiveClassProfilingSession(gSession);
    gClassSession.store(previous);
    return s;
  }();
  return state;
}

class ObjectQueriesJvmTest : public test::JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    state = agentState();
    ASSERT_NE(state, nullptr) << "no JVMTI environment with tagging";
    savedTi = gJvmtiEnv.exchange(state->ti);
    savedPart = gClassSession.exchange(state->part);
  }
  void TearDown() override {
    if (state != nullptr) {
      gJvmtiEnv.store(savedTi);
      gClassSession.store(savedPart);
    }
    JvmTest::TearDown();
  }

  // A new object of a QueryTargets class, tagged with `tag`.
  jobject make(const char* className, const char* signature, jvalue argument, jlong tag) {
    jclass c = findClass(className);
    jmethodID init = env()->GetMethodID(c, "<init>", signature);
    jobject o = env()->NewObjectA(c, init, &argument);
    EXPECT_NE(o, nullptr);
    EXPECT_EQ(state->ti->SetTag(o, tag), JVMTI_ERROR_NONE);
    return o;
  }
  jobject counted(const char* text, jlong tag) {
    jvalue v;
    v.l = env()->NewStringUTF(text);
    return make("com/mervolant/test/QueryTargets$Counted", "(Ljava/lang/String;)V", v, tag);
  }
  jint countedCalls() {
    jclass c = findClass("com/mervolant/test/QueryTargets$Counted");
    return env()->GetStaticIntField(c, env()->GetStaticFieldID(c, "calls", "I"));
  }
  void resetCountedCalls() {
    jclass c = findClass("com/mervolant/test/QueryTargets$Counted");
    env()->SetStaticIntField(c, env()->GetStaticFieldID(c, "calls", "I"), 0);
  }

  // The answer lines of command 80 as row key -> text, each key once; the
  // keys in answer order go to `order`.
  std::map<std::int64_t, std::string> toStrings(const std::vector<char>& request, std::vector<std::int64_t>* order) {
    auto r = readerOver(request);
    CharVectorDataWriter w(env(), nullptr);
    handleToStringRequest(&w, r.get());
    w.flush();
    std::vector<char> answer = w.getBytes();
    auto a = readerOver(answer);
    std::map<std::int64_t, std::string> lines;
    while (a->readByte() == 1) {
      const std::int64_t key = a->readLong();
      EXPECT_EQ(lines.count(key), 0u) << "row " << key << " answered twice";
      lines[key] = test::readName(*a);
      if (order != nullptr) order->push_back(key);
    }
    EXPECT_FALSE(a->isFailed());
    EXPECT_EQ(a->available(), 0);
    return lines;
  }

  AgentState* state = nullptr;
  jvmtiEnv* savedTi = nullptr;
  LiveClassProfilingSession* savedPart = nullptr;
};

TEST_F(ObjectQueriesJvmTest, ToStringEvaluatesEachObjectOnceAndAnswersEveryRowThatNamesIt) {
  resetCountedCalls();
  counted("first", 0x7001);
  counted("second", 0x7002);
  jvalue none{};
  make("com/mervolant/test/QueryTargets$Failing", "()V", none, 0x7003);
  jclass baseClass = findClass("com/mervolant/test/QueryTargets$Base");
  ClassData* base = getClassData(baseClass, env(), true, true, nullptr);
  ASSERT_NE(base, nullptr);

  std::vector<char> request = written([&](DataWriter& w) {
    writeSpecs(w, {
                      {11, [](DataWriter& o) { tagRef(o, 0x7001); }, 1},
                      {12, [](DataWriter& o) { tagRef(o, 0x7003); }, 1},
                      {13, [](DataWriter& o) { tagRef(o, 0x7001); }, 1},
                      {14, [](DataWriter& o) { tagRef(o, 0x7002); }, 1},
                      {15, [&](DataWriter& o) { classRef(o, base->address()); }, 1},
                      {16, [](DataWriter& o) { tagRef(o, 0x7FFF); tagRef(o, 0); }, 2},
                  });
  });
  std::vector<std::int64_t> order;
  std::map<std::int64_t, std::string> lines = toStrings(request, &order);
  const std::map<std::int64_t, std::string> expected = {
      {11, "first"}, {13, "first"}, {14, "second"}, {15, "class com.mervolant.test.QueryTargets$Base"}};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(countedCalls(), 2);
  // The rows of one object follow each other in reading order.
  auto at11 = std::find(order.begin(), order.end(), 11);
  ASSERT_NE(at11, order.end());
  ASSERT_NE(at11 + 1, order.end());
  EXPECT_EQ(at11[1], 13);
}

TEST_F(ObjectQueriesJvmTest, ALongStringFormIsCutBeforeACharacterThatDoesNotFit) {
  struct Case {
    jchar c;
    int count;
    std::size_t expectedBytes;
  };
  // 'é' takes 2 bytes, '€' 3: 65,535 bytes end inside a character.
  const std::vector<Case> cases = {{0xE9, 40000, 65534}, {0x20AC, 30000, 65535 - 65535 % 3}, {'a', 70000, 65535}};
  for (const Case& c : cases) {
    jvalue args[2];
    args[0].c = c.c;
    args[1].i = c.count;
    jclass k = findClass("com/mervolant/test/QueryTargets$Repeated");
    jobject o = env()->NewObjectA(k, env()->GetMethodID(k, "<init>", "(CI)V"), args);
    ASSERT_EQ(state->ti->SetTag(o, 0x7100 + c.count), JVMTI_ERROR_NONE);
    std::vector<char> request = written([&](DataWriter& w) {
      writeSpecs(w, {{1, [&](DataWriter& r) { tagRef(r, 0x7100 + c.count); }, 1}});
    });
    std::map<std::int64_t, std::string> lines = toStrings(request, nullptr);
    ASSERT_EQ(lines.size(), 1u) << c.count;
    const std::string& text = lines[1];
    EXPECT_EQ(text.size(), c.expectedBytes) << c.count;
    // Whole characters only: the text ends where a character ends.
    const std::string one = [&] {
      jchar units[1] = {c.c};
      jstring s = env()->NewString(units, 1);
      const char* chars = env()->GetStringUTFChars(s, nullptr);
      std::string copy(chars);
      env()->ReleaseStringUTFChars(s, chars);
      return copy;
    }();
    EXPECT_EQ(text.size() % one.size(), 0u) << c.count;
    EXPECT_EQ(text.substr(text.size() - one.size()), one) << c.count;
    env()->DeleteLocalRef(o);
  }
}

TEST_F(ObjectQueriesJvmTest, FieldNativesOutsideAPrimitiveRequestSetTheFlagAndAnswerZero) {
  jvalue count;
  count.i = 7;
  jobject o = make("com/mervolant/test/QueryTargets$Base", "(I)V", count, 0x7201);
  jbooleanArray flag = env()->NewBooleanArray(1);
  jclass c = env()->GetObjectClass(o);
  EXPECT_EQ(Java_com_mervolant_agent_util_Evaluation_getIntField(env(), nullptr, o, c, flag), 0);
  jboolean missing = JNI_FALSE;
  env()->GetBooleanArrayRegion(flag, 0, 1, &missing);
  EXPECT_EQ(missing, JNI_TRUE);
  // An empty flag array is left alone.
  EXPECT_EQ(Java_com_mervolant_agent_util_Evaluation_getLongField(env(), nullptr, o, c, env()->NewBooleanArray(0)),
            0);
}

// Command 84 with the field natives bound: the Java half's evalPrimitive
// reads the requested field through them.
TEST_F(ObjectQueriesJvmTest, APrimitiveFilterReadsTheRequestedFieldOfInstancesOfItsClassOnly) {
  jclass evaluation = findClass("com/mervolant/agent/util/Evaluation");
  const JNINativeMethod natives[] = {
      {const_cast<char*>("getIntField"), const_cast<char*>("(Ljava/lang/Object;Ljava/lang/Class;[Z)I"),
       reinterpret_cast<void*>(&Java_com_mervolant_agent_util_Evaluation_getIntField)},
      {const_cast<char*>("getLongField"), const_cast<char*>("(Ljava/lang/Object;Ljava/lang/Class;[Z)J"),
       reinterpret_cast<void*>(&Java_com_mervolant_agent_util_Evaluation_getLongField)},
  };
  ASSERT_EQ(env()->RegisterNatives(evaluation, natives, 2), JNI_OK);

  jvalue v;
  v.i = 3;
  make("com/mervolant/test/QueryTargets$Base", "(I)V", v, 0x7301);
  v.i = 9;
  make("com/mervolant/test/QueryTargets$Base", "(I)V", v, 0x7302);
  v.i = 12;
  make("com/mervolant/test/QueryTargets$Sub", "(I)V", v, 0x7303);
  counted("not a Base", 0x7304);
  ClassData* base = getClassData(findClass("com/mervolant/test/QueryTargets$Base"), env(), true, true, nullptr);
  ClassData* sub = getClassData(findClass("com/mervolant/test/QueryTargets$Sub"), env(), true, true, nullptr);
  ASSERT_NE(base, nullptr);
  ASSERT_NE(sub, nullptr);

  struct Case {
    const char* what;
    std::uint64_t classId;
    const char* field;
    int typeCode;
    const char* low;
    int comparison;
    std::vector<std::int64_t> matches;
  };
  const std::vector<Case> cases = {
      {"count at least 9, Sub through Base", base->address(), "count", 10, "9", 5, {2, 3}},
      {"count less than 9", base->address(), "count", 10, "9", 2, {1}},
      {"a field of Base is not Sub's", sub->address(), "count", 10, "0", 5, {}},
      {"Sub's own long field", sub->address(), "extra", 11, "5", 0, {3}},
      {"the field with another type", base->address(), "count", 11, "0", 5, {}},
      {"a static field", base->address(), "shared", 10, "0", 5, {}},
      {"no such field", base->address(), "missing", 10, "0", 5, {}},
      {"not a class record", base->address() + 4, "count", 10, "0", 5, {}},
  };
  for (const Case& c : cases) {
    std::vector<char> request = written([&](DataWriter& w) {
      writeSpecs(w, {
                        {1, [](DataWriter& o) { tagRef(o, 0x7301); }, 1},
                        {2, [](DataWriter& o) { tagRef(o, 0x7302); }, 1},
                        {3, [](DataWriter& o) { tagRef(o, 0x7303); }, 1},
                        {4, [](DataWriter& o) { tagRef(o, 0x7304); }, 1},
                    });
      w.writeInt(c.typeCode);
      w.writeString(c.low);
      w.writeString("");
      w.writeInt(c.comparison);
      w.writeRawLong(static_cast<std::int64_t>(c.classId));
      w.writeString(c.field);
    });
    auto r = readerOver(request);
    CharVectorDataWriter w(env(), nullptr);
    handlePrimitiveExpressionRequest(&w, r.get());
    w.flush();
    EXPECT_FALSE(r->isFailed()) << c.what;
    std::vector<char> answer = w.getBytes();
    auto a = readerOver(answer);
    std::vector<std::int64_t> keys;
    while (a->readByte() == 1) keys.push_back(a->readLong());
    EXPECT_EQ(a->readByte(), 0) << c.what;
    EXPECT_EQ(a->available(), 0) << c.what;
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.matches) << c.what;
  }
  env()->UnregisterNatives(evaluation);
}

} // namespace
} // namespace mervolant
