// The agent's side of the probe handler against the Java half in an
// embedded JVM: the payload bytes of view nodes, the probe file and the
// probe commands. The probe's native fillPayloadInfo0 is bound to a stand-in
// that hands out the marks and thread records a test chooses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/ProfilingSession.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/ProbePayloads.h"
#include "cpu/RawId.h"
#include "cpu/ThreadData.h"
#include "cpu/TreeTestSupport.h"
#include "platform/Files.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "support/EmbeddedJvm.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

using test::fakeMethod;

jlong gNextMark = 0;
jlong gNextRecord = 0;

void JNICALL fakeFillPayloadInfo(JNIEnv* env, jclass, jlongArray info, jint, jboolean, jlong, jint, jlongArray) {
  const jlong values[7] = {gNextMark, gNextRecord, 0, 0, 0, 0, 1};
  env->SetLongArrayRegion(info, 0, 7, values);
}

class ProbeJavaTest : public test::JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    if (HasFatalFailure()) return;
    handler = findClass("com/mervolant/agent/probe/ProbeHandler");
    JNINativeMethod fill{const_cast<char*>("fillPayloadInfo0"), const_cast<char*>("([JIZJI[J)V"),
                         reinterpret_cast<void*>(&fakeFillPayloadInfo)};
    ASSERT_EQ(env()->RegisterNatives(handler, &fill, 1), JNI_OK);
    env()->CallStaticVoidMethod(handler, env()->GetStaticMethodID(handler, "reset", "()V"));
  }

  // ProbeHandler.recordPayload on a node with this mark, in this thread record.
  void record(jlong mark, jlong threadRecord, const char* probe, const char* text, jlong duration) {
    gNextMark = mark;
    gNextRecord = threadRecord;
    jmethodID m = env()->GetStaticMethodID(handler, "recordPayload", "(Ljava/lang/String;Ljava/lang/String;J)I");
    env()->CallStaticIntMethod(handler, m, env()->NewStringUTF(probe), env()->NewStringUTF(text), duration);
    ASSERT_FALSE(env()->ExceptionCheck());
  }

  std::vector<char> bytesOf(CharVectorDataWriter& w) { return test::written(w); }

  jclass handler = nullptr;
};

TEST_F(ProbeJavaTest, NodePayloadsCarryCallSitesInlineAndTheJavaBytesOfTheMarks) {
  record(1001, 0, "jdbc", "SELECT 1", 100);
  record(1001, 0, "jdbc", "SELECT 1", 100);
  record(1001, 0, "jms", "queue A", 5);
  CallStackTree node;
  {
    // The encoding the Java half documents, built here by hand.
    CharVectorDataWriter w(env(), nullptr);
    // A mark without payloads (4242) adds nothing.
    EXPECT_TRUE(javaViewPayloads().writeNodePayloads(w, &node, {{1, 7}, {0, 1001}, {0, 4242}}));
    CharVectorDataWriter expected(nullptr, nullptr);
    expected.writeByte(1);
    expected.writeInt(7);
    expected.writeByte(0);
    expected.writeShort(2);
    expected.writeString("jdbc");
    expected.writeString("SELECT 1");
    expected.writeInt(2);
    expected.writeLong(200);
    expected.writeString("jms");
    expected.writeString("queue A");
    expected.writeInt(1);
    expected.writeLong(5);
    EXPECT_EQ(bytesOf(w), bytesOf(expected));
  }
  {
    // Only call sites: written inline, Java asked with an empty int[] and
    // answering null, so the view writer closes with its two bytes 0.
    CharVectorDataWriter w(env(), nullptr);
    EXPECT_FALSE(javaViewPayloads().writeNodePayloads(w, &node, {{1, 3}, {1, 4}}));
    EXPECT_EQ(bytesOf(w), (std::vector<char>{1, 0, 0, 0, 3, 1, 0, 0, 0, 4, 0}));
  }
  {
    // No probe trees: byte 0 and the missing answer.
    CharVectorDataWriter w(env(), nullptr);
    EXPECT_FALSE(javaViewPayloads().writeProbeTreeBytes(w, &node));
    EXPECT_EQ(bytesOf(w), std::vector<char>{0});
  }
  {
    // Without a JNI environment nothing is asked.
    CharVectorDataWriter w(nullptr, nullptr);
    EXPECT_FALSE(javaViewPayloads().writeNodePayloads(w, &node, {{0, 1001}}));
    EXPECT_EQ(bytesOf(w), std::vector<char>{0});
  }
}

