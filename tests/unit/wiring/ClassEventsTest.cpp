#include "wiring/ClassEvents.h"

#include <gtest/gtest.h>

namespace mervolant {
namespace {

void JNICALL vmSleep(JNIEnv*, jclass, jlong) {}
void JNICALL vmPark(JNIEnv*, jobject, jboolean, jlong) {}

TEST(ClassEvents, SleepAndParkNativesAreBoundToTheWrappers) {
  auto* sleepId = reinterpret_cast<jmethodID>(0x6b000010);
  auto* parkId = reinterpret_cast<jmethodID>(0x6b000020);
  auto* otherId = reinterpret_cast<jmethodID>(0x6b000030);
  gSleepMethodId.store(sleepId);
  gParkMethodId.store(parkId);
  void* bound = nullptr;
  onNativeMethodBind(nullptr, nullptr, nullptr, sleepId, reinterpret_cast<void*>(&vmSleep), &bound);
  EXPECT_EQ(bound, reinterpret_cast<void*>(&sleepNativeWrapper));
  onNativeMethodBind(nullptr, nullptr, nullptr, parkId, reinterpret_cast<void*>(&vmPark), &bound);
  EXPECT_EQ(bound, reinterpret_cast<void*>(&parkNativeWrapper));
  void* untouched = reinterpret_cast<void*>(&vmSleep);
  onNativeMethodBind(nullptr, nullptr, nullptr, otherId, reinterpret_cast<void*>(&vmSleep), &untouched);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(&vmSleep));
  gSleepMethodId.store(nullptr);
  gParkMethodId.store(nullptr);
}

TEST(ClassEvents, UntransformedClassKeepsItsBytes) {
  const unsigned char bytes[] = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 61};
  unsigned char marker = 0;
  unsigned char* newBytes = &marker;
  jint newLength = 99;
  onClassFileLoadHook(nullptr, nullptr, nullptr, nullptr, "Some", nullptr, static_cast<jint>(sizeof bytes), bytes,
                      &newLength, &newBytes);
  EXPECT_EQ(newBytes, nullptr);
  EXPECT_EQ(newLength, 0);
}

} // namespace
} // namespace mervolant
