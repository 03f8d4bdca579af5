#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/AgentOptions.h"
#include "core/LiveProfilingSession.h"
#include "core/SessionSettings.h"
#include "wiring/StartupConfig.h"
#include "core/StartupState.h"
#include "instrument/ConfigurationUpdate.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

namespace fs = std::filesystem;

std::string fixture(const char* name) {
  return std::string(MERVOLANT_TEST_SOURCE_DIR) + "/tests/unit/core/fixtures/" + name;
}

// A profile directory of the test, with or without a default configuration file.
class ProfileDir {
public:
  explicit ProfileDir(const char* configFixture) {
    if (configFixture != nullptr) {
      fs::create_directories(dir_.path() / ".mervolant10");
      fs::copy_file(fixture(configFixture), dir_.path() / ".mervolant10" / "config.xml");
    }
  }
  std::string path() const { return dir_.path().string(); }

private:
  test::ScratchDirectory dir_{"mv-startup-config"};
};

StartupConfigOptions options(bool offline, bool nowait, bool required, const std::string& profile,
                             const std::string& configPath = "", std::int32_t id = -1) {
  StartupConfigOptions o;
  o.offline = offline;
  o.nowait = nowait;
  o.required = required;
  o.profileDirectory = profile;
  o.configPath = configPath;
  o.wantedId = id;
  return o;
}

const char kLocation[] =
    "Mervolant> If you are running Mervolant's frontend on a different\n"
    "Mervolant> machine you have to copy the file config.xml to this\n"
    "Mervolant> computer. The file is located in \\$HOME/.mervolant10 or\n"
    "Mervolant> in C:\\\\Documents and Settings\\\\\\[username\\]\\\\.mervolant10.\n";

TEST(StartupConfigTest, DefaultFileIsBelowTheProfileDirectory) {
  EXPECT_EQ(defaultConfigFilePath("/home/u"), "/home/u/.mervolant10/config.xml");
  EXPECT_EQ(defaultConfigFilePath(""), "");
}

TEST(StartupConfigTest, RequiredConfigurationThatCannotBeReadEndsTheProcess) {
  ProfileDir empty(nullptr);
  ProfileDir withDefault("defaults.xml");
  SessionSettings settings;
  EXPECT_EXIT(readStartupConfig(settings, options(true, false, true, empty.path())), testing::ExitedWithCode(255),
              std::string("^Mervolant> Could not locate the config file.\n"
                          "Mervolant> Please specify config=\\[config filename\\].\n") +
                  kLocation + "$");
  EXPECT_EXIT(readStartupConfig(settings, options(true, false, true, "")), testing::ExitedWithCode(255),
              "^Mervolant> Could not locate the config file.\n");
  EXPECT_EXIT(readStartupConfig(settings, options(true, false, true, withDefault.path())),
              testing::ExitedWithCode(255), std::string("^Mervolant> Please specify id=\\[config id\\]\n") + kLocation + "$");
  EXPECT_EXIT(readStartupConfig(settings, options(false, true, false, empty.path(), "/nonexistent/c.xml", 3)),
              testing::ExitedWithCode(255),
              "^Mervolant> Using config file /nonexistent/c.xml \\(id: 3\\)\n"
              "Mervolant> Could not open config file: /nonexistent/c.xml\n$");
  EXPECT_EXIT(readStartupConfig(settings, options(true, false, true, empty.path(), fixture("malformed.xml"), 1)),
              testing::ExitedWithCode(255), "Mervolant> mismatched tag at line 4\n$");
  EXPECT_EXIT(readStartupConfig(settings, options(true, false, true, withDefault.path(), "", 6)),
              testing::ExitedWithCode(255), "Mervolant> Could not find session with id: 6\n$");
}

TEST(StartupConfigTest, OptionalMissingFileStartsWithoutConfiguration) {
  ProfileDir empty(nullptr);
  SessionSettings settings;
  testing::internal::CaptureStderr();
  EXPECT_EQ(readStartupConfig(settings, options(false, true, false, empty.path())),
            StartupConfigResult::NoConfiguration);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Mervolant> Starting up without initial configuration.\n");
  EXPECT_FALSE(settings.configured);
  EXPECT_EQ(settings.parseState(), nullptr);
}

TEST(StartupConfigTest, WithoutOfflineOrNowaitTheFrontEndConfigures) {
  ProfileDir withDefault("defaults.xml");
  SessionSettings settings;
  testing::internal::CaptureStderr();
  EXPECT_EQ(readStartupConfig(settings, options(false, false, true, withDefault.path(), "", 5)),
            StartupConfigResult::FromFrontEnd);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(settings.parseState(), nullptr);
}

TEST(StartupConfigTest, ReadsTheDefaultFileOrTheGivenOne) {
  ProfileDir withDefault("defaults.xml");
  {
    SessionSettings settings;
    testing::internal::CaptureStderr();
    EXPECT_EQ(readStartupConfig(settings, options(true, false, true, withDefault.path(), "", 5)),
              StartupConfigResult::Read);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Mervolant> Using config file " + withDefault.path() + "/.mervolant10/config.xml (id: 5)\n");
    EXPECT_TRUE(settings.configured);
  }
  {
    SessionSettings settings;
    EXPECT_EQ(readStartupConfig(settings, options(false, true, false, withDefault.path(),
                                                  fixture("two_sessions.xml"), 2)),
              StartupConfigResult::Read);
    EXPECT_EQ(settings.timeType, 2);
  }
}

// The start-up step reads the options and flags of the process and, at load
// time, applies what it read.
TEST(StartupConfigTest, LoadStartupConfigAppliesTheFileAtLoadTime) {
  AgentOptions& o = gAgentOptions;
  const bool savedOffline = o.offline;
  const bool savedNowait = o.nowait;
  const std::string savedPath = o.configPath;
  const int savedId = o.wantedSessionId;
  const bool savedAttached = gAttached;
  o.offline = false;
  o.nowait = true;
  o.configPath = fixture("two_sessions.xml");
  o.wantedSessionId = 2;
  gAttached = false;
  gStartupConfigApplied = false;

  LiveProfilingSession session;
  session._settings = new SessionSettings();
  const int applied = appliedConfigurationCount();
  testing::internal::CaptureStderr();
  loadStartupConfig(&session);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(session._settings->configured);
  EXPECT_EQ(session._settings->timeType, 2);
  EXPECT_EQ(appliedConfigurationCount(), applied + 1);
  EXPECT_EQ(lastAppliedConfiguration(), session._settings);
  EXPECT_TRUE(gStartupConfigApplied);
  EXPECT_FALSE(gVmTelemetryRecording) << "off at start with nowait";

  o.offline = savedOffline;
  o.nowait = savedNowait;
  o.configPath = savedPath;
  o.wantedSessionId = savedId;
  gAttached = savedAttached;
  gStartupConfigApplied = false;
  gVmTelemetryRecording = true;
}

} // namespace
} // namespace mervolant
