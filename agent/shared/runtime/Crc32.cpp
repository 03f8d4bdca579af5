#include "runtime/Crc32.h"

#include <zlib.h>

namespace mervolant {

std::uint32_t updateCrc32(std::uint32_t crcRegister, const void* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0) {
    return crcRegister;
  }
  // zlib keeps the complemented register between calls.
  return ~static_cast<std::uint32_t>(
      crc32_z(~crcRegister & 0xFFFFFFFFu, static_cast<const Bytef*>(bytes), length));
}

} // namespace mervolant
