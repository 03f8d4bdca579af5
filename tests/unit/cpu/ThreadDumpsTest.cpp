#include "cpu/ThreadDumps.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "cpu/CallStackTree.h"
#include "cpu/ThreadData.h"

namespace mervolant {
namespace {

TEST(ThreadDumps, StateFromTheJvmtiState) {
  EXPECT_EQ(threadDumpState(JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE), THREAD_RUNNABLE);
  EXPECT_EQ(threadDumpState(JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER), THREAD_BLOCKED);
  EXPECT_EQ(threadDumpState(JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING |
                            JVMTI_THREAD_STATE_IN_OBJECT_WAIT),
            THREAD_WAITING);
  EXPECT_EQ(threadDumpState(JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_SLEEPING),
            THREAD_WAITING);
}

// Frames come outermost first; frames without a record are dropped, and a
// net-I/O method anywhere in the stack makes the dump's state net I/O.
TEST(ThreadDumps, EntryFramesOutermostFirstAndNetIoState) {
  ClassData app("app.Dumped", 0);
  MethodDesc outer;
  MethodDesc inner;
  MethodDesc socketRead;
  outer.init(&app, "main", 4, "()V", 3, nullptr, nullptr);
  inner.init(&app, "work", 4, "()V", 3, nullptr, nullptr);
  socketRead.init(&app, "read", 4, "()I", 3, nullptr, nullptr);
  socketRead._kind = METHOD_KIND_NET_IO;
  static std::uintptr_t next = 0x6d000000;
  auto id = [] { return reinterpret_cast<jmethodID>(next += 16); };
  const jmethodID outerId = id(), innerId = id(), readId = id(), unknownId = id();
  registerMethodId(outerId, &outer);
  registerMethodId(innerId, &inner);
  registerMethodId(readId, &socketRead);

  ThreadData record;
  const jvmtiFrameInfo plain[] = {{unknownId, 0}, {innerId, 3}, {outerId, 1}};  // innermost first
  addThreadDumpEntry(&record, THREAD_WAITING, plain, 3, 42, nullptr);
  const jvmtiFrameInfo reading[] = {{readId, 0}, {outerId, 1}};
  addThreadDumpEntry(&record, THREAD_RUNNABLE, reading, 2, 43, nullptr);

  ASSERT_EQ(record._threadDumps.size(), 2u);
  const ThreadDumpEntry& first = record._threadDumps[0];
  EXPECT_EQ(first.time, 42);
  EXPECT_EQ(first.state, THREAD_WAITING);
  ASSERT_EQ(first.frames->size(), 2u);
  EXPECT_EQ((*first.frames)[0].method, &outer);
  EXPECT_EQ((*first.frames)[1].method, &inner);
  EXPECT_EQ(record._threadDumps[1].state, THREAD_NET_IO);
}

} // namespace
} // namespace mervolant
