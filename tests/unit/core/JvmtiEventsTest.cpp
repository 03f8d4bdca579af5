#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeJvmti.h"
#include "core/JvmtiEvents.h"
#include "core/StartupState.h"

namespace mervolant {
namespace {

// On attach the VM runs while the events are switched on: the callbacks must
// be in place before the first event is enabled, or events in between are lost.
TEST(JvmtiEvents, CallbacksAreInstalledBeforeAnyEventIsEnabled) {
  test::FakeJvmti fake;
  gJvmtiEnv.store(fake.env());
  gJvmti11 = true;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(enableCapabilitiesAndEvents(true));
  std::string console = ::testing::internal::GetCapturedStderr();
  gJvmtiEnv.store(nullptr);

  std::vector<std::string> log = fake.log();
  auto callbacks = std::find(log.begin(), log.end(), "callbacks");
  ASSERT_NE(callbacks, log.end());
  auto firstEvent = std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("event ", 0) == 0; });
  ASSERT_NE(firstEvent, log.end());
  EXPECT_LT(callbacks - log.begin(), firstEvent - log.begin());
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("event ", 0) == 0; }), 13);
  EXPECT_NE(std::find(log.begin(), log.end(), "prefix __vyk_nmp_"), log.end());
  EXPECT_EQ(console,
            "Mervolant> Enabling native methods instrumentation.\n"
            "Mervolant> Can retransform classes.\n"
            "Mervolant> Can retransform any class.\n");
}

} // namespace
} // namespace mervolant
