#include "runtime/Hashtable.h"

#include <cstring>

#include "runtime/MethodDescKey.h"
#include "runtime/MethodKey.h"
#include "runtime/MethodSpec.h"
#include "runtime/String.h"

namespace mervolant {
namespace {

std::uint32_t signedByte(char c) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
}

bool isSeparator(char c) {
  return c == '.' || c == '/';
}

} // namespace

namespace detail {

bool sameKeyBytes(const char* a, std::int32_t aLength, const char* b, std::int32_t bLength) {
  if (aLength != bLength) {
    return false;
  }
  if (aLength <= 0 || a == b) {
    return true;
  }
  if (a == nullptr || b == nullptr) {
    return false;
  }
  return std::memcmp(a, b, static_cast<std::size_t>(aLength)) == 0;
}

bool sameClassNameBytes(const char* a, const char* b, std::int32_t length) {
  for (std::int32_t i = 0; i < length; ++i) {
    if (a[i] != b[i] && !(isSeparator(a[i]) && isSeparator(b[i]))) {
      return false;
    }
  }
  return true;
}

std::int32_t classNameHash(const char* name, std::int32_t length) {
  std::uint32_t h = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    h = 31u * h + signedByte(name[i] == '.' ? '/' : name[i]);
  }
  return static_cast<std::int32_t>(h);
}

} // namespace detail

namespace {

using detail::sameClassNameBytes;
using detail::sameKeyBytes;

bool sameMethod(const MethodKey* a, const MethodKey* b) {
  return sameKeyBytes(a->name, a->nameLength, b->name, b->nameLength) &&
         sameKeyBytes(a->signature, a->signatureLength, b->signature, b->signatureLength);
}

} // namespace

std::uint32_t StringKeyKind::hash(Key* key) {
  if (String::isExactlyString(key)) {
    return static_cast<std::uint32_t>(static_cast<String*>(key)->String::hashCode());
  }
  return static_cast<std::uint32_t>(key->hashCode());
}

bool StringKeyKind::equal(const Key* probe, const Key* stored) {
  if (stored == nullptr) {
    return false;
  }
  if (String::isExactlyString(probe)) {
    const String* p = static_cast<const String*>(probe);
    const String* s = String::isExactlyString(stored) ? static_cast<const String*>(stored)
                                                      : dynamic_cast<const String*>(stored);
    return s != nullptr && String::sameBytes(p->chars, p->length, s->chars, s->length);
  }
  return probe->equals(stored);
}

std::uint32_t MethodKeyKeyKind::hash(Key* key) {
  return static_cast<std::uint32_t>(key->hashCode());
}

bool MethodKeyKeyKind::equal(const Key* probe, const Key* stored) {
  return stored != nullptr && sameMethod(probe, stored);
}

std::uint32_t MethodSpecKeyKind::hash(Key* key) {
  return static_cast<std::uint32_t>(key->hashCode());
}

bool MethodSpecKeyKind::equal(const Key* probe, const Key* stored) {
  if (stored == nullptr || !sameMethod(probe, stored) || probe->classNameLength != stored->classNameLength) {
    return false;
  }
  if (probe->classNameLength <= 0) {
    return true;
  }
  return probe->className != nullptr && stored->className != nullptr &&
         sameClassNameBytes(probe->className, stored->className, probe->classNameLength);
}

std::uint32_t MethodDescKeyKind::hash(Key* key) {
  return static_cast<std::uint32_t>(key->hashCode());
}

bool MethodDescKeyKind::equal(const Key* probe, const Key* stored) {
  return stored != nullptr && probe->owner == stored->owner &&
         sameKeyBytes(probe->name, probe->nameLength, stored->name, stored->nameLength) &&
         sameKeyBytes(probe->signature, probe->signatureLength, stored->signature, stored->signatureLength);
}

} // namespace mervolant
