#pragma once

#include <cstdint>

namespace wendrix {
namespace platform {

// Switches the named privilege of the process token on or off. Returns 0, or
// the Windows error of opening the token, of looking the name up (the token is
// then not touched) or of the adjustment; a privilege the process does not hold
// gives ERROR_NOT_ALL_ASSIGNED. *changed tells whether its state changed.
std::uint32_t setProcessPrivilege(const char16_t* name, bool enabled, bool* changed);

// Holds SeDebugPrivilege enabled in the process token while the object lives
// (or until release()). Holders share it: the first one enables it, and the
// last one to go switches it off again if it was off before, so one call never
// loses it under another's feet and it never stays on after the calls.
class DebugPrivilege {
public:
  DebugPrivilege();
  ~DebugPrivilege() { release(); }
  DebugPrivilege(const DebugPrivilege&) = delete;
  DebugPrivilege& operator=(const DebugPrivilege&) = delete;

  // 0 while the privilege is held, else the error of enabling it.
  std::uint32_t error() const { return error_; }
  void release();

private:
  std::uint32_t error_;
  bool held_;
};

} // namespace platform
} // namespace wendrix
