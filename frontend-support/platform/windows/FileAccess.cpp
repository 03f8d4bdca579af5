#include "FileAccess.h"

#include <memory>
#include <new>

#include "Privilege.h"
#include "StagedResult.h"
#include "WindowsHandles.h"

namespace wendrix {
namespace platform {

namespace {

constexpr SECURITY_INFORMATION kOwnerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
constexpr DWORD kTargetTokenAccess = TOKEN_IMPERSONATE | TOKEN_QUERY | TOKEN_DUPLICATE | STANDARD_RIGHTS_READ;

static_assert(kOwnerGroupDacl == 7, "owner, group and DACL");
static_assert(kTargetTokenAccess == 0x2000E, "token rights of the access check");
static_assert(FILE_GENERIC_READ == 0x120089 && FILE_GENERIC_WRITE == 0x120116 &&
                  FILE_GENERIC_EXECUTE == 0x1200A0 && FILE_ALL_ACCESS == 0x1F01FF,
              "the file generic mapping");
static_assert(sizeof(PRIVILEGE_SET) == 20, "an empty privilege set");

} // namespace

std::uint64_t checkFileAccess(std::uint32_t pid, const char16_t* path, std::uint32_t desiredAccess) {
  DebugPrivilege privilege;
  if (privilege.error()) return stagedFailure(1, privilege.error());
  Handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  if (!process) return stagedFailure(2, GetLastError());

  if (!path) return stagedFailure(3, ERROR_INVALID_PARAMETER);
  DWORD size = 0;
  if (GetFileSecurityW(wide(path), kOwnerGroupDacl, nullptr, 0, &size) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return stagedFailure(3, GetLastError());
  }
  std::unique_ptr<unsigned char[]> descriptor(new (std::nothrow) unsigned char[size]);
  if (!descriptor) return stagedFailure(4, ERROR_NOT_ENOUGH_MEMORY);
  if (!GetFileSecurityW(wide(path), kOwnerGroupDacl, descriptor.get(), size, &size)) {
    return stagedFailure(4, GetLastError());
  }

  Handle token;
  if (!OpenProcessToken(process.get(), kTargetTokenAccess, token.out())) return stagedFailure(5, GetLastError());
  // The handles are open: the access check needs the privilege no longer.
  privilege.release();
  Handle impersonation;
  if (!DuplicateToken(token.get(), SecurityImpersonation, impersonation.out())) {
    return stagedFailure(6, GetLastError());
  }

  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD access = desiredAccess;
  MapGenericMask(&access, &mapping);
  PRIVILEGE_SET privileges{};
  DWORD privilegesSize = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  if (!AccessCheck(descriptor.get(), impersonation.get(), access, &mapping, &privileges, &privilegesSize, &granted,
                   &allowed)) {
    return stagedFailure(7, GetLastError());
  }
  return allowed ? 1 : 0;
}

} // namespace platform
} // namespace wendrix
