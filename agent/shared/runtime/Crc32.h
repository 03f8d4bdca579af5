#pragma once
#include <cstddef>
#include <cstdint>

namespace mervolant {

// Register value that starts a CRC-32.
constexpr std::uint32_t kCrc32Start = 0xFFFFFFFFu;

// Folds the bytes into a CRC-32 register (IEEE 802.3, reflected polynomial
// 0xEDB88320). A CRC starts with the register at kCrc32Start; the CRC of the
// bytes fed so far is the complement of the register.
std::uint32_t updateCrc32(std::uint32_t crcRegister, const void* bytes, std::size_t length);

// The CRC-32 of one block of bytes.
inline std::uint32_t computeCrc32(const void* bytes, std::size_t length) {
  return ~updateCrc32(kCrc32Start, bytes, length);
}

} // namespace mervolant
