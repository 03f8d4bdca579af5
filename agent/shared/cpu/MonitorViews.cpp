#include "cpu/MonitorViews.h"

#include <algorithm>

#include <jvmti.h>

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/JavaBridge.h"
#include "core/LockMask.h"
#include "core/ProfilingSession.h"
#include "core/SamplerSession.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuSnapshotSection.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/MonitorEvents.h"
#include "cpu/MonitorRegistry.h"
#include "cpu/RawId.h"
#include "cpu/ThreadLifecycle.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/Clock.h"
#include "runtime/DataWriter.h"
#include "runtime/IntHashSet.h"
#include "runtime/LongHashtable.h"

namespace mervolant {

namespace {

constexpr std::int32_t kMaskMonitorTreeCopy = CST_SOURCE_ID | CST_LINE | CST_METHOD;

// Copies the nodes whose addresses are in the set; a copied node hangs
// under the copy of its nearest copied ancestor. Each copy's time field
// holds its source node's address.
class CopyMonitorVisitor : public CSTVisitor {
 public:
  CopyMonitorVisitor(CallStackTreePool* pool, const IntHashSet& ids, CallStackTree* root)
      : _pool(pool), _ids(ids), _current(root) {}

  bool visit(CallStackTree* node) override {
    bool copied = false;
    if (_first) {
      _first = false;
      _current->time = static_cast<std::int64_t>(rawId(node));
    } else if (_ids.contains(static_cast<std::int64_t>(rawId(node)))) {
      _current = _current->addChild(node->method, node->line, _pool);
      _current->time = static_cast<std::int64_t>(rawId(node));
      copied = true;
    }
    _levels.push_back(copied);
    return true;
  }

  bool leave(CallStackTree*) override {
    bool copied = _levels.back();
    _levels.pop_back();
    if (copied) _current = _current->parent;
    return false;
  }

