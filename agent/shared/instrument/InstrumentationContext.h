#pragma once

#include "core/InstrumentationRecords.h"
#include "instrument/PendingMethodMarks.h"

namespace mervolant {

// Settings and option flags that the method instrumenters read, fixed for one
// transformation.
struct InstrumentationOptions {
  bool lineNumbers = false;               // the session setting lineNumbers
  bool nativeWrapping = false;            // natives are wrapped (prefix set and wanted)
  bool disableReachableAnalysis = false;  // one catch-all entry over the whole method
  // Method code is changed through the decoded instruction list even where
  // the insertion on the code bytes could take it (to compare both).
  bool decodeCode = false;
};

// What one transformation hands its instrumenters: the registry, the marks
// held back until the class is written, and the options.
struct InstrumentationContext {
  InstrumentationRecords* records = nullptr;
  PendingMethodMarks* marks = nullptr;
  InstrumentationOptions options;
};

} // namespace mervolant
