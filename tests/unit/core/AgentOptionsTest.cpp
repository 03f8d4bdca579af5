#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/AgentOptions.h"
#include "core/LiveProfilingSession.h"
#include "runtime/MessageUtil.h"

namespace mervolant {
namespace {

struct Parsed {
  AgentOptions options;
  SessionOptionNumbers numbers{8849, 10000, 1000};
  std::string console;
};

void parse(Parsed& p, const char* text) {
  ::testing::internal::CaptureStderr();
  parseOptionsInto(p.options, p.numbers, text);
  p.console = ::testing::internal::GetCapturedStderr();
}

TEST(AgentOptions, NullAndEmptyKeepDefaultsAndTurnThreadProfilingOn) {
  for (const char* text : {static_cast<const char*>(nullptr), "", ",,,"}) {
    Parsed p;
    parse(p, text);
    EXPECT_EQ(p.numbers.port, 8849);
    EXPECT_EQ(p.numbers.stackSize, 10000);
    EXPECT_EQ(p.numbers.samplingStackSize, 1000);
    EXPECT_TRUE(p.options.threadProfiling.load());
    EXPECT_TRUE(p.options.recordThreadNameChanges);
    EXPECT_TRUE(p.options.monitorClassInfo);
    EXPECT_TRUE(p.options.monitorOwnerInfo);
    EXPECT_EQ(p.options.wantedSessionId, -1);
    EXPECT_EQ(p.console, "");
  }
}

TEST(AgentOptions, NumbersOnlyWhenPositiveAndFittingAndPortsOnlyInTheirRange) {
  struct Case {
    const char* text;
    int port, stack, samplingStack;
    const char* console;
  } cases[] = {
      {"port=0", 8849, 10000, 1000, "Mervolant> Invalid port 0, ignored.\n"},
      {"port=-2", 8849, 10000, 1000, "Mervolant> Invalid port -2, ignored.\n"},
      {"port=9000", 9000, 10000, 1000, ""},
      {"port= +31x", 31, 10000, 1000, ""},
      {"port=1", 1, 10000, 1000, ""},
      {"port=65535", 65535, 10000, 1000, ""},
      // Beyond 65535 a port would wrap to another one.
      {"port=65536", 8849, 10000, 1000, "Mervolant> Invalid port 65536, ignored.\n"},
      {"port=85586", 8849, 10000, 1000, "Mervolant> Invalid port 85586, ignored.\n"},
      {"port=99999999999", 8849, 10000, 1000, "Mervolant> Invalid port 99999999999, ignored.\n"},
      {"port=x", 8849, 10000, 1000, "Mervolant> Invalid port x, ignored.\n"},
      {"samplingstack=200", 8849, 10000, 200, "Mervolant> Setting sampling stack size to 200.\n"},
      {"stack=500", 8849, 500, 1000, "Mervolant> Setting stack size to 500.\n"},
      {"stack=99999999999", 8849, 10000, 1000, ""},
      {"stack=2147483648", 8849, 10000, 1000, ""},
      {"stack=2147483647", 8849, 2147483647, 1000, "Mervolant> Setting stack size to 2147483647.\n"},
      {"samplingstack=-99999999999", 8849, 10000, 1000, ""},
  };
  for (const Case& c : cases) {
    Parsed p;
    parse(p, c.text);
    EXPECT_EQ(p.numbers.port, c.port) << c.text;
    EXPECT_EQ(p.numbers.stackSize, c.stack) << c.text;
    EXPECT_EQ(p.numbers.samplingStackSize, c.samplingStack) << c.text;
    EXPECT_EQ(p.console, c.console) << c.text;
  }
}

TEST(AgentOptions, ThreadProfilingFollowsNowaitAndDisable) {
  struct Case {
    const char* text;
    bool threadProfiling;
  } cases[] = {{"nowait", false}, {"disable-thread-profiling", false}, {"offline", true}, {"port=1", true}};
  for (const Case& c : cases) {
    Parsed p;
    parse(p, c.text);
    EXPECT_EQ(p.options.threadProfiling.load(), c.threadProfiling) << c.text;
  }
}

TEST(AgentOptions, WordsSetTheirFlagsAndPrintTheirLines) {
  Parsed p;
  parse(p, "nowait,offline,record-thread-name-changes,disable-thread-name-changes,disable-monitor-owner-info,"
           "keep-temp-snapshots,disableVmAllocEvents,jniInterception,disable-array-alloc");
  EXPECT_TRUE(p.options.nowait.load());
  EXPECT_TRUE(p.options.offline);
  EXPECT_FALSE(p.options.recordThreadNameChanges);  // later tokens win
  EXPECT_FALSE(p.options.monitorOwnerInfo);
  EXPECT_TRUE(p.options.monitorClassInfo);
  EXPECT_TRUE(p.options.keepTempSnapshots);
  EXPECT_TRUE(p.options.disableVmAllocEvents);
  EXPECT_TRUE(p.options.jniInterception);
  EXPECT_TRUE(p.options.disableArrayAlloc);
  EXPECT_EQ(p.console,
            "Mervolant> Don't wait for frontend to connect.\n"
            "Mervolant> Offline profiling mode.\n"
            "Mervolant> Recording thread name changes.\n"
            "Mervolant> Disabling thread name changes.\n"
            "Mervolant> Disable monitor owner info.\n"
            "Mervolant> Keeping temp snapshots.\n"
            "Mervolant> Disabling VM alloc events.\n"
            "Mervolant> Disabling array allocation.\n");
}

TEST(AgentOptions, UnknownTokensAreReportedNotTrimmed) {
  Parsed p;
  parse(p, " nowait,nowait=1,Offline,stack");
  EXPECT_FALSE(p.options.nowait.load());
  EXPECT_FALSE(p.options.offline);
  EXPECT_EQ(p.console,
            "Mervolant> Unknown parameter  nowait, ignored.\n"
            "Mervolant> Unknown parameter nowait=1, ignored.\n"
            "Mervolant> Unknown parameter Offline, ignored.\n"
            "Mervolant> Unknown parameter stack, ignored.\n");
}

TEST(AgentOptions, TextOptionsKeepTheLastValue) {
  Parsed p;
  parse(p, "loc=/a,address=127.0.0.1,id=7,config=/tmp/c.xml,loc=/b,address=::1,id=12");
  EXPECT_TRUE(p.options.hasLoc);
  EXPECT_EQ(p.options.loc, "/b");
  EXPECT_EQ(p.options.address, "::1");
  EXPECT_EQ(p.options.wantedSessionId, 12);
  EXPECT_EQ(p.options.configPath, "/tmp/c.xml");
  EXPECT_EQ(p.console, "");
  Parsed q;
  parse(q, "loc=");
  EXPECT_TRUE(q.options.hasLoc);
  EXPECT_EQ(q.options.loc, "");
}

TEST(AgentOptions, SessionIdThatDoesNotFitIsIgnored) {
  struct Case {
    const char* text;
    int id;
  } cases[] = {{"id=3", 3}, {"id=x", 0}, {"id=99999999999", -1}, {"id=4,id=-99999999999", 4}};
  for (const Case& c : cases) {
    Parsed p;
    parse(p, c.text);
    EXPECT_EQ(p.options.wantedSessionId, c.id) << c.text;
  }
}

TEST(AgentOptions, SystemPropertiesSplitAtTheFirstEqualsSign) {
  Parsed p;
  parse(p, "sysprop=a=b=c,sysprop==x,sysprop=a=,sysprop=a,sysprop=k=1,sysprop=k=2");
  ASSERT_EQ(p.options.systemProperties.size(), 3u);
  EXPECT_EQ(p.options.systemProperties[0].name, "a");
  EXPECT_EQ(p.options.systemProperties[0].value, "b=c");
  EXPECT_EQ(p.options.systemProperties[1].value, "1");
  EXPECT_EQ(p.options.systemProperties[2].value, "2");
  EXPECT_EQ(p.console, "");  // dropped ones are silent
}

TEST(AgentOptions, DebugOptionsReachTheLogSettings) {
  Parsed p;
  parse(p, "debug=3x,debugFilter=snapshot+probes");
  EXPECT_EQ(MessageUtil::getDebugLevel(), 3);
  EXPECT_EQ(MessageUtil::getDebugFilter(), 0x108u);
  EXPECT_EQ(p.console,
            "Mervolant> Setting debug level to 3x.\n"
            "Mervolant> Setting debug filter to snapshot+probes.\n");
  MessageUtil::setDebugLevel(0);
  MessageUtil::setDebugFilter("instrumentation communication probes snapshot");
}

TEST(AgentOptions, TheCallersTextIsNotChanged) {
  char text[] = "nowait,port=1";
  ::testing::internal::CaptureStderr();
  LiveProfilingSession session;
  AgentOptions& before = gAgentOptions;
  parseOptions(&session, text);
  ::testing::internal::GetCapturedStderr();
  EXPECT_STREQ(text, "nowait,port=1");
  EXPECT_EQ(session._port, 1);
  EXPECT_EQ(&before, &gAgentOptions);
}

} // namespace
} // namespace mervolant
