#pragma once
#include <cstdint>

#include "runtime/String.h"

namespace mervolant {

class ClassData;

// The registry key of a named method: (owner class record, method name,
// signature). The strings are not owned.
struct MethodDescKey {
  const ClassData* owner = nullptr;
  const char* name = nullptr;
  std::int32_t nameLength = 0;
  const char* signature = nullptr;
  std::int32_t signatureLength = 0;
  std::int32_t hash = 0; // cached; 0 means not yet computed

  // Starts from the low 32 bits of the owner record's address, then the
  // Java-style hash over the name and then the signature; cached.
  std::int32_t hashCode() {
    if (hash == 0) {
      const auto seed = static_cast<std::int32_t>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(owner)));
      hash = javaStyleHash(javaStyleHash(seed, name, nameLength), signature, signatureLength);
    }
    return hash;
  }
};

} // namespace mervolant