TEST_F(ProbeJavaTest, MovedPayloadsAnswerUnderTheirNewMark) {
  record(2001, 0, "jdbc", "DELETE", 1);
  moveProbePayloads({{2001, 2002}}, false, env());
  CallStackTree node;
  CharVectorDataWriter before(env(), nullptr);
  EXPECT_FALSE(javaViewPayloads().writeNodePayloads(before, &node, {{0, 2001}}));
  CharVectorDataWriter after(env(), nullptr);
  EXPECT_TRUE(javaViewPayloads().writeNodePayloads(after, &node, {{0, 2002}}));
  EXPECT_EQ(bytesOf(after).size(), 1u + 2 + 2 + 4 + 2 + 6 + 4 + 8);
}

TEST_F(ProbeJavaTest, ProbeFileIsEmptiedBeforeEveryCallAndStreamedWhole) {
  test::ScratchDirectory dir("mv-probe");
  CpuProfilingSession cpu(nullptr, dir.path().string());
  {
    CharVectorDataWriter w(env(), nullptr);
    cpu.writeProbeTelemetryData(&w, env());  // nothing recorded: false, byte 0
    EXPECT_EQ(bytesOf(w), std::vector<char>{0});
  }
  ASSERT_FALSE(cpu._probeFileName.empty());
  // A long earlier answer is gone before the next call.
  std::FILE* f = std::fopen(cpu._probeFileName.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::vector<char> junk(20000, 'x');
  std::fwrite(junk.data(), 1, junk.size(), f);
  std::fclose(f);
  ASSERT_TRUE(cpu.createProbeTempFile(env()));
  EXPECT_EQ(platform::fileLength(cpu._probeFileName.c_str()), 0);

  record(3001, 0, "jdbc", "SELECT 2", 7);
  CharVectorDataWriter w(env(), nullptr);
  cpu.writeProbeTelemetryData(&w, env());
  // Byte 1, one probe (its id outlives resets), name, events, duration.
  std::vector<char> got = bytesOf(w);
  ASSERT_GE(got.size(), 9u);
  ByteArrayDataReader in(got.data(), static_cast<int>(got.size()));
  EXPECT_EQ(in.readByte(), 1);
  EXPECT_EQ(in.readInt(), 1);
  EXPECT_GT(in.readInt(), 0);
  char* name = in.readString();
  EXPECT_STREQ(name, "jdbc");
  std::free(name);
  EXPECT_EQ(in.readInt(), 1);
  EXPECT_EQ(in.readLong(), 7);
  EXPECT_EQ(in.available(), 0);
  EXPECT_FALSE(in.isFailed());
}

TEST_F(ProbeJavaTest, EmptyAnswersOfDescriptorsComplexityAndControlTags) {
  test::ScratchDirectory dir("mv-probe");
  CpuProfilingSession cpu(nullptr, dir.path().string());
  record(4001, 0, "mongo", "find", 1);
  auto ask = [&](void (*call)(CpuProfilingSession&, DataWriter*, DataReader*, JNIEnv*),
                 const std::vector<char>& request) {
    ByteArrayDataReader r(request.data(), static_cast<int>(request.size()));
    CharVectorDataWriter w(env(), nullptr);
    call(cpu, &w, &r, env());
    return bytesOf(w);
  };
  auto descriptors = [](CpuProfilingSession& c, DataWriter* w, DataReader* r, JNIEnv* e) {
    c.writeRequestedProbeDescriptors(w, r, e);
  };
  // n = 0 and a negative n ask for all descriptors (no id array).
  for (std::int32_t n : {0, -3}) {
    CharVectorDataWriter req(nullptr, nullptr);
    req.writeInt(n);
    std::vector<char> reply = ask(descriptors, test::written(req));
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply.front(), 1);
    EXPECT_EQ(reply.back(), 0);
  }
  {
    // Ids that name no probe: byte 0. A count beyond the request stops at its end.
    CharVectorDataWriter req(nullptr, nullptr);
    req.writeInt(1000000);
    req.writeInt(999);
    EXPECT_EQ(ask(descriptors, test::written(req)), std::vector<char>{0});
  }
  auto complexity = [](CpuProfilingSession& c, DataWriter* w, DataReader*, JNIEnv* e) { c.writeComplexityData(w, e); };
  EXPECT_EQ(ask(complexity, {}), std::vector<char>{0});
  auto tag = [](CpuProfilingSession& c, DataWriter* w, DataReader* r, JNIEnv* e) { c.writeControlObjectTag(w, r, e); };
  CharVectorDataWriter req(nullptr, nullptr);
  req.writeString("mongo");
  req.writeInt(0);
  EXPECT_EQ(ask(tag, test::written(req)), std::vector<char>(8, 0));
}

