#pragma once

#include <cstdint>

namespace wendrix {
namespace platform {

// Failure result of the natives that can fail: the stage that failed in the
// high and the Windows error code in the low 32 bits.
constexpr std::uint64_t stagedFailure(std::uint32_t stage, std::uint32_t error) {
  return std::uint64_t{stage} << 32 | error;
}

} // namespace platform
} // namespace wendrix
