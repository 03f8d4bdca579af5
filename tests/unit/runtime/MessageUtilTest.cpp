#include "runtime/MessageUtil.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EmbeddedJvm.h"
#include "support/ScopedEnvironmentVariable.h"

namespace mervolant {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The debug file is opened once per process, so every test that writes to
// it uses this one path, set before the first write.
const fs::path& debugPath() {
  static const fs::path* p = new fs::path(
      fs::path(MERVOLANT_TEST_BUILD_DIR) /
      ("mv-debug-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".out"));
  return *p;
}

// Restores level and filter after each test.
class MessageUtilTest : public ::testing::Test {
protected:
  void TearDown() override {
    restoreDefaults();
  }

public:
  static void restoreDefaults() {
    MessageUtil::setDebugLevel(0);
    MessageUtil::detail::gDebugFilter.store(0xFFFFFFFFu);
  }
};

TEST_F(MessageUtilTest, ConsoleMessageHasPrefixAndLineEnd) {
  ::testing::internal::CaptureStderr();
  MessageUtil::printMessage("Listening on port %d.", 8849);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Mervolant> Listening on port 8849.\n");
}

TEST_F(MessageUtilTest, ConcurrentLinesNeverInterleaveAndLongLinesStayWhole) {
  const std::string longText(3000, 'x');
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &longText] {
      for (int i = 0; i < 200; ++i) {
        MessageUtil::printMessage("thread %d line %d %s", t, i, i % 50 == 0 ? longText.c_str() : "");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(::testing::internal::GetCapturedStderr());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind("Mervolant> thread ", 0), 0u) << line.substr(0, 80);
    const bool isLong = line.size() > 1000;
    if (isLong) {
      EXPECT_EQ(line.substr(line.size() - longText.size()), longText);
    }
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST_F(MessageUtilTest, FilterWordsAreFoundAnywhereInTheText) {
  const struct {
    const char* text;
    std::uint32_t mask;
  } cases[] = {
      {"snapshot,probes", 0x108},
      {"probes+snapshot", 0x108},
      {"nothing here", 0},
      {"", 0},
      {"xxinstrumentationyy", 0x2},
      {"communication;instrumentation;probes;snapshot", 0x10E},
      {"Snapshot", 0},  // case-sensitive
  };
  for (const auto& c : cases) {
    MessageUtil::setDebugFilter(c.text);
    EXPECT_EQ(MessageUtil::getDebugFilter(), c.mask) << c.text;
  }
}

TEST_F(MessageUtilTest, EnabledByLevelAndSubsystem) {
  MessageUtil::setDebugLevel(3);
  MessageUtil::setDebugFilter("probes");
  const struct {
    std::uint32_t subsystem;
    int level;
    bool enabled;
  } cases[] = {
      {DEBUG_PROBES, 3, true},         {DEBUG_PROBES, 4, false},     {DEBUG_SNAPSHOT, 1, false},
      {DEBUG_ANY, 3, true},            {DEBUG_ANY, 10, false},       {DEBUG_PROBES | DEBUG_SNAPSHOT, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageUtil::isDebugEnabled(c.subsystem, c.level), c.enabled) << c.subsystem << "/" << c.level;
  }
  MessageUtil::setDebugFilter("none");
  EXPECT_TRUE(MessageUtil::isDebugEnabled(DEBUG_ANY, 1));
  EXPECT_FALSE(MessageUtil::isDebugEnabled(DEBUG_PROBES, 1));
}

TEST_F(MessageUtilTest, DebugFileOpensOnFirstNeedAndKeepsItsPath) {
  const fs::path path = debugPath();
  MessageUtil::setDebugFile(path.c_str());
  // Level 0: nothing is written and the file is not created.
  MessageUtil::debug(DEBUG_ANY, 1, "never %d\n", 1);
  if (!fs::exists(path)) {
    ::testing::internal::CaptureStderr();
    MessageUtil::setDebugLevel(2);
    MessageUtil::debug(DEBUG_ANY, 2, "first %s\n", "line");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Mervolant> writing debug output to " + path.string() + ".\n");
  } else {
    MessageUtil::setDebugLevel(2);  // opened by an earlier test of this process
    MessageUtil::debug(DEBUG_ANY, 2, "first %s\n", "line");
  }
  MessageUtil::setDebugFilter("snapshot");
  MessageUtil::debug(DEBUG_COMMUNICATION, 1, "filtered out\n");
  MessageUtil::debug(DEBUG_SNAPSHOT, 1, "snap %x\n", 255);
  MessageUtil::debugOut("raw %d%%\n", 5);
  // A new path after the first write changes nothing.
  const fs::path other = path.string() + ".other";
  MessageUtil::setDebugFile(other.c_str());
  MessageUtil::debug(DEBUG_ANY, 1, "still here\n");
  EXPECT_FALSE(fs::exists(other));
  std::string text = contentOf(path);
  EXPECT_NE(text.find("first line\nsnap ff\nraw 5%\nstill here\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered"), std::string::npos);
  EXPECT_EQ(text.find("never"), std::string::npos);
}

TEST_F(MessageUtilTest, DefaultPathIsInTheProfileDirectory) {
  test::ScopedEnvironmentVariable home("HOME", "/home/someone/");
  EXPECT_EQ(MessageUtil::defaultDebugFileName(), "/home/someone/mervolant.debug.out");
  home.set(nullptr);
  EXPECT_EQ(MessageUtil::defaultDebugFileName(), "mervolant.debug.out");
}

class MessageUtilJvmTest : public test::JvmTest {};

TEST_F(MessageUtilJvmTest, NativesWriteTextVerbatimAndAnswerTheSettings) {
  MessageUtil::setDebugFile(debugPath().c_str());
  ::testing::internal::CaptureStderr();
  jstring text = env()->NewStringUTF("100% done %s%n\n");
  Java_com_mervolant_agent_util_logging_MessageUtil_debugOut0(env(), nullptr, text);
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(contentOf(debugPath()).find("100% done %s%n\n"), std::string::npos);

  MessageUtil::setDebugLevel(20);
  MessageUtil::setDebugFilter("communication");
  EXPECT_EQ(Java_com_mervolant_agent_util_logging_MessageUtil_getDebugLevel0(env(), nullptr), 20);
  EXPECT_EQ(Java_com_mervolant_agent_util_logging_MessageUtil_getLoggedSubSystems0(env(), nullptr), 4);
  MessageUtilTest::restoreDefaults();
}

TEST(MessageUtilExcerpt, EscapesWhatCouldBreakALineAndCutsAtTheBound) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string shown;
  } cases[] = {
      {"plain <xml/>", 64, "plain <xml/>"},
      {std::string("a\nb\tc\rd\\e\x1b\x7f\xc3\xa9\0", 14), 64, "a\\nb\\tc\\rd\\\\e\\x1b\\x7f\\xc3\\xa9\\x00"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abcd ... (2 more bytes)"},
      {"", 4, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageUtil::printableExcerpt(c.text.data(), c.text.size(), c.max), c.shown) << c.shown;
  }
}

} // namespace
} // namespace mervolant