// The descriptors that go with views are sent once per front end: a new
// connection (the session's transfer reset) gets them all again.
TEST_F(ProbeJavaTest, NewFrontEndGetsTheProbeDescriptorsAgain) {
  test::ScratchDirectory dir("mv-probe");
  CpuProfilingSession cpu(nullptr, dir.path().string());
  record(5001, 0, "cassandra", "query", 1);
  auto differential = [&] {
    CharVectorDataWriter w(env(), nullptr);
    cpu.writeProbeDescriptors(&w, false, nullptr);
    return bytesOf(w);
  };
  differential();
  EXPECT_EQ(differential(), std::vector<char>{0}) << "all sent already";
  ProfilingSession session;
  session.resetTransferState(env());
  std::vector<char> again = differential();
  ASSERT_GT(again.size(), 1u);
  EXPECT_EQ(again.front(), 1);
  EXPECT_EQ(differential(), std::vector<char>{0});
}

TEST_F(ProbeJavaTest, ProbeEventsFollowOnlyKnownThreadRecordsWithTrees) {
  test::ScratchDirectory dir("mv-probe");
  CpuProfilingSession cpu(nullptr, dir.path().string());
  auto* t1 = new ThreadData();
  auto* t2 = new ThreadData();
  auto* resetting = new ThreadData();
  cpu._threads = {t1, t2, resetting};
  auto mark = [](ThreadData* t, std::uint32_t m) {
    CallStackTree* n = t->_cpuRoot->findOrAddChild(fakeMethod(1), 1, &t->_pool);
    n = n->findOrAddChild(fakeMethod(2), 2, &t->_pool);
    n->setMark(m);
  };
  mark(t1, 5001);
  mark(t2, 5002);
  mark(resetting, 5003);
  resetting->_resetPending = true;
  record(5001, static_cast<jlong>(rawId(t1)), "jdbc", "A", 1);
  record(5002, static_cast<jlong>(rawId(t2)), "jdbc", "B", 1);
  record(5003, static_cast<jlong>(rawId(resetting)), "jdbc", "C", 1);
  record(5004, 0x12345678, "jdbc", "D", 1);  // a record the agent never handed out

  CharVectorDataWriter req(nullptr, nullptr);
  req.writeString("jdbc");
  std::vector<char> request = test::written(req);
  ByteArrayDataReader r(request.data(), static_cast<int>(request.size()));
  CharVectorDataWriter w(env(), nullptr);
  cpu.writeProbeEvents(&w, &r, env());
  std::vector<char> reply = bytesOf(w);
  ByteArrayDataReader in(reply.data(), static_cast<int>(reply.size()));
  char* name = in.readString();
  EXPECT_STREQ(name, "jdbc");
  std::free(name);
  ASSERT_EQ(in.readByte(), 1);
  ASSERT_EQ(in.readInt(), 4);  // the events as the Java half wrote them
  for (int i = 0; i < 4; ++i) {
    in.readInt();
    in.readLong();
    in.readLong();
    in.readLong();
    std::free(in.readString());
  }
  // The event tree, fields first: root, fake 1, fake 2 with both marks.
  auto node = [&](std::uint64_t method, int line) {
    EXPECT_EQ(in.readByte(), 1);
    EXPECT_EQ(static_cast<std::uint64_t>(in.readRawLong()), method);
    EXPECT_EQ(in.readShort(), line);
  };
  node(0, 0);
  node(rawId(fakeMethod(1)), 1);
  node(rawId(fakeMethod(2)), 2);
  EXPECT_EQ(in.readByte(), 0);
  EXPECT_EQ(in.readInt(), 2);
  EXPECT_EQ(in.readInt(), 5001);
  EXPECT_EQ(in.readInt(), 5002);
  EXPECT_EQ(in.readByte(), 0);
  EXPECT_EQ(in.readInt(), 0);
  EXPECT_EQ(in.readByte(), 0);
  EXPECT_EQ(in.readInt(), 0);  // the root lists nothing
  EXPECT_EQ(in.available(), 0);  // no pending descriptors without a class part
  EXPECT_FALSE(in.isFailed());

  // A probe without events: the name and byte 0.
  CharVectorDataWriter none(nullptr, nullptr);
  none.writeString("jms");
  std::vector<char> noneRequest = test::written(none);
  ByteArrayDataReader r2(noneRequest.data(), static_cast<int>(noneRequest.size()));
  CharVectorDataWriter w2(env(), nullptr);
  cpu.writeProbeEvents(&w2, &r2, env());
  EXPECT_EQ(bytesOf(w2), (std::vector<char>{0, 3, 'j', 'm', 's', 0}));
}

} // namespace
} // namespace mervolant
