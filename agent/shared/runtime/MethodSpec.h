#pragma once
#include <cstdint>
#include <cstring>

#include "runtime/MethodKey.h"

namespace mervolant {

// A method of a class: entries of the settings' method sets and of split and
// complexity registrations. The class name is an owned copy.
struct MethodSpec : MethodKey {
  const char* className = nullptr;
  std::int32_t classNameLength = 0;
  std::int32_t interceptionId = 0; // given by a split or complexity registration; 0 when none
  std::int32_t index = -1;         // running index given by the settings reader; -1 when none

  // The method-key hash continued over the class-name bytes that are neither
  // '.' nor '/', cached in the same `hash` field as a whole (so a MethodSpec
  // is never hashed as a plain MethodKey).
  std::int32_t hashCode() {
    if (hash == 0) {
      std::uint32_t h = static_cast<std::uint32_t>(computeHash());
      for (std::int32_t i = 0; i < classNameLength; ++i) {
        const char c = className[i];
        if (c != '.' && c != '/') {
          h = 31u * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
        }
      }
      hash = static_cast<std::int32_t>(h);
    }
    return hash;
  }
};

// A lookup key over the caller's strings (nothing owned, hash not cached).
inline MethodSpec methodSpecProbe(const char* className, const char* name, std::int32_t nameLength,
                                  const char* signature, std::int32_t signatureLength) {
  MethodSpec key;
  key.className = className;
  key.classNameLength = static_cast<std::int32_t>(std::strlen(className));
  key.name = name;
  key.nameLength = nameLength;
  key.signature = signature;
  key.signatureLength = signatureLength;
  return key;
}

} // namespace mervolant
