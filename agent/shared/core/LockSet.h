#pragma once

// The raw monitors of the agent. "_mervolant_startup" is created first at
// start-up and stands in for the whole lock set until the eight later monitors
// exist (from VMInit, or at once on attach).

#include <atomic>

#include <jni.h>
#include <jvmti.h>

#include "core/LockMask.h"

namespace mervolant {

struct LockSet {
  jrawMonitorID startup = nullptr;
  jrawMonitorID heap = nullptr;
  jrawMonitorID classes = nullptr;
  jrawMonitorID thread = nullptr;
  jrawMonitorID sleep = nullptr;
  jrawMonitorID deadThreads = nullptr;
  jrawMonitorID snapshot = nullptr;
  jrawMonitorID monitor = nullptr;
  jrawMonitorID monitorTree = nullptr;
  // True once all eight later monitors exist; from then on lock and unlock
  // use them instead of the start-up monitor.
  std::atomic<bool> created{false};
};

extern LockSet gLockSet;

// Creates "_mervolant_startup" and marks the others as not yet created.
// Answers the JVMTI error.
jvmtiError createStartupMonitor(jvmtiEnv* env);

// Creates the eight later monitors while holding the start-up monitor, in the
// order heap, class, thread, sleep, dead threads, snapshot, monitor, monitor
// tree. Failure prints "Could not initialize monitor (code: %d). Aborting" and
// ends the process with exit code 1. Does nothing when they exist.
void createLockSetMonitors(jvmtiEnv* env);

// Enters / leaves the monitors that `mask` selects (or the start-up monitor
// before the set exists). The start-up monitor is left by exactly the thread
// and the call pair that entered it: a thread that was waiting for it while
// the set was created finds the set after entering and moves to it.
void enterLockSet(jvmtiEnv* env, LockMask mask);
void exitLockSet(jvmtiEnv* env, LockMask mask);

// The lock-order check: each thread records the bits it holds; bits added by
// a further lock must come later in the entry order than every bit held.
// Active when NDEBUG is off or MERVOLANT_LOCK_ORDER_CHECK is defined.
#if !defined(NDEBUG) || defined(MERVOLANT_LOCK_ORDER_CHECK)
#define MV_LOCK_ORDER_CHECK_ENABLED 1
#else
#define MV_LOCK_ORDER_CHECK_ENABLED 0
#endif

namespace lockorder {
// Records the acquisition of `mask` by the calling thread; a bit added out of
// order is a fatal assertion.
void acquired(LockMask mask);
void released(LockMask mask);
// The bits the calling thread holds (0 when the check is off).
LockMask heldByThisThread();
// Whether `add` may be taken by a thread that holds `held`.
bool mayAdd(LockMask held, LockMask add);
} // namespace lockorder

} // namespace mervolant
