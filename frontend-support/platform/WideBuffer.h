#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace wendrix {
namespace platform {

// A zero-terminated UTF-16 string owned by the native that made it.
using WideBuffer = std::unique_ptr<char16_t[]>;

// A buffer of `units` UTF-16 units, or null when memory is short.
inline WideBuffer newWideBuffer(std::size_t units) {
  return WideBuffer(new (std::nothrow) char16_t[units]);
}

} // namespace platform
} // namespace wendrix
