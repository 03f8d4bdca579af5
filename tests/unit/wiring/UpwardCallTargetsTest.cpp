#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "core/UpwardCalls.h"

using namespace mervolant;

// A slot added to the table without its target would stay null and crash
// its first caller.
TEST(UpwardCallTargets, EverySlotIsFilled) {
  using Slot = void (*)();
  static_assert(sizeof(UpwardCalls) % sizeof(Slot) == 0, "the table holds function pointers only");
  constexpr std::size_t kSlots = sizeof(UpwardCalls) / sizeof(Slot);
  Slot slots[kSlots];
  std::memcpy(slots, &gUpwardCalls, sizeof slots);
  for (std::size_t i = 0; i < kSlots; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
}
