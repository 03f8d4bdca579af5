#pragma once

#include <cstddef>

#include "WideBuffer.h"

namespace wendrix {
namespace platform {

// The short form of `path` with its length in *length, or null when the path
// cannot be converted completely.
WideBuffer shortPathName(const char16_t* path, std::size_t* length);

} // namespace platform
} // namespace wendrix
