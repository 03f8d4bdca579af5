/*
 * Keeps the monitor records in a hash table, merges the call paths of monitor events into one tree
 * and stores the finished events that reach their threshold. Lookups take no lock; inserts run
 * under MONITOR_LOCK and tree changes under MONITOR_TREE_LOCK. An event starts in fillEvent, which
 * publishes it as the thread's pending event, and ends in finishMonitorPeriod, which closes it,
 * adds its time to the monitor and offers it to keepMonitorEvent. Both write the pending event
 * under the thread record's sequence counter and so must run on that thread.
 */
#include "cpu/MonitorRegistry.h"

#include "core/ClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/LiveThreadManager.h"

namespace mervolant {

namespace {
// The ids of new monitor records; changed under MONITOR_LOCK.
std::uint32_t gMonitorIdCounter = 0;
} // namespace

// Made once and never freed: callbacks may still run while the VM ends.

MonitorRegistry::MonitorRegistry() : _buckets(new std::atomic<Entry*>[kBuckets]) {
  for (std::int32_t i = 0; i < kBuckets; ++i) _buckets[i].store(nullptr, std::memory_order_relaxed);
}

MonitorRegistry::~MonitorRegistry() {
  clear();
  delete[] _buckets;
}

std::uint32_t MonitorRegistry::bucketOf(std::uint64_t key) {
  return static_cast<std::uint32_t>(LongHashtable<void*>::hash(static_cast<std::int64_t>(key)) %
                                    static_cast<std::uint32_t>(kBuckets));
}

MonitorRecord* MonitorRegistry::find(std::uint64_t key) const {
  // The acquire loads pair with the release store in findOrInsertLocked, so an entry reached here
  // is seen with its key and other fields filled in.
  for (Entry* e = _buckets[bucketOf(key)].load(std::memory_order_acquire); e != nullptr;
       e = e->next.load(std::memory_order_acquire)) {
    if (e->record.key == key) return &e->record;
  }
  return nullptr;
}

MonitorRecord* MonitorRegistry::findOrInsertLocked(std::uint64_t key, ClassData* monitorClass, void* session) {
  // The search is repeated under the lock because another thread may have inserted the key since
  // the caller's own search. Without it one monitor could get two records and two ids.
  if (MonitorRecord* found = find(key)) return found;
  auto* e = new Entry();
  e->record.key = key;
  e->record.monitorId = ++gMonitorIdCounter;
  e->record.monitorClass = monitorClass;
  e->record.session = session;
  std::atomic<Entry*>& head = _buckets[bucketOf(key)];
  e->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // The entry goes in at the head of its chain and must be complete, its next link included,
  // before this store makes it visible to lookups that hold no lock.
  head.store(e, std::memory_order_release);
  _count.fetch_add(1, std::memory_order_relaxed);
  return &e->record;
}

void MonitorRegistry::clear() {
  for (std::int32_t i = 0; i < kBuckets; ++i) {
    // Deleting the entries ends the life of each MonitorRecord handed out, so no lookup may be
    // running and no pointer from find may be used afterwards.
    Entry* e = _buckets[i].exchange(nullptr, std::memory_order_acq_rel);
    while (e != nullptr) {
      Entry* next = e->next.load(std::memory_order_relaxed);
      delete e;
      e = next;
    }
  }
  _count.store(0, std::memory_order_relaxed);
}

// The root comes from treePool, so treePool has to be declared before tree in the class.
MonitorState::MonitorState() : tree(treePool.newNode()) {}

MonitorState::~MonitorState() { tree->deleteTree(); }

MonitorRecord* MonitorState::recordFor(std::uint64_t key, ClassData* monitorClass, JNIEnv* env) {
  if (MonitorRecord* found = registry.find(key)) return found;
  SessionLock lock(lockOwner, MONITOR_LOCK, env);
  // Passing `this` as the session is what lets finishMonitorPeriod get back from a record to the
  // state that keeps its events.
  return registry.findOrInsertLocked(key, monitorClass, this);
}

void MonitorState::keepMonitorEvent(const MonitorEvent& e) {
  if (e.thread == nullptr || e.thread->_threadInfo == nullptr) return;
  // An event exactly at the threshold is kept: with 1000, a duration of 999 is dropped and 1000
  // stays. The cast cannot turn negative because saturatedDuration ends at the largest signed
  // 32-bit value.
  if (static_cast<std::int32_t>(e.duration) < thresholdOf(e.kind)) return;
  SessionLock lock(lockOwner, MONITOR_LOCK, nullptr);
  keptEvents.push_back(e);
}

void MonitorState::clearKeptEvents(JNIEnv* env) {
  SessionLock lock(lockOwner, MONITOR_LOCK, env);
  keptEvents.clear();
}

CallStackTree* MonitorState::monitorTreeNode(const CallStackTree* threadNode, JNIEnv* env) {
  // The lock covers _path as well as the tree, since that buffer is shared by all callers.
  SessionLock lock(lockOwner, MONITOR_TREE_LOCK, env);
  if (threadNode == unrecordedNode()) {
    const ClassProfilingSession* classes = lockOwner != nullptr ? lockOwner->_classSession : nullptr;
    MethodDesc* unrecorded = classes != nullptr ? classes->mergedNodeMethod(kUnrecordedSlot) : nullptr;
    return tree->findOrAddChild(unrecorded, 0, &treePool);
  }
  // Threads outside recorded code share the root's child without method.
  if (threadNode == nullptr || threadNode->method == nullptr) return tree->findOrAddChild(nullptr, 0, &treePool);
  _path.clear();
  const CallStackTree* n = threadNode;
  // The walk collects the path from the innermost frame outwards and stops at the node without a
  // method. For a path A, B, C the buffer holds C, B, A, and the reverse loop below rebuilds A, B,
  // C under the monitor tree. Equal paths share nodes, while the same method at another line gets
  // its own.
  for (; n != nullptr && n->method != nullptr; n = n->parent) _path.push_back(n);
  // A node of the monitor tree itself.
  if (n == tree) return const_cast<CallStackTree*>(threadNode);
  CallStackTree* node = tree;
  for (auto it = _path.rbegin(); it != _path.rend(); ++it) {
    node = node->findOrAddChild((*it)->method, (*it)->line, &treePool);
  }
  return node;
}

void MonitorState::fillEvent(MonitorRecord* m, LiveThreadManager* record, std::int64_t now, LiveThreadManager* owner,
                             std::uint8_t kind, JNIEnv* env) {
  MonitorEvent e;
  // Tree lookups may wait for a lock, so the event is built in a local first and the counter is
  // odd only for the short copy. Other threads discard a copy taken while the counter moved.
  e.threadNode = monitorTreeNode(record->_currentNode, env);
  e.owner = owner;
  e.ownerNode = owner != nullptr ? monitorTreeNode(owner->_currentNode, env) : nullptr;
  e.start = now;
  e.duration = 0;
  e.monitorId = m->monitorId;
  e.monitorClass = m->monitorClass;
  e.thread = record;
  e.kind = kind;
  record->beginMonitorWrite();
  copyEventAtomically(record->_monitorEvent, e);
  __atomic_store_n(&record->_pendingEvent, &record->_monitorEvent, __ATOMIC_RELEASE);
  record->endMonitorWrite();
}

void resetStatisticsValues(TimingStatistics& s) {
  s.clearValues();
  std::int32_t site = s.callSiteId.get();
  // A positive id is negated, so 12 becomes -12. Zero and negative ids stay as they are, so a
  // second reset does not turn the sign back.
  if (site > 0) s.callSiteId = -site;
}

void MonitorState::resetStatistics() {
  // Only the values are reset. The records keep their addresses, keys and ids, so periods open at
  // this moment can still finish on them.
  registry.forEach([](MonitorRecord& m) { resetStatisticsValues(m.statistics); });
}

void finishMonitorPeriod(LiveThreadManager* record, std::int64_t now, bool blocked) {
  MonitorRecord* m = record->_monitorRecord;
  MonitorEvent* e = record->_pendingEvent;
  if (e == nullptr) return;
  std::int64_t elapsed = now - e->start;
  // A `now` earlier than the start counts as a period of zero.
  if (elapsed < 0) elapsed = 0;
  record->beginMonitorWrite();
  // Only the pointer is cleared. The event itself stays in the record, so `e` remains usable below
  // until this thread fills its next event.
  __atomic_store_n(&record->_pendingEvent, static_cast<MonitorEvent*>(nullptr), __ATOMIC_RELEASE);
  __atomic_store_n(&e->duration, saturatedDuration(elapsed), __ATOMIC_RELEASE);
  record->endMonitorWrite();
  if (m == nullptr || record->_threadInfo == nullptr) return;
  if (blocked) {
    m->statistics.blockedTime.addShared(elapsed);
    m->statistics.blockedCount.addShared(1);
  } else {
    m->statistics.waitingTime.addShared(elapsed);
    m->statistics.waitingCount.addShared(1);
  }
  auto* state = static_cast<MonitorState*>(m->session);
  // The statistics above count the period whatever its length; the threshold only decides whether
  // the event itself is kept. The duration was stored before this, so the kept copy is a closed
  // event.
  if (state != nullptr) state->keepMonitorEvent(*e);
}

} // namespace mervolant
