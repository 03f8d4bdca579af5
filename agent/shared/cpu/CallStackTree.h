#pragma once
#include <atomic>
#include <cstdint>

#include <jni.h>

#include "cpu/Annotations.h"
#include "cpu/RelaxedValue.h"
#include "cpu/TimingStatistics.h"

namespace mervolant {

class CallStackTreePool;
class DataReader;
class ViewPayloadSource;
class DataWriter;
class MethodDesc;
class ProfilingSession;
class ViewFilterProvider;

// Which time a merge, count or view uses; requests and snapshot headers carry
// it as an int.
enum ThreadStateMode : std::int32_t {
  MODE_RUNNABLE = 1,
  MODE_WAITING = 2,
  MODE_BLOCKED = 3,
  MODE_ALL_STATES = 4,
  MODE_NET_IO = 5,
};

// The state byte of a thread record.
enum ThreadStateCode : std::uint8_t {
  THREAD_ENDED = 1,
  THREAD_RUNNABLE = '?',
  THREAD_BLOCKED = '@',
  THREAD_WAITING = 'A',
  THREAD_NET_IO = 'B',
};

// Lines 65031 to 65532 are reserved for the runs of exceptional methods.
struct SpecialLine {
  static constexpr std::uint16_t kOpenFrame = 65532;    // the open frame of such a method
  static constexpr std::uint16_t kOtherRuns = 65531;    // sums the runs that hold no slot
  static constexpr std::uint16_t kFirstSlot = 65530;    // slot i has line 65530 - i
  static constexpr std::uint16_t kLowest = 65031;
  static constexpr int kMaxSlots = 500;

  static bool isSpecial(std::uint32_t line) { return ((line + 505) & 0xFFFF) <= 501; }
  // A kept slot line, 65031..65530.
  static bool isSlot(std::uint32_t line) { return line >= kLowest && line <= kFirstSlot; }
};

// Per-node fields of the tree stream.
enum CstField : std::int32_t {
  CST_ID = 1,
  CST_METHOD = 2,
  CST_TIME = 4,
  CST_COUNT = 8,
  CST_TIMING = 16,
  CST_LINE = 32,
  CST_LEGACY_MARK = 64,    // reading only, versions 9 to 18
  CST_MAPPED_METHOD = 128, // reading only: map the method id at once
  CST_SOURCE_ID = 256,     // writing only: the time field goes in the id slot
};

// The masks in use.
constexpr std::int32_t kMaskThreadCpuTree = 126;
constexpr std::int32_t kMaskProbeEventTree = 114;

// One node of a call tree: one per distinct (method, calling line) on a path
// from the root.
//
// Publication rule. A thread's tree is changed by that thread without a lock
// while other threads (views, snapshots, folding of ended threads) read it
// under THREAD_LOCK or DEAD_THREADS_LOCK. So:
//  - a new child is fully initialised (method, line, parent, values, next
//    sibling) before it is linked into its parent's child list with a release
//    store of firstChild; readers load firstChild with acquire;
//  - child lists only grow at the front while a tree is live; nodes are
//    unlinked, recycled or freed only by a holder of the owner's lock;
//  - a timing record is created zeroed and published with a release store;
//  - times and counts are relaxed values.
// A reader therefore sees a consistent prefix of the tree, never a torn node.
//
// Every node is a separate heap object (pools hold them one by one), so any
// node may be freed with deleteTree. The parent link is always the node whose
// child list holds the node; the walks below rely on it. The nodes of a live
// thread's tree go back only to that thread's own pool, which clears their
// parent link: a remembered child whose parent link still names the parent
// (and whose method and line match) is that parent's child.
class CallStackTree {
 public:
  MethodDesc* method = nullptr;  // null: a placeholder (a root, or collapsed filtered children)
  CallStackTree* parent = nullptr;
  std::atomic<CallStackTree*> firstChild{nullptr};
  std::atomic<CallStackTree*> nextSibling{nullptr};  // also the free-list link
  std::atomic<TimingStatistics*> timing{nullptr};    // owned
  RelaxedValue<std::int64_t> time;                   // total including children
  RelaxedValue<std::uint32_t> count;
  std::uint16_t line = 0;

  CallStackTree() = default;
  CallStackTree(const CallStackTree&) = delete;
  CallStackTree& operator=(const CallStackTree&) = delete;

  CallStackTree* getFirstChild() const { return firstChild.load(std::memory_order_acquire); }
  CallStackTree* getNextSibling() const { return nextSibling.load(std::memory_order_acquire); }
  TimingStatistics* getTiming() const { return timing.load(std::memory_order_acquire); }
  // The timing record, created zeroed when absent.
  TimingStatistics* timingRecord();

  // Clears every field; frees nothing.
  void clearFields();

  // A new child from the pool with the method and line, pushed at the front of
  // the child list; never searches.
  CallStackTree* addChild(MethodDesc* childMethod, std::uint16_t childLine, CallStackTreePool* pool);
  // The first child with this method and line, or null.
  CallStackTree* findChild(const MethodDesc* childMethod, std::uint16_t childLine) const;
  // The first child whose method has this raw id (as a peer sends it) and line.
  CallStackTree* findChildByRawId(std::uint64_t methodId, std::uint16_t childLine) const;
  // findChild, or addChild when there is none.
  CallStackTree* findOrAddChild(MethodDesc* childMethod, std::uint16_t childLine, CallStackTreePool* pool);