 private:
  CallStackTreePool* _pool;
  const IntHashSet& _ids;
  CallStackTree* _current;
  bool _first = true;
  std::vector<bool> _levels;
};

template <class Events>
void writeEvents(DataWriter& writer, const Events& events, IntHashSet& ids) {
  for (const MonitorEvent& e : events) {
    writer.writeByte(1);
    e.write(writer, &ids);
  }
  writer.writeByte(0);
}

// The event of a thread found at a contended monitor right now.
MonitorEvent currentEvent(MonitorState& state, const MonitorRecord* m, LiveThreadManager* record,
                          LiveThreadManager* owner, std::uint8_t kind, std::int64_t now, JNIEnv* env) {
  MonitorEvent e;
  e.kind = kind;
  e.start = record->_lastMonitorChange;
  e.duration = saturatedDuration(now - e.start);
  e.monitorId = m->monitorId;
  e.monitorClass = m->monitorClass;
  e.thread = record;
  e.threadNode = state.monitorTreeNode(record->_currentNode, env);
  if (owner != nullptr) {
    e.owner = owner;
    e.ownerNode = state.monitorTreeNode(owner->_currentNode, env);
  }
  return e;
}

void addUsageEvents(MonitorState& state, jvmtiEnv* ti, JNIEnv* env, jobject monitor, const MonitorRecord* m,
                    std::int64_t now) {
  if (env->PushLocalFrame(32) != 0) return;
  jvmtiMonitorUsage usage;
  if (ti->GetObjectMonitorUsage(monitor, &usage) == JVMTI_ERROR_NONE) {
    // The answer holds one local reference per thread (and the owner): the
    // frame is sized from it before the next JNI call.
    ensureLocalCapacity(env, usage.waiter_count + usage.notify_waiter_count + 1);
    LiveThreadManager* owner = usage.owner != nullptr ? threadRecordOf(usage.owner) : nullptr;
    std::vector<LiveThreadManager*> done;
    for (jint i = 0; i < usage.notify_waiter_count; ++i) {
      LiveThreadManager* r = threadRecordOf(usage.notify_waiters[i]);
      if (r == nullptr) continue;
      done.push_back(r);
      state.currentEvents.push_back(currentEvent(state, m, r, nullptr, kMonitorWait, now, env));
    }
    for (jint i = 0; i < usage.waiter_count; ++i) {
      LiveThreadManager* r = threadRecordOf(usage.waiters[i]);
      if (r == nullptr || std::find(done.begin(), done.end(), r) != done.end()) continue;
      state.currentEvents.push_back(currentEvent(state, m, r, owner, kMonitorContended, now, env));
    }
    for (jint i = 0; i < usage.notify_waiter_count; ++i) env->DeleteLocalRef(usage.notify_waiters[i]);
    for (jint i = 0; i < usage.waiter_count; ++i) env->DeleteLocalRef(usage.waiters[i]);
    if (usage.owner != nullptr) env->DeleteLocalRef(usage.owner);
    if (usage.waiters != nullptr) ti->Deallocate(reinterpret_cast<unsigned char*>(usage.waiters));
    if (usage.notify_waiters != nullptr) ti->Deallocate(reinterpret_cast<unsigned char*>(usage.notify_waiters));
  }
  env->PopLocalFrame(nullptr);
}

void writeDescriptors(ProfilingSession* session, DataWriter& writer) {
  ClassProfilingSession* classes = session != nullptr ? session->_classSession : nullptr;
  if (classes != nullptr) {
    classes->writeNewDescriptors(&writer);
  } else {
    writer.writeByte(0);
    writer.writeByte(0);
  }
}

// Pending descriptors, current time, int 0 and the thread infos: the end of
// the replies of commands 35 and 36.
void writeMonitorReplyEnd(ProfilingSession* session, DataWriter& writer, JNIEnv* env) {
  writeDescriptors(session, writer);
  writer.writeLong(currentTimeMicros());
  writer.writeInt(0);
  // The body of the thread-info command: the infos, the bookmarks, the
  // descriptors.
  CpuProfilingSession* cpu = session != nullptr ? session->_cpuSession : nullptr;
  if (cpu != nullptr) {
    cpu->writeThreadInfos(&writer, env);
    return;
  }
  writer.writeByte(0);
  writer.writeInt(0);
  writeDescriptors(session, writer);
}

// The same end for a session read from a snapshot: the threads read, whose
// state histories stay for later requests, and the bookmarks read.
void writeSnapshotMonitorReplyEnd(ProfilingSession* session, const CpuSnapshotData& data, DataWriter& writer) {
  writeDescriptors(session, writer);
  writer.writeLong(currentTimeMicros());
  writer.writeInt(0);
  for (ThreadData* t : data.threads) {
    if (t->_excluded.load() || t->_threadInfo == nullptr) continue;
    writer.writeByte(1);
    t->_threadInfo->write(writer, false, data.sessionStartTime);
  }
  writer.writeByte(0);
  SamplerSession* sampler = session != nullptr ? session->_samplerSession.load(std::memory_order_acquire) : nullptr;
  if (sampler != nullptr) {
    sampler->writeBookmarks(&writer, false);
  } else {
    writer.writeInt(0);
  }
  writeDescriptors(session, writer);
}

// Whether an open period is shown in the history: its thread has a
// description and it lasted its kind's threshold.
bool pendingEventPasses(const MonitorEvent& e, std::int32_t blockedThreshold, std::int32_t waitingThreshold) {
  if (e.thread == nullptr || e.thread->_threadInfo == nullptr) return false;
  const std::int32_t threshold = e.kind == kMonitorWait ? waitingThreshold : blockedThreshold;
  return static_cast<std::int32_t>(e.duration) >= threshold;
}

void copyMonitorTree(CallStackTree* tree, ProfilingSession* lockOwner, DataWriter& writer, const IntHashSet& ids,
                     JNIEnv* env) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  {
    SessionLock lock(lockOwner, MONITOR_TREE_LOCK, env);
    CopyMonitorVisitor copy(&pool, ids, root);
    accept(tree, copy);
  }
  root->write(writer, kMaskMonitorTreeCopy, true);
  root->deleteTree();
}

// Command 37 for kinds 1, 2 and the monitor classes: `forEachRecord` walks
// the monitor records, `threads` are thread records.
template <class ForEachRecord, class Threads>
void writeNameList(DataWriter& writer, std::int32_t kind, ForEachRecord forEachRecord, const Threads& threads) {
  if (kind == 1) {
    forEachRecord([&writer](const MonitorRecord& m) { m.writeDescriptor(writer); });
  } else if (kind == 2) {
    for (const ThreadData* t : threads) {
      if (!t->_excluded.load()) t->writeNameAndStatistics(writer);
    }
  } else {
    LongHashtable<TimingStatistics*> groups(11, 0.75f);
    std::vector<ClassData*> order;
    forEachRecord([&](const MonitorRecord& m) {
      if (!m.hasCounts()) return;
      std::int64_t key = static_cast<std::int64_t>(rawId(m.monitorClass));
      TimingStatistics* sum = groups.get(key);
      if (sum == nullptr) {
        sum = new TimingStatistics();
        groups.put(key, sum);
        order.push_back(m.monitorClass);
      }
      const TimingStatistics& s = m.statistics;
      sum->blockedTime.add(s.blockedTime.get());
      sum->waitingTime.add(s.waitingTime.get());
      sum->netIoTime.add(s.netIoTime.get());
      sum->blockedCount.add(s.blockedCount.get());
      sum->waitingCount.add(s.waitingCount.get());
      sum->netIoCount.add(s.netIoCount.get());
    });
    for (ClassData* c : order) {
      TimingStatistics* sum = groups.get(static_cast<std::int64_t>(rawId(c)));
      writer.writeByte(1);
      writer.writeString(c != nullptr ? c->_name : "");
      sum->write(writer);
    }
    groups.clearAndDeleteValues();
  }
  writer.writeByte(0);
}

void writeClassDescriptors(ProfilingSession* session, DataWriter& writer) {
  ClassProfilingSession* classes = session != nullptr ? session->_classSession : nullptr;
  if (classes != nullptr) {
    classes->writeClasses(&writer, true);
  } else {
    writer.writeByte(0);
  }
}

} // namespace

