/*
 * Deletes the record's own call tree together with the record.
 */
#include "heap/AllocationRecord.h"

#include "cpu/CallStackTree.h"

namespace mervolant {

AllocationRecord::~AllocationRecord() {
  if (tree != nullptr) tree->deleteTree();
}

} // namespace mervolant
