#pragma once

// The method records of one class by name and signature, kept with the
// class record: open addressing over a power-of-two array of slots that hold
// the hash, the lengths and the record's own copies of the bytes, so that a
// lookup reads the slots and the bytes of the one record it compares.
// Records are never removed. The caller holds CLASS_LOCK.

#include <cstdint>

namespace mervolant {

class MethodDesc;

class ClassMethodIndex {
 public:
  ClassMethodIndex() = default;
  ~ClassMethodIndex();
  ClassMethodIndex(const ClassMethodIndex&) = delete;
  ClassMethodIndex& operator=(const ClassMethodIndex&) = delete;

  static std::uint32_t hashOf(const char* name, int nameLength, const char* signature, int signatureLength);

  // The record of (name, signature) with that hash, or null.
  MethodDesc* find(const char* name, int nameLength, const char* signature, int signatureLength,
                   std::uint32_t hash) const;
  // Adds a record not present yet; name and signature stay the caller's (the
  // record's own copies).
  void add(MethodDesc* method, const char* name, int nameLength, const char* signature, int signatureLength,
           std::uint32_t hash);
  std::uint32_t count() const { return count_; }

 private:
  struct Slot {
    const char* name;
    const char* signature;
    MethodDesc* method;  // null: free
    std::uint32_t hash;
    std::int32_t nameLength;
    std::int32_t signatureLength;
  };
  std::uint32_t firstSlot(std::uint32_t hash) const { return (hash * 0x9E3779B1u) >> shift_; }
  void grow();

  Slot* slots_ = nullptr;
  std::uint32_t capacity_ = 0;  // 0 or a power of two
  std::uint32_t shift_ = 32;
  std::uint32_t count_ = 0;
};

} // namespace mervolant
