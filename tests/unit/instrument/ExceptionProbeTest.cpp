#include "instrument/ExceptionProbe.h"

#include <gtest/gtest.h>

using namespace mervolant;

// The states: 0 profiled, 1 excluded, kNoMethodRecord without a record.
TEST(ExceptionProbeTest, AnExceptionCountsWhenItLeavesUnprofiledCodeForProfiledOrUnknownCode) {
  struct Case {
    const char* what;
    bool recordAll;
    int thrownIn;
    bool caught;
    int caughtIn;
    bool recorded;
  };
  const Case cases[] = {
      {"every exception", true, 0, true, 0, true},
      {"thrown in profiled code", false, 0, true, 1, false},
      {"thrown where no record is known", false, kNoMethodRecord, false, 0, false},
      {"thrown in a library, caught in profiled code", false, 1, true, 0, true},
      {"thrown and caught in libraries", false, 1, true, 1, false},
      {"thrown in a library, caught where no record is known", false, 2, true, kNoMethodRecord, true},
      {"thrown in a library, not caught", false, 1, false, kNoMethodRecord, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shouldRecordException(c.recordAll, c.thrownIn, c.caught, c.caughtIn), c.recorded);
  }
}

TEST(ExceptionProbeTest, SwitchingWithoutAVmSetsTheFlagOnly) {
  setExceptionRecording(true);
  EXPECT_TRUE(gExceptionRecording.load());
  setExceptionRecording(false);
  EXPECT_FALSE(gExceptionRecording.load());
}
