#include "Privilege.h"

#include "WindowsHandles.h"

namespace wendrix {
namespace platform {

std::uint32_t setProcessPrivilege(const char16_t* name, bool enabled, bool* changed) {
  *changed = false;
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.out())) {
    return GetLastError();
  }
  LUID luid;
  if (!LookupPrivilegeValueW(nullptr, wide(name), &luid)) return GetLastError();
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Luid = luid;
  wanted.Privileges[0].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
  TOKEN_PRIVILEGES previous{};
  DWORD previousSize = sizeof previous;
  if (!AdjustTokenPrivileges(token.get(), FALSE, &wanted, sizeof previous, &previous, &previousSize)) {
    return GetLastError();
  }
  // Success with ERROR_NOT_ALL_ASSIGNED: the token does not hold the privilege.
  DWORD error = GetLastError();
  if (error == ERROR_SUCCESS && previous.PrivilegeCount == 1) {
    bool wasEnabled = (previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    *changed = wasEnabled != enabled;
  }
  return error;
}

namespace {

// Shared by all holders of DebugPrivilege.
SRWLOCK gDebugLock = SRWLOCK_INIT;
unsigned gDebugHolders = 0;
bool gDebugEnabledByUs = false;

constexpr const char16_t* kDebugPrivilege = u"SeDebugPrivilege";

} // namespace

DebugPrivilege::DebugPrivilege() : error_(0), held_(false) {
  AcquireSRWLockExclusive(&gDebugLock);
  if (gDebugHolders == 0) {
    bool changed = false;
    error_ = setProcessPrivilege(kDebugPrivilege, true, &changed);
    gDebugEnabledByUs = error_ == 0 && changed;
  }
  if (error_ == 0) {
    ++gDebugHolders;
    held_ = true;
  }
  ReleaseSRWLockExclusive(&gDebugLock);
}

void DebugPrivilege::release() {
  if (!held_) return;
  held_ = false;
  AcquireSRWLockExclusive(&gDebugLock);
  if (--gDebugHolders == 0 && gDebugEnabledByUs) {
    bool changed = false;
    setProcessPrivilege(kDebugPrivilege, false, &changed);
    gDebugEnabledByUs = false;
  }
  ReleaseSRWLockExclusive(&gDebugLock);
}

} // namespace platform
} // namespace wendrix