void collectInProgressMonitors(MonitorState& state, const std::vector<LiveThreadManager*>& threads,
                               std::int64_t now) {
  state.pendingEvents.clear();
  for (LiveThreadManager* t : threads) {
    MonitorEvent copy;
    if (t->_excluded.load() || !t->copyPendingEvent(copy)) continue;
    copy.duration = saturatedDuration(now - copy.start);
    state.pendingEvents.push_back(copy);
  }
}

void collectCurrentMonitors(MonitorState& state, const std::vector<LiveThreadManager*>& threads, std::int64_t now,
                            JNIEnv* env) {
  state.currentEvents.clear();
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr || gJRockitVm.load()) return;
  std::vector<const MonitorRecord*> seen;
  for (LiveThreadManager* t : threads) {
    if (t->_excluded.load() || t->_threadRef == nullptr || t->_stateCode.load() == THREAD_ENDED) continue;
    jobject thread = env->NewLocalRef(t->_threadRef);
    if (thread == nullptr) continue;
    jobject monitor = nullptr;
    if (ti->GetCurrentContendedMonitor(thread, &monitor) == JVMTI_ERROR_NONE && monitor != nullptr) {
      const MonitorRecord* m = monitorRecordOfObject(env, monitor);
      if (m != nullptr && std::find(seen.begin(), seen.end(), m) == seen.end()) {
        seen.push_back(m);
        addUsageEvents(state, ti, env, monitor, m, now);
      }
      env->DeleteLocalRef(monitor);
    }
    env->DeleteLocalRef(thread);
  }
  // Threads in Object.wait() that the VM does not report as contending (newer
  // VMs answer no monitor for them) are listed from their open waiting period.
  for (LiveThreadManager* t : threads) {
    if (t->_excluded.load() || t->_waitingStart == 0 || t->_monitorRecord == nullptr) continue;
    bool listed = std::any_of(state.currentEvents.begin(), state.currentEvents.end(),
                              [t](const MonitorEvent& e) { return e.thread == t; });
    if (!listed) {
      state.currentEvents.push_back(currentEvent(state, t->_monitorRecord, t, nullptr, kMonitorWait, now, env));
    }
  }
}

void writeMonitorHistoryEvents(MonitorState& state, DataWriter& writer, IntHashSet& ids, std::int64_t now,
                               JNIEnv* env, const std::vector<LiveThreadManager*>* threads) {
  {
    SessionLock kept(state.lockOwner, MONITOR_LOCK, env);
    writeEvents(writer, state.keptEvents, ids);
    state.keptEvents.clear();
  }
  SessionLock threadLock(state.lockOwner, THREAD_LOCK, env);
  collectInProgressMonitors(state, threads != nullptr ? *threads : threadRecordList(), now);
  const std::int32_t blocked = state.blockedThreshold.load();
  const std::int32_t waiting = state.waitingThreshold.load();
  for (const MonitorEvent& e : state.pendingEvents) {
    if (!pendingEventPasses(e, blocked, waiting)) continue;
    writer.writeByte(1);
    e.write(writer, &ids);
  }
  writer.writeByte(0);
  writer.writeInt(blocked);
  writer.writeInt(waiting);
}

