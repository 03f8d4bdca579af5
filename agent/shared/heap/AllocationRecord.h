#pragma once

// The counters of one class or primitive-array type in one allocation set:
// objects and bytes, the values last sent to the front end, and the
// record's own allocation tree (filled in tree mode 3 only). A record of a
// class is held by the class record (ClassData::_allocTrees, one per set),
// which deletes it with its tree; the records per type code belong to the
// heap part.

#include <cstdint>

#include "core/ClassData.h"

namespace mervolant {

class CallStackTree;

class AllocationRecord : public AllocationTreeHolder {
 public:
  AllocationRecord(ClassData* record, std::uint16_t code, CallStackTree* root)
      : classData(record), typeCode(code), tree(root) {}
  ~AllocationRecord() override;
  AllocationRecord(const AllocationRecord&) = delete;
  AllocationRecord& operator=(const AllocationRecord&) = delete;

  // Takes one object of `size` bytes off the counters; neither goes below 0.
  void subtract(std::int64_t size) {
    if (count > 0) --count;
    bytes = size >= bytes ? 0 : bytes - size;
  }

  ClassData* classData;  // null for the records per type code
  std::uint16_t typeCode;
  std::int64_t count = 0;
  std::int64_t sentCount = 0;
  std::int64_t bytes = 0;
  std::int64_t sentBytes = 0;
  CallStackTree* tree;  // owned, never null
};

} // namespace mervolant
