#include "core/LockSet.h"

#include "platform/Process.h"
#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

LockSet gLockSet;

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace {

// The raw monitors synchronise inside the VM, where ThreadSanitizer does
// not look: under it, each entry and exit also tells it of the ordering.
void enterMonitor(jvmtiEnv* env, jrawMonitorID monitor) {
  env->RawMonitorEnter(monitor);
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(monitor);
#endif
}

void exitMonitor(jvmtiEnv* env, jrawMonitorID monitor) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(monitor);
#endif
  env->RawMonitorExit(monitor);
}

// The monitors of the mask bits, in entry order.
jrawMonitorID monitorOf(LockMask bit) {
  switch (bit) {
    case DEAD_THREADS_LOCK: return gLockSet.deadThreads;
    case THREAD_LOCK: return gLockSet.thread;
    case CLASS_LOCK: return gLockSet.classes;
    case HEAP_LOCK: return gLockSet.heap;
    case MONITOR_LOCK: return gLockSet.monitor;
    case MONITOR_TREE_LOCK: return gLockSet.monitorTree;
    default: return nullptr;
  }
}

void createOrDie(jvmtiEnv* env, const char* name, jrawMonitorID* into) {
  jvmtiError err = env->CreateRawMonitor(name, into);
  if (err != JVMTI_ERROR_NONE) {
    MessageUtil::printMessage("Could not initialize %s (code: %d). Aborting", "monitor", static_cast<int>(err));
    platform::exitProcessNow(1);
  }
}

#if MV_LOCK_ORDER_CHECK_ENABLED
// Per thread: how often each bit is held (raw monitors are re-entrant).
thread_local unsigned tHeldCount[6];
#endif

} // namespace

jvmtiError createStartupMonitor(jvmtiEnv* env) {
  gLockSet.created.store(false, std::memory_order_release);
  return env->CreateRawMonitor("_mervolant_startup", &gLockSet.startup);
}

void createLockSetMonitors(jvmtiEnv* env) {
  if (gLockSet.created.load(std::memory_order_acquire)) return;
  // A caller inside lock would later leave the real monitors instead of the
  // start-up monitor it entered.
  bool creatorHoldsNoLock = lockorder::heldByThisThread() == 0;
  MV_ASSERT(creatorHoldsNoLock);
  enterMonitor(env, gLockSet.startup);
  if (!gLockSet.created.load(std::memory_order_acquire)) {
    createOrDie(env, "_mervolant_heap", &gLockSet.heap);
    createOrDie(env, "_mervolant_class", &gLockSet.classes);
    createOrDie(env, "_mervolant_thread", &gLockSet.thread);
    createOrDie(env, "_mervolant_sleep", &gLockSet.sleep);
    createOrDie(env, "_mervolant_dead_threads", &gLockSet.deadThreads);
    createOrDie(env, "_mervolant_snapshot", &gLockSet.snapshot);
    createOrDie(env, "_mervolant_monitor", &gLockSet.monitor);
    createOrDie(env, "_mervolant_monitor_tree", &gLockSet.monitorTree);
    gLockSet.created.store(true, std::memory_order_release);
  }
  exitMonitor(env, gLockSet.startup);
}

namespace {

// The bits this thread holds through the start-up monitor (a mask of 0
// counts as one hold). The monitor is entered when the first hold begins and
// left when the last one ends, so a caller that releases some of its bits
// (HEAP_LOCK of mask 3, say) keeps the others.
thread_local int tStandInHolds = 0;

int holdsOf(LockMask mask) {
  int n = __builtin_popcount(mask & 63u);
  return n > 0 ? n : 1;
}

} // namespace

void enterLockSet(jvmtiEnv* env, LockMask mask) {
  lockorder::acquired(mask);
  if (tStandInHolds > 0) {
    tStandInHolds += holdsOf(mask);
    return;
  }
  if (!gLockSet.created.load(std::memory_order_acquire)) {
    enterMonitor(env, gLockSet.startup);
    if (!gLockSet.created.load(std::memory_order_acquire)) {
      tStandInHolds = holdsOf(mask);
      return;
    }
    // The set was created while this thread waited for the start-up monitor:
    // from now on every unlock leaves the real monitors, so take those.
    exitMonitor(env, gLockSet.startup);
  }
  for (LockMask bit : kLockEntryOrder) {
    if (mask & bit) enterMonitor(env, monitorOf(bit));
  }
}

void exitLockSet(jvmtiEnv* env, LockMask mask) {
  // The set cannot come into existence while a thread holds the start-up
  // monitor through lock (its creation takes that monitor), so this thread's
  // holds tell which monitor the matching lock entered.
  if (tStandInHolds > 0) {
    tStandInHolds -= holdsOf(mask);
    if (tStandInHolds <= 0) {
      tStandInHolds = 0;
      exitMonitor(env, gLockSet.startup);
    }
  } else {
    for (int i = 5; i >= 0; --i) {
      LockMask bit = kLockEntryOrder[i];
      if (mask & bit) exitMonitor(env, monitorOf(bit));
    }
  }
  lockorder::released(mask);
}

namespace lockorder {

bool mayAdd(LockMask held, LockMask add) {
  LockMask added = add & ~held;
  int maxHeld = -1;
  int minAdded = 6;
  for (int i = 0; i < 6; ++i) {
    LockMask bit = kLockEntryOrder[i];
    if (held & bit) maxHeld = i;
    if ((added & bit) && i < minAdded) minAdded = i;
  }
  return added == 0 || minAdded > maxHeld;
}

#if MV_LOCK_ORDER_CHECK_ENABLED
LockMask heldByThisThread() {
  LockMask held = 0;
  for (int i = 0; i < 6; ++i) {
    if (tHeldCount[i] != 0) held |= kLockEntryOrder[i];
  }
  return held;
}

void acquired(LockMask mask) {
  LockMask held = heldByThisThread();
  bool lockOrderKept = mayAdd(held, mask);
  MV_ASSERT(lockOrderKept);
  for (int i = 0; i < 6; ++i) {
    if (mask & kLockEntryOrder[i]) ++tHeldCount[i];
  }
}

void released(LockMask mask) {
  for (int i = 0; i < 6; ++i) {
    if (mask & kLockEntryOrder[i]) {
      bool releasingHeldLock = tHeldCount[i] != 0;
      MV_ASSERT(releasingHeldLock);
      --tHeldCount[i];
    }
  }
}
#else
LockMask heldByThisThread() { return 0; }
void acquired(LockMask) {}
void released(LockMask) {}
#endif

} // namespace lockorder

} // namespace mervolant
