// Live commands dispatched by the live communicator, over in-memory streams
// and a fake JVMTI that logs the events they switch; the commands that call
// the Java half run against agent.jar in the embedded JVM.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/CommState.h"
#include "comm/LiveCommunicator.h"
#include "comm/LiveRequests.h"
#include "core/AgentOptions.h"
#include "support/FakeJvmti.h"
#include "core/LiveProfilingSession.h"
#include "core/LockSet.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "core/UpwardCalls.h"
#include "instrument/ConfigurationUpdate.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "support/EmbeddedJvm.h"

namespace mervolant {
namespace {

// A communicator without transport: each command reads the given payload;
// its writer has the given JNI environment.
class PayloadCommunicator : public LiveCommunicator {
 public:
  explicit PayloadCommunicator(ProfilingSession* session, JNIEnv* env = nullptr)
      : LiveCommunicator(session, 0), env_(env) {}

  // The answer the command wrote.
  std::vector<char> command(int command, std::vector<char> payload) {
    payload_ = std::move(payload);
    auto* writer = new CharVectorDataWriter(env_, nullptr);
    setStreams(writer, new ByteArrayDataReader(payload_.data(), static_cast<int>(payload_.size())));
    EXPECT_TRUE(handleCommand(command));
    writer->flush();
    return writer->getBytes();
  }

 private:
  JNIEnv* env_;
  std::vector<char> payload_;
};

class CommLiveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    gJvmtiEnv.store(fake_.env());
    gAgentOptions.disableThreadProfiling = false;
    gAgentOptions.threadProfiling.store(true);
    gRecording.monitors.store(false);
    session_._settings = new SessionSettings();
  }
  void TearDown() override {
    gJvmtiEnv.store(nullptr);
    gAgentOptions.threadProfiling.store(true);
    gExitMode.store(1);
    gFrontEndAttached.store(false);
  }

  test::FakeJvmti fake_;
  LiveProfilingSession session_;
};

