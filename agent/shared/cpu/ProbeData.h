#pragma once
// The call paths of probe events: the nodes of the threads' trees whose
// marks are the ids of the requested events, gathered into one result tree.

#include <cstdint>
#include <set>
#include <vector>

#include "cpu/Annotations.h"
#include "cpu/CSTVisitor.h"

namespace mervolant {

class CallStackTree;
class CallStackTreePool;

namespace ProbeData {

// For every node whose mark is one of the ids: its path from the root (the
// root itself left out) is found or added below the result root, each node
// added with time 1, and the path's end node lists the mark (flag 0) in the
// payload map.
class CSTProbeVisitor : public CSTVisitor {
 public:
  CSTProbeVisitor(CallStackTreePool* resultPool, CallStackTree* root, const std::set<std::int32_t>& eventIds,
                  AnnotationMap* map)
      : pool(resultPool), resultRoot(root), ids(eventIds), payloadMap(map) {}
  bool visit(CallStackTree* node) override;

  CallStackTreePool* pool;
  CallStackTree* resultRoot;
  const std::set<std::int32_t>& ids;
  AnnotationMap* payloadMap;
  std::vector<CallStackTree*> path;
};

} // namespace ProbeData

} // namespace mervolant
