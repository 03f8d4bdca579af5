#pragma once
#include <cstdint>
#include <vector>

#include "core/Selections.h"
#include "cpu/CSTMergeVisitor.h"
#include "cpu/RemovalRequest.h"

namespace mervolant {

class CallStackTree;
class CallStackTreePool;
class ClassProfilingSession;
class DataReader;

// What the front end asks of a CPU view: the threads to merge, the nodes it
// has open, its previous selection, the thread-state mode, aggregation,
// selection and removal. Read in one go; the view-tree builder then acts on it.
struct CpuViewRequest {
  CpuViewRequest() = default;
  ~CpuViewRequest();
  CpuViewRequest(const CpuViewRequest&) = delete;
  CpuViewRequest& operator=(const CpuViewRequest&) = delete;

  std::int32_t aggregationLevel = 0;  // 0 methods, 1 classes, 2 packages, 3 components
  std::vector<std::uint64_t> threadIds;  // raw thread-record ids; none = all threads
  CallStackTree* openNodesTree = nullptr;  // from the pool; null when the request has none
  std::vector<ViewPathLevel> oldSelectionPath;
  std::int32_t callSiteId = 0;       // 0 = none
  std::uint64_t targetMethod = 0;    // raw method id; 0 = none
  std::int32_t threadStateMode = 0;  // ThreadStateMode
  NodeSelection selection;
  RemovalRequest removal;
  CallStackTreePool* pool = nullptr;  // receives the open-nodes tree back
};

// Reads the view request in its stream order: int aggregation level; u16
// thread count and that many raw 8-byte thread ids; byte open-nodes flag and,
// when 1, the open-nodes tree (fields method and line, version 57) into
// nodes of pool; u16 path length and that many (raw method id, u16 line);
// int call-site id; raw target method id; int thread-state mode; the node
// selection (with the class part's pseudo-methods); the removal request.
// A failed read leaves 0 in every later field.
void readCpuViewRequest(CpuViewRequest& request, DataReader& reader, CallStackTreePool* pool,
                        const ClassProfilingSession* classPart);

} // namespace mervolant
