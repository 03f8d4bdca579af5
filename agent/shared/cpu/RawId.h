#pragma once
// Raw ids: the agent's own addresses (nodes, methods, thread records) as the
// tree streams and thread records write them, in host order and the width
// of a pointer of this build.
#include <cstdint>

#include "runtime/DataWriter.h"

namespace mervolant {

inline std::uint64_t rawId(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

inline void writeRawId(DataWriter& writer, std::uint64_t id) { writer.writeId(id, static_cast<int>(sizeof(void*))); }

} // namespace mervolant
