#include "ShortPath.h"

#include "WindowsHandles.h"

namespace wendrix {
namespace platform {

WideBuffer shortPathName(const char16_t* path, std::size_t* length) {
  if (!path) return nullptr;
  DWORD needed = GetShortPathNameW(wide(path), nullptr, 0);
  if (needed == 0) return nullptr;
  WideBuffer buffer = newWideBuffer(needed);
  if (!buffer) return nullptr;
  // Anything but needed - 1 units: the path changed in between or failed now.
  DWORD written = GetShortPathNameW(wide(path), wide(buffer.get()), needed);
  if (written != needed - 1) return nullptr;
  *length = written;
  return buffer;
}

} // namespace platform
} // namespace wendrix
