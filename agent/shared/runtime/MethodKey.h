#pragma once
#include <cstdint>

#include "runtime/String.h"

namespace mervolant {

// A method by name and descriptor: the key of the interception registry and
// the method part of the settings' method sets. The strings are owned
// zero-terminated copies, except in the process-wide lookup key, whose caller
// points them at the name and descriptor to look up.
struct MethodKey {
  const char* name = nullptr;      // null when none was given
  std::int32_t nameLength = 0;     // 0 when null
  const char* signature = nullptr; // descriptor; "*" stands for any
  std::int32_t signatureLength = 0;
  std::int32_t hash = 0;           // cached; 0 means not yet computed

  // The Java-style hash over the name and then the signature, not cached.
  std::int32_t computeHash() const {
    return javaStyleHash(javaStyleHash(0, name, nameLength), signature, signatureLength);
  }

  // computeHash(), cached in `hash`; a hash of 0 is recomputed each time.
  std::int32_t hashCode() {
    if (hash == 0) {
      hash = computeHash();
    }
    return hash;
  }
};

} // namespace mervolant
