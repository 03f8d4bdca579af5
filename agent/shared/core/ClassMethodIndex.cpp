/*
 * Keeps method records in a linear-probing hash table that doubles as it fills. The caller
 * computes the hash once with hashOf and passes it to find and, after a miss, to add, which does
 * not look for duplicates itself.
 */
#include "core/ClassMethodIndex.h"

#include <cstring>

#include "runtime/String.h"

namespace mervolant {

namespace {

bool sameBytes(const char* a, const char* b, std::int32_t length) {
  return length <= 0 || a == b || std::memcmp(a, b, std::size_t(length)) == 0;
}

} // namespace

ClassMethodIndex::~ClassMethodIndex() { delete[] slots_; }

std::uint32_t ClassMethodIndex::hashOf(const char* name, int nameLength, const char* signature,
                                       int signatureLength) {
  return std::uint32_t(javaStyleHash(javaStyleHash(0, name, nameLength), signature, signatureLength));
}

MethodDesc* ClassMethodIndex::find(const char* name, int nameLength, const char* signature, int signatureLength,
                                   std::uint32_t hash) const {
  // An empty index has no slot array, and capacity_ - 1 would wrap around.
  if (count_ == 0) return nullptr;
  const std::uint32_t mask = capacity_ - 1;
  for (std::uint32_t i = firstSlot(hash);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // A free slot ends the probe run; this holds because no slot is ever emptied again.
    if (s.method == nullptr) return nullptr;
    if (s.hash == hash && s.nameLength == nameLength && s.signatureLength == signatureLength &&
        sameBytes(s.name, name, nameLength) && sameBytes(s.signature, signature, signatureLength)) {
      return s.method;
    }
  }
}

void ClassMethodIndex::add(MethodDesc* method, const char* name, int nameLength, const char* signature,
                           int signatureLength, std::uint32_t hash) {
  // At most three quarters full, so that a probe always meets a free slot.
  if (4 * (count_ + 1) > 3 * capacity_) grow();
  const std::uint32_t mask = capacity_ - 1;
  std::uint32_t i = firstSlot(hash);
  while (slots_[i].method != nullptr) i = (i + 1) & mask;
  slots_[i] = Slot{name, signature, method, hash, nameLength, signatureLength};
  ++count_;
}

void ClassMethodIndex::grow() {
  Slot* old = slots_;
  std::uint32_t oldCapacity = capacity_;
  capacity_ = oldCapacity == 0 ? 8 : 2 * oldCapacity;
  shift_ = 32;
  // Leaves shift_ at 32 minus log2 of the capacity: 8 slots give 29, so firstSlot keeps the top
  // three bits of the product, 0 to 7.
  for (std::uint32_t c = capacity_; c > 1; c >>= 1) --shift_;
  slots_ = new Slot[capacity_]();
  const std::uint32_t mask = capacity_ - 1;
  for (std::uint32_t k = 0; k < oldCapacity; ++k) {
    if (old[k].method == nullptr) continue;
    // The stored hash is reused, so growing reads no names.
    std::uint32_t i = firstSlot(old[k].hash);
    while (slots_[i].method != nullptr) i = (i + 1) & mask;
    slots_[i] = old[k];
  }
  delete[] old;
}

} // namespace mervolant
