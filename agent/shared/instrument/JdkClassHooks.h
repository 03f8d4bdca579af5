#pragma once

#include "instrument/InstrumentationContext.h"

namespace tessaform {
class ClassFile;
}

namespace mervolant {

// java/util/concurrent/locks/LockSupport: its park methods report the start
// and end of every park to LockManager (the blocker, or null, as argument).
// The end is reported before every return and, through an added catch-all
// handler, when the park ends in an exception, so no start goes without its
// end. A method whose code cannot be changed keeps it.
void instrumentLockSupport(InstrumentationContext& ctx, tessaform::ClassFile* classFile);

} // namespace mervolant
