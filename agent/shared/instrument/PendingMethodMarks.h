#pragma once
#include <cstdint>
#include <vector>

#include "core/InstrumentationRecords.h"

namespace mervolant {

// The marks that one transformation leaves on method records (instrumentation
// flags, native-wrapped), held back until the class has been written: a
// method whose new code did not reach the JVM stays marked uninstrumented and
// unwrapped. Used under CLASS_LOCK; the storage is reused between classes.
class PendingMethodMarks {
 public:
  void clear() { _marks.clear(); }
  bool empty() const { return _marks.empty(); }
  void setFlags(MethodRecord method, std::uint8_t flags);
  void setWrapped(MethodRecord method);
  // Wrapped by this transformation (not yet committed).
  bool isWrapped(MethodRecord method) const;
  // Applies every mark to its record and forgets them.
  void commit(InstrumentationRecords& records);

 private:
  struct Mark {
    MethodRecord method;
    std::uint8_t flags;
    bool hasFlags;
    bool wrapped;
  };
  Mark& markOf(MethodRecord method);
  std::vector<Mark> _marks;
};

} // namespace mervolant
