#pragma once

// Helpers of the Windows side: owned handles and the view of our UTF-16
// buffers as Windows wide strings.

#include <windows.h>

namespace wendrix {
namespace platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

inline const wchar_t* wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline wchar_t* wide(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }

// A kernel handle closed when the owner goes; null means none.
class Handle {
public:
  Handle() = default;
  explicit Handle(HANDLE h) : handle_(h) {}
  ~Handle() {
    if (handle_) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  // Where a Windows call stores a new handle; the object must be empty.
  HANDLE* out() { return &handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

private:
  HANDLE handle_ = nullptr;
};

} // namespace platform
} // namespace wendrix
