#pragma once
#include <cstdint>

#include "cpu/Annotations.h"
#include "runtime/IntHashSet.h"

namespace mervolant {

class CallStackTree;

// The view state of one kind of CPU view: the merged tree of the selected
// threads, the tree re-merged for an aggregation level or a selection, the
// resulting view tree, the nodes the front end has open, the thread
// selection and the cached merge of the ended threads.
class CpuViewData {
 public:
  CpuViewData();
  // Deletes the owned trees (not the view tree, which points into them), the
  // sets, the maps and their annotation lists.
  ~CpuViewData();
  CpuViewData(const CpuViewData&) = delete;
  CpuViewData& operator=(const CpuViewData&) = delete;

  CallStackTree* mergedTree = nullptr;     // owned
  CallStackTree* levelTree = nullptr;      // owned, may be null
  CallStackTree* viewTree = nullptr;       // not owned
  CallStackTree* openNodesTree = nullptr;  // owned, may be null
  IntHashSet* threadSelection;             // owned; empty = all threads
  IntHashSet mergedDeadThreads{0.75f};
  CallStackTree* deadThreadsTree = nullptr;  // owned, may be null
  AnnotationMap deadThreadsAnnotations{0.75f};
  AnnotationMap annotations{0.75f};
  std::int32_t timeThreshold = 0;
  std::int32_t threadStateMode = 0;
  std::int32_t aggregationLevel = 0;
};

} // namespace mervolant
