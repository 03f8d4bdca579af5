#include "comm/CommunicationEnd.h"

#include <atomic>
#include <chrono>

#include <jvmti.h>

#include "core/LockSet.h"
#include "core/StartupState.h"

namespace mervolant {

namespace {

std::atomic<bool> gCommEnding{false};
std::atomic<bool> gCommThreadRunning{false};

// The sleep monitor of the lock set, when it exists.
jvmtiEnv* sleepMonitorOwner() {
  jvmtiEnv* ti = jvmti();
  return ti != nullptr && gLockSet.created.load(std::memory_order_acquire) ? ti : nullptr;
}

} // namespace

platform::WakeHandle communicationWakeHandle() {
  static const platform::WakeHandle handle = platform::createWakeHandle();
  return handle;
}

bool isCommunicationEnding() { return gCommEnding.load(); }

void markCommThreadStarted() { gCommThreadRunning.store(true); }

void markCommThreadEnded() {
  jvmtiEnv* ti = sleepMonitorOwner();
  if (ti == nullptr) {
    gCommThreadRunning.store(false);
    return;
  }
  ti->RawMonitorEnter(gLockSet.sleep);
  gCommThreadRunning.store(false);
  ti->RawMonitorNotifyAll(gLockSet.sleep);
  ti->RawMonitorExit(gLockSet.sleep);
}

void endCommunicationThread(int limitMs) {
  gCommEnding.store(true);
  platform::signalWake(communicationWakeHandle());
  jvmtiEnv* ti = sleepMonitorOwner();
  if (ti == nullptr) return;
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  ti->RawMonitorEnter(gLockSet.sleep);
  while (gCommThreadRunning.load()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    ti->RawMonitorWait(gLockSet.sleep, static_cast<jlong>(left));
  }
  ti->RawMonitorExit(gLockSet.sleep);
}

} // namespace mervolant
