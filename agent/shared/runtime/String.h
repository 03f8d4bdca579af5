#pragma once
#include <cstdint>

#include "runtime/Object.h"

namespace mervolant {

// h = 31 * h + c over `length` bytes, each taken as a signed 8-bit value, in
// 32-bit wrap-around arithmetic, starting from `h`: the Java-style string hash
// that every hashed key kind of the agent builds on.
inline std::int32_t javaStyleHash(std::int32_t h, const char* bytes, std::int32_t length) {
  auto c = [bytes](std::int32_t i) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(bytes[i])));
  };
  std::uint32_t u = static_cast<std::uint32_t>(h);
  std::int32_t i = 0;
  // Four bytes per step (31^4 = 923521, 31^3 = 29791, 31^2 = 961): the same
  // value with a shorter chain of dependent multiplications.
  for (; i + 4 <= length; i += 4) {
    u = 923521u * u + 29791u * c(i) + 961u * c(i + 1) + 31u * c(i + 2) + c(i + 3);
  }
  for (; i < length; ++i) {
    u = 31u * u + c(i);
  }
  return static_cast<std::int32_t>(u);
}

// A non-owning view of a byte string (the creator keeps the bytes alive), used
// as a hash-table key and inside constant-pool entries. Recycled through the
// String free list: create() takes one, release() gives it back.
class String : public Object {
public:
  const char* chars = nullptr;
  std::int32_t length = 0;
  mutable std::int32_t hash = 0; // 0 while not computed

  String() = default;
  String(const char* c, std::int32_t len) : chars(c), length(len) {}

  // A String from the free list (or a new one) viewing `len` bytes at `c`,
  // with its cached hash cleared.
  static String* create(const char* c, std::int32_t len);
  // Links `s` back onto the String free list.
  static void release(String* s);

  // True when `obj`'s class is exactly String (not a subclass).
  static bool isExactlyString(const Object* obj);

  const char* getClassName() const override { return "String"; }
  bool isInstanceOf(const char* name) const override;
  // Same length and the same bytes; the comparison stops early at a zero
  // byte common to both.
  bool equals(const Object* other) const override;
  // The Java-style hash of the bytes, cached; a hash of 0 is recomputed.
  std::int32_t hashCode() const override;

  // equals() for two byte strings.
  static bool sameBytes(const char* a, std::int32_t aLength, const char* b, std::int32_t bLength);
};

} // namespace mervolant
