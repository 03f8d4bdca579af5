#include "UserProcess.h"

#include <userenv.h>

#include "Privilege.h"
#include "StagedResult.h"
#include "WindowsHandles.h"

namespace wendrix {
namespace platform {

namespace {

constexpr DWORD kTargetTokenAccess = TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY;
static_assert(kTargetTokenAccess == 0xB, "token rights of a start as another user");
static_assert(sizeof(STARTUPINFOW) == (sizeof(void*) == 8 ? 104 : 68), "start-up structure of this build");

// The environment block of a user, destroyed when the owner goes.
class EnvironmentBlock {
public:
  EnvironmentBlock() = default;
  ~EnvironmentBlock() {
    if (block_) DestroyEnvironmentBlock(block_);
  }
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;

  bool create(HANDLE token) { return CreateEnvironmentBlock(&block_, token, FALSE); }
  void* get() const { return block_; }

private:
  void* block_ = nullptr;
};

} // namespace

std::uint64_t runAsUserOf(std::uint32_t pid, char16_t* commandLine) {
  DebugPrivilege privilege;
  if (privilege.error()) return stagedFailure(1, privilege.error());
  Handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  if (!process) return stagedFailure(2, GetLastError());

  if (!commandLine) return ERROR_INVALID_PARAMETER;
  Handle token;
  if (!OpenProcessToken(process.get(), kTargetTokenAccess, token.out())) return GetLastError();
  // The token is open: starting the process needs the privilege no longer.
  privilege.release();

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // Without the user's own block the child would inherit this process's
  // environment, which is not the other user's to see.
  EnvironmentBlock environment;
  if (!environment.create(token.get())) return GetLastError();
  BOOL created = CreateProcessAsUserW(token.get(), nullptr, wide(commandLine), nullptr, nullptr, FALSE,
                                      CREATE_UNICODE_ENVIRONMENT, environment.get(), nullptr, &startup, &started);
  DWORD createError = GetLastError();
  Handle child(started.hProcess);
  Handle childThread(started.hThread);
  if (!created || !child) return createError;

  if (WaitForSingleObject(child.get(), INFINITE) == WAIT_FAILED) return GetLastError();
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(child.get(), &exitCode)) return GetLastError();
  return exitCode;
}

} // namespace platform
} // namespace wendrix