void writeCurrentMonitorEvents(MonitorState& state, DataWriter& writer, IntHashSet& ids) {
  writeEvents(writer, state.currentEvents, ids);
}

void writeMonitorTreeCopy(MonitorState& state, DataWriter& writer, const IntHashSet& ids, JNIEnv* env) {
  copyMonitorTree(state.tree, state.lockOwner, writer, ids, env);
}

void writeMonitorNameList(MonitorState& state, DataWriter& writer, std::int32_t kind,
                          const std::vector<LiveThreadManager*>& threads) {
  writeNameList(
      writer, kind, [&state](auto f) { state.registry.forEach(f); }, threads);
}

namespace {

MonitorState* monitorsOf(ProfilingSession* session) {
  CpuProfilingSession* cpu = session != nullptr ? session->_cpuSession : nullptr;
  return cpu != nullptr ? &cpu->_monitors : nullptr;
}

} // namespace

void writeMonitorHistory(ProfilingSession* session, DataWriter& writer, JNIEnv* env) {
  MonitorState* state = monitorsOf(session);
  if (state == nullptr) return;
  IntHashSet ids(0.75f);
  // What is written under the locks goes to memory first: a slow front end
  // must not hold up monitor events and thread start and end.
  writeThroughMemory(&writer, env, [&](DataWriter& out) {
    writeMonitorHistoryEvents(*state, out, ids, currentTimeMicros(), env, nullptr);
  });
  writeMonitorTreeCopy(*state, writer, ids, env);
  writeMonitorReplyEnd(session, writer, env);
}

void writeCurrentMonitors(ProfilingSession* session, DataWriter& writer, JNIEnv* env) {
  MonitorState* state = monitorsOf(session);
  if (state == nullptr) return;
  IntHashSet ids(0.75f);
  // The current events are written under THREAD_LOCK, which a snapshot save
  // holds while it collects them anew, and into memory.
  writeThroughMemory(&writer, env, [&](DataWriter& out) {
    SessionLock threads(session, THREAD_LOCK, env);
    collectCurrentMonitors(*state, threadRecordList(), currentTimeMicros(), env);
    writeCurrentMonitorEvents(*state, out, ids);
  });
  writeMonitorTreeCopy(*state, writer, ids, env);
  writeMonitorReplyEnd(session, writer, env);
}

void writeMonitorNames(ProfilingSession* session, DataWriter& writer, std::int32_t kind, JNIEnv* env) {
  MonitorState* state = monitorsOf(session);
  if (state == nullptr) return;
  writeThroughMemory(&writer, env, [&](DataWriter& out) {
    SessionLock threads(session, THREAD_LOCK, env);
    writeMonitorNameList(*state, out, kind, threadRecordList());
  });
  writeClassDescriptors(session, writer);
}

void writeSnapshotMonitorHistory(ProfilingSession* session, CpuSnapshotData& data, DataWriter& writer) {
  IntHashSet ids(0.75f);
  writeEvents(writer, data.keptMonitorEvents, ids);
  data.keptMonitorEvents.clear();
  for (const MonitorEvent& e : data.pendingMonitorEvents) {
    if (!pendingEventPasses(e, data.blockedThreshold, data.waitingThreshold)) continue;
    writer.writeByte(1);
    e.write(writer, &ids);
  }
  writer.writeByte(0);
  writer.writeInt(data.blockedThreshold);
  writer.writeInt(data.waitingThreshold);
  copyMonitorTree(data.monitorTree, nullptr, writer, ids, nullptr);
  writeSnapshotMonitorReplyEnd(session, data, writer);
}

void writeSnapshotCurrentMonitors(ProfilingSession* session, CpuSnapshotData& data, DataWriter& writer) {
  IntHashSet ids(0.75f);
  writeEvents(writer, data.currentMonitorEvents, ids);
  copyMonitorTree(data.monitorTree, nullptr, writer, ids, nullptr);
  writeSnapshotMonitorReplyEnd(session, data, writer);
}

void writeSnapshotMonitorNames(ProfilingSession* session, const CpuSnapshotData& data, DataWriter& writer,
                               std::int32_t kind) {
  writeNameList(
      writer, kind,
      [&data](auto f) {
        for (const MonitorRecord* m : data.monitorRecords) f(*m);
      },
      data.threads);
  writeClassDescriptors(session, writer);
}

} // namespace mervolant
