#pragma once

#include <cstdint>

namespace mervolant {

class DataReader;
class DataWriter;
class MethodDesc;
class ThreadData;

// One entry of the call tracer: thread record, method and time (positive for
// an entry, negated for an exit); a null method opens the thread's section.
// Raw ids on the stream, mapped at once when read (CpuSnapshotSection.cpp).
struct CallTraceEntry {
  ThreadData* thread = nullptr;
  MethodDesc* method = nullptr;
  std::int64_t time = 0;

  void write(DataWriter& writer) const;
  void read(DataReader& reader);
};

} // namespace mervolant