// The live session's tail of command 44 runs once: one "Reconnection." on a
// configured session, the four monitor events switched on once.
TEST_F(CommLiveCommands, SessionInfoRunsItsLiveTailOnce) {
  session_._sessionState = 2;
  PayloadCommunicator comm(&session_);
  fake_.clearLog();
  testing::internal::CaptureStderr();
  comm.command(44, {0});
  std::string console = testing::internal::GetCapturedStderr();
  std::size_t count = 0;
  for (std::size_t at = console.find("Reconnection."); at != std::string::npos;
       at = console.find("Reconnection.", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << console;
  EXPECT_EQ(fake_.log().size(), 4u);
  EXPECT_TRUE(gFrontEndAttached.load());
}

// A switch whose payload ended early changes nothing.
TEST_F(CommLiveCommands, TruncatedSwitchPayloadsKeepTheState) {
  PayloadCommunicator comm(&session_);
  gExitMode.store(3);
  comm.command(118, {0, 0});
  EXPECT_EQ(gExitMode.load(), 3);
  comm.command(118, {0, 0, 0, 2});
  EXPECT_EQ(gExitMode.load(), 2);

  fake_.clearLog();
  comm.command(61, {});
  EXPECT_TRUE(gAgentOptions.threadProfiling.load());
  EXPECT_TRUE(fake_.log().empty());
  comm.command(61, {0});
  EXPECT_FALSE(gAgentOptions.threadProfiling.load());
}

// The Java half's state that the commands leave, read from agent.jar's
// classes in the embedded JVM.
class CommJavaHalfCommands : public test::JvmTest {
 protected:
  void SetUp() override {
    test::JvmTest::SetUp();
    if (HasFatalFailure()) return;
    gJvmtiEnv.store(fake_.env());
    session_._settings = new SessionSettings();
    probeHandler_ = findClass("com/mervolant/agent/probe/ProbeHandler");
    sampler_ = findClass("com/mervolant/agent/sampler/Sampler");
  }
  void TearDown() override {
    gJvmtiEnv.store(nullptr);
    test::JvmTest::TearDown();
  }

  bool staticBoolean(jclass c, const char* name) {
    return env()->GetStaticBooleanField(c, env()->GetStaticFieldID(c, name, "Z")) != JNI_FALSE;
  }
  std::vector<char> staticBytes(jclass c, const char* name) {
    auto array = static_cast<jbyteArray>(env()->GetStaticObjectField(c, env()->GetStaticFieldID(c, name, "[B")));
    if (array == nullptr) return {};
    std::vector<char> bytes(static_cast<std::size_t>(env()->GetArrayLength(array)));
    env()->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
    return bytes;
  }
  // Command 87 or 90 with the state as its byte array (int n, n bytes).
  void setProbeState(const std::vector<char>& state, int command = 87) {
    std::vector<char> payload = {0, 0, 0, static_cast<char>(state.size())};
    payload.insert(payload.end(), state.begin(), state.end());
    PayloadCommunicator comm(&session_, env());
    EXPECT_TRUE(comm.command(command, payload).empty());
  }
  std::vector<char> probeRecordingAnswer() {
    CharVectorDataWriter writer(env(), nullptr);
    writeProbeRecording(&writer);
    writer.flush();
    return writer.getBytes();
  }

  test::FakeJvmti fake_;
  LiveProfilingSession session_;
  jclass probeHandler_ = nullptr;
  jclass sampler_ = nullptr;
};

// 115 switches complexity recording (a payload without its byte keeps it);
// 116 and 101 hand their bytes on and answer nothing.
TEST_F(CommJavaHalfCommands, ComplexityAndTelemetryCommandsReachTheJavaHalf) {
  PayloadCommunicator comm(&session_, env());
  EXPECT_TRUE(comm.command(115, {1}).empty());
  EXPECT_TRUE(staticBoolean(probeHandler_, "complexityRecording"));
  comm.command(115, {});
  EXPECT_TRUE(staticBoolean(probeHandler_, "complexityRecording"));
  comm.command(115, {0});
  EXPECT_FALSE(staticBoolean(probeHandler_, "complexityRecording"));

  EXPECT_TRUE(comm.command(116, {0, 0, 0, 2, 5, 6}).empty());
  EXPECT_EQ(staticBytes(probeHandler_, "complexityMethods"), (std::vector<char>{5, 6}));
  EXPECT_TRUE(comm.command(101, {0, 0, 0, 1, 9}).empty());
  EXPECT_EQ(staticBytes(sampler_, "scriptTelemetrySettings"), std::vector<char>{9});
}

// The probes of a recording request come back in the status as int n and
// (id, flag 1, flag 2) in id order; commands 87 and 90 replace the state,
// and a state that does not read to its end changes nothing.
TEST_F(CommJavaHalfCommands, ProbeRecordingStateReadsOnItsOwn) {
  setProbeState({0, 0, 0, 0});
  EXPECT_EQ(probeRecordingAnswer(), (std::vector<char>{1, 0, 0, 0, 0}));

  RecordingRequest request;
  request.probes = {{5, true, false}, {2, false, true}};
  request.apply(&session_, env());
  const std::vector<char> both = {1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 1, 0, 0, 0, 5, 1, 0};
  EXPECT_EQ(probeRecordingAnswer(), both);

  for (const std::vector<char>& broken : {std::vector<char>{0, 0, 0, 5}, std::vector<char>{0, 0},
                                          std::vector<char>{0, 0, 0, 1, 0, 0, 0, 4, 1, 1, 7}}) {
    setProbeState(broken);
    EXPECT_EQ(probeRecordingAnswer(), both) << broken.size();
  }
  setProbeState({0, 0, 0, 1, 0, 0, 0, 4, 1, 1}, 90);
  EXPECT_EQ(probeRecordingAnswer(), (std::vector<char>{1, 0, 0, 0, 1, 0, 0, 0, 4, 1, 1}));

  // A length beyond the payload hands nothing on.
  PayloadCommunicator comm(&session_, env());
  comm.command(87, {0, 0, 0, 9, 0, 0, 0, 0});
  EXPECT_EQ(probeRecordingAnswer(), (std::vector<char>{1, 0, 0, 0, 1, 0, 0, 0, 4, 1, 1}));
}

void noSampler(LiveProfilingSession*, JNIEnv*) {}

// The number of VM-exit snapshots of the Java half's trigger manager, which
// Agent.updateConfig sets from the configuration.
jint exitSnapshotCount(JNIEnv* env, jclass triggers) {
  jobject list = env->GetStaticObjectField(triggers, env->GetStaticFieldID(triggers, "exitSnapshots", "Ljava/util/List;"));
  jclass listClass = env->FindClass("java/util/List");
  return env->CallIntMethod(list, env->GetMethodID(listClass, "size", "()I"));
}

// Whenever applying a configuration does not reach the Java half itself (no
// retransformation analysis: here there is no JVMTI 1.1), command 1 calls
// Agent.updateConfig, not only for the first configuration.
TEST_F(CommJavaHalfCommands, EverySessionStartPassesItsConfigurationToTheJavaHalf) {
  ASSERT_EQ(createStartupMonitor(fake_.env()), JVMTI_ERROR_NONE);
  createLockSetMonitors(fake_.env());
  const UpwardCalls saved = gUpwardCalls;
  gUpwardCalls.reportModeAndStartSampler = &noSampler;
  const bool offline = gAgentOptions.offline;
  gAgentOptions.offline = true;
  jclass triggers = findClass("com/mervolant/agent/triggers/TriggerManager");
  auto start = [&](const std::string& exitFile) {
    const std::string xml = "<config><sessions><session id=\"5\"><triggers><trigger event=\"vmExit\">"
                            "<saveSnapshot file=\"" + exitFile + "\"/></trigger></triggers></session></sessions></config>";
    CharVectorDataWriter w(nullptr, nullptr);
    w.writeByte(0);
    w.writeByte(1);
    w.writeInt(5);
    w.writeInt(static_cast<std::int32_t>(xml.size()));
    w.writeBytes(xml.data(), static_cast<int>(xml.size()));
    w.writeString("");
    w.writeByte(0);
    w.writeByte(1);  // enable triggers
    w.writeByte(0);  // no recording request
    w.flush();
    PayloadCommunicator comm(&session_, env());
    comm.command(1, w.getBytes());
    env()->ExceptionClear();
  };
  gFirstConfiguration.store(true);
  start("/nonexistent/first.mvs");
  EXPECT_EQ(exitSnapshotCount(env(), triggers), 1);
  ASSERT_FALSE(gFirstConfiguration.load());
  start("");  // a trigger without a file saves nothing
  EXPECT_EQ(exitSnapshotCount(env(), triggers), 0) << "the second configuration reached the Java half";
  gAgentOptions.offline = offline;
  gUpwardCalls = saved;
  gLockSet.created.store(false);
}

} // namespace
} // namespace mervolant
