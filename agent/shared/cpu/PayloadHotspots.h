#pragma once
// Payload hot spots and payload trees, computed with the Java half's
// PayloadHotspots object: the agent walks the stored payload view and hands
// the object, node by node, the payload ids found there; the object answers
// the hot spots and their origins, or the time and count of each node.

#include <cstdint>
#include <unordered_set>

#include <jni.h>

#include "cpu/Annotations.h"
#include "cpu/CSTVisitor.h"

namespace mervolant {

class CallStackTree;
class CallStackTreePool;
class IntHashSet;
class MethodDesc;

namespace AnnotationHotspots {

// Hands every node that has a mark and payload ids (flag 0) in the payload
// map to addPayload; call-site entries are not handed over.
class CSTAnnotationHotspotVistor : public CSTVisitor {
 public:
  CSTAnnotationHotspotVistor(JNIEnv* jni, jobject hotspots, jobject javaCollector, AnnotationMap* map,
                             jstring name)
      : env(jni), object(hotspots), collector(javaCollector), payloadMap(map), payloadName(name) {}
  bool visit(CallStackTree* node) override;
  // The object's addPayload (collector, name, node address, ids).
  virtual void addPayload(CallStackTree* node, jintArray ids);

  JNIEnv* env;
  jobject object;
  jobject collector;
  AnnotationMap* payloadMap;
  jstring payloadName;
  // The node addresses handed to Java: the only ones followed when they come back.
  std::unordered_set<std::uint64_t> handedOut;
  // An int[] could not be made: the walk handed over only part of the view.
  bool failed = false;

  virtual ~CSTAnnotationHotspotVistor() = default;
};

// The payload tree: the object gives each node's time and count, which are
// added to the node and its ancestors. Payloads of the view root go to its
// child "filtered" (mark -1), or are dropped while the payload filter list
// is active.
class CSTAnnotationCallTreeVistor final : public CSTAnnotationHotspotVistor {
 public:
  CSTAnnotationCallTreeVistor(JNIEnv* jni, jobject hotspots, AnnotationMap* map, std::int32_t mode,
                              CallStackTreePool* viewPool, MethodDesc* filtered, bool filterActive)
      : CSTAnnotationHotspotVistor(jni, hotspots, nullptr, map, nullptr),
        threadStateMode(mode),
        pool(viewPool),
        filteredMethod(filtered),
        payloadFilterActive(filterActive) {}
  void addPayload(CallStackTree* node, jintArray ids) override;

  struct Result {
    std::int64_t time;
    std::uint32_t count;
  } result{0, 0};
  std::int32_t threadStateMode;
  CallStackTreePool* pool;
  MethodDesc* filteredMethod;
  bool payloadFilterActive;
};

} // namespace AnnotationHotspots

// The backtrace of one origin node into target: one level per ancestor
// from the node towards the view root (stop), up to the first ancestor
// without method or stop itself (neither included); only an origin that is
// stop gets a child without method. Reserved lines become 0; every level
// gets the time and count.
void addOriginPath(CallStackTree* target, CallStackTreePool* pool, const CallStackTree* node,
                   const CallStackTree* stop, std::int64_t time, std::uint32_t count);

// A Java long[] of the set's ids, or null for a null or empty set.
jlongArray idSetToLongArray(JNIEnv* env, const IntHashSet* set);

// The time and count the Java half left for the result record at `record`
// after a payload-tree call; false when it left them for another record.
bool takeTreeValue(JNIEnv* env, jobject hotspots, const void* record, std::int64_t* time, std::int64_t* count);

} // namespace mervolant