  // Returns this node and its subtree to the pool: children first, in list
  // order, then the node; timing records are freed. The node is not unlinked
  // from its parent.
  void recycle(CallStackTreePool* pool);
  // Frees this node, its subtree and their timing records to the heap.
  void deleteTree();
  // deleteTree on every node of the sibling chain that starts here.
  void deleteSiblings();

  // time and count from src; src's timing record is copied into dst's (created
  // when dst has none, reused when it has one).
  void copyValues(const CallStackTree* src);
  // Over the subtree: time and count 0; a timing record without mark and
  // call-site id is freed, others keep their mark and lose times, counts and
  // flags; the call-site id becomes 0 with clearCallSiteIds, else a positive
  // one is negated.
  void resetValues(bool clearCallSiteIds);

  // Inline: entries and exits of instrumented calls add to nodes.
  void addTime(std::int64_t t, bool toAncestors) {
    for (CallStackTree* n = this; n != nullptr; n = toAncestors ? n->parent : nullptr) n->time.add(t);
  }
  void addCount(std::uint32_t n, bool toAncestors) {
    for (CallStackTree* x = this; x != nullptr; x = toAncestors ? x->parent : nullptr) x->count.add(n);
  }
  void addWaitingTime(std::int64_t t, std::uint32_t n);
  void addBlockedTime(std::int64_t t, std::uint32_t n);
  void addNetIoTime(std::int64_t t, std::uint32_t n);
  void addFlags(std::uint32_t bits);
  void setMark(std::uint32_t mark);
  void setCallSiteId(std::int32_t id);

  // The sum of the children's times or counts; with throughFiltered, a
  // placeholder or filtered child contributes its own children's sum instead.
  std::int64_t getChildTime(bool throughFiltered) const;
  std::uint32_t getChildCount(bool throughFiltered) const;
  bool hasVisibleDescendant(ViewFilterProvider* provider, bool specialUnfiltered, bool requireValues,
                            bool checkTiming, bool acceptFiltered) const;
  void collapseFiltered(CallStackTreePool* pool, ViewFilterProvider* provider, bool specialUnfiltered,
                        bool addPlaceholder);

  // The tree stream: byte 1, [fields when fieldsFirst], the children in list
  // order, byte 0, [fields otherwise].
  void write(DataWriter& writer, std::int32_t mask, bool fieldsFirst) const;
  void writeFields(DataWriter& writer, std::int32_t mask) const;
  // Reads the children and then the fields of this node from a stream written
  // with the fields after the children; children are taken from the pool and
  // pushed at the front, so their order is the reverse of the stream's.
  void read(DataReader& reader, std::int32_t mask, CallStackTreePool* pool, int version);
  void readFields(DataReader& reader, std::int32_t mask, int version);

  // The display form of the subtree, cut by threshold, share (perMille of
  // the parent's time) and depth (maxDepth 12345 or -1: no limit): byte 1,
  // [fields 34 when fieldsFirst], the chosen children, byte 2 when children
  // were cut, byte 0, [fields 46 otherwise], then the payload part (from
  // payloadMap, or the probe trees). compareNode pairs each node with the
  // equal node of another tree, which keeps the depth. The Java parts of the
  // payload come from `payloads` (null: the Java half gave nothing).
  void writeView(DataWriter& writer, std::int64_t threshold, const CallStackTree* compareNode, int depth,
                 int perMille, int maxDepth, AnnotationMap* payloadMap, bool fieldsFirst, bool includeCallSites,
                 bool probeTrees, ViewPayloadSource* payloads = nullptr) const;
  // The chosen children of this node, each by writeView.
  void writeViewChildren(DataWriter& writer, std::int64_t threshold, const CallStackTree* compareNode, int depth,
                         int perMille, int maxDepth, AnnotationMap* payloadMap, bool fieldsFirst,
                         bool includeCallSites, bool probeTrees, ViewPayloadSource* payloads = nullptr) const;

  // Follows a path read from a request (u16 depth, then per level an 8-byte
  // raw method id and a u16 line); every level is read even after a miss.
  CallStackTree* findByPath(DataReader& reader);
};

// Deletes a list of stored trees: each entry's `root` is deleted with its
// subtree, `next` links the next entry, and each entry is freed.
template <class Entry>
void deleteStoredTreeList(Entry* list) {
  while (list != nullptr) {
    Entry* next = list->next;
    if (list->root != nullptr) {
      list->root->deleteTree();
    }
    delete list;
    list = next;
  }
}

// The node's call-site mark; a node without one gets the next value of the
// process-wide mark counter (the first is 1), taken under THREAD_LOCK of the
// session, so callers hold no lock that comes after THREAD_LOCK in the entry
// order. 0 for a null node.
std::uint32_t assignCallSiteMark(JNIEnv* env, CallStackTree* node, ProfilingSession* session);

} // namespace mervolant
