/*
 * Creates the thread selection and frees it together with the view's trees and annotation maps,
 * skipping trees that are still null.
 */
#include "cpu/CpuViewData.h"

#include "cpu/CallStackTree.h"

namespace mervolant {

CpuViewData::CpuViewData() : threadSelection(new IntHashSet(0.75f)) {}

CpuViewData::~CpuViewData() {
  for (CallStackTree* tree : {mergedTree, levelTree, openNodesTree, deadThreadsTree}) {
    if (tree != nullptr) {
      tree->deleteTree();
    }
  }
  delete threadSelection;
  clearAnnotationMap(deadThreadsAnnotations);
  clearAnnotationMap(annotations);
}

} // namespace mervolant
