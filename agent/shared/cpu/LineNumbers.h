#pragma once

// Source lines of frame locations, from the JVM's line-number tables, which
// are fetched once per method and kept for the life of the process.

#include <cstdint>

#include <jvmti.h>

namespace mervolant {

// The line of `location` in `method` (0 when the method has no line table).
std::int32_t getLineNumber(jmethodID method, jlocation location);
// The line within a table of `count` entries: the last entry whose start is
// not after the location (the first entry's line before the second entry).
std::int32_t lineOfLocation(const jvmtiLineNumberEntry* table, jint count, jlocation location);

} // namespace mervolant
