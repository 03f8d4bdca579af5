// Live commands dispatched by the live communicator, over in-memory streams
// and a fake JVMTI that logs the events they switch.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/CommState.h"
#include "comm/LiveCommunicator.h"
#include "comm/LiveRequests.h"
#include "core/AgentOptions.h"
#include "support/FakeJvmti.h"
#include "core/LiveProfilingSession.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"

namespace mervolant {
namespace {

// A communicator without transport: each command reads the given payload.
class PayloadCommunicator : public LiveCommunicator {
 public:
  explicit PayloadCommunicator(ProfilingSession* session) : LiveCommunicator(session, 0) {}

  void command(int command, std::vector<char> payload) {
    payload_ = std::move(payload);
    setStreams(new CharVectorDataWriter(nullptr, nullptr),
               new ByteArrayDataReader(payload_.data(), static_cast<int>(payload_.size())));
    EXPECT_TRUE(handleCommand(command));
  }

 private:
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

} // namespace
} // namespace mervolant
