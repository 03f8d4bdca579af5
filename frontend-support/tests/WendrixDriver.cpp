// Runs under Wine: loads wendrix.dll, resolves every export by its exact name
// and calls it through a fake JNIEnv; checks the privilege handling of the
// platform layer directly. Started with "--exit <code>" or "--env-absent
// <name>" it serves as the child process of the start0 checks.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FakeJniEnv.h"
#include "platform/Privilege.h"

namespace {

using CanAccessFileNative = jlong(JNICALL*)(JNIEnv*, jobject, jint, jstring, jint);
using StartNative = jlong(JNICALL*)(JNIEnv*, jobject, jint, jstring);
using SetEnvironmentVariableNative = jboolean(JNICALL*)(JNIEnv*, jobject, jstring, jstring);
using GetPidNative = jint(JNICALL*)(JNIEnv*, jobject);
using AllowSetForegroundWindowNative = jboolean(JNICALL*)(JNIEnv*, jclass, jint);
using GetShortPathNameNative = jstring(JNICALL*)(JNIEnv*, jclass, jstring);

constexpr jlong staged(jlong stage, jlong error) { return stage << 32 | error; }

int gPassed = 0;
int gFailed = 0;

void expect(bool ok, const char* what) {
  if (ok) {
    ++gPassed;
  } else {
    ++gFailed;
    std::printf("FAILED: %s\n", what);
  }
}

void expectValue(jlong actual, jlong expected, const char* what) {
  if (actual != expected) {
    std::printf("  got %lld (stage %lld, code %lld), expected %lld (stage %lld, code %lld)\n", actual, actual >> 32,
                actual & 0xFFFFFFFFLL, expected, expected >> 32, expected & 0xFFFFFFFFLL);
  }
  expect(actual == expected, what);
}

std::u16string u16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

template <class Function>
Function resolve(HMODULE dll, const char* name) {
  FARPROC found = GetProcAddress(dll, name);
  if (!found) {
    std::printf("FAILED: export %s not found\n", name);
    std::exit(1);
  }
  return reinterpret_cast<Function>(reinterpret_cast<void*>(found));
}

std::wstring driverPath() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

std::wstring directoryOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

std::wstring quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

// The attributes of SeDebugPrivilege in this process's token.
DWORD debugPrivilegeAttributes() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return ~DWORD{0};
  LUID luid{};
  LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &luid);
  alignas(TOKEN_PRIVILEGES) unsigned char buffer[4096];
  DWORD size = 0;
  DWORD attributes = ~DWORD{0};
  if (GetTokenInformation(token, TokenPrivileges, buffer, sizeof buffer, &size)) {
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer);
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      const LUID& l = privileges->Privileges[i].Luid;
      if (l.LowPart == luid.LowPart && l.HighPart == luid.HighPart) attributes = privileges->Privileges[i].Attributes;
    }
  }
  CloseHandle(token);
  return attributes;
}

// The id of a process that has ended and whose handles are closed, once no
// process can be opened by it (Wine keeps an ended process for a moment).
DWORD deadProcessId(const std::wstring& driver) {
  std::wstring line = quoted(driver) + L" --exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) return 0;
  WaitForSingleObject(started.hProcess, INFINITE);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, started.dwProcessId);
    if (!process) return started.dwProcessId;
    CloseHandle(process);
    Sleep(10);
  }
  return 0;
}

int childMain(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--exit") == 0) return std::atoi(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--env-absent") == 0) {
    return GetEnvironmentVariableA(argv[2], nullptr, 0) == 0 ? 0 : 1;
  }
  return -1;
}

void checkPrivilegeHandling() {
  using wendrix::platform::DebugPrivilege;
  using wendrix::platform::setProcessPrivilege;
  DWORD before = debugPrivilegeAttributes();
  expect((before & SE_PRIVILEGE_ENABLED) == 0, "SeDebugPrivilege starts disabled");

  bool changed = true;
  expectValue(setProcessPrivilege(u"SeNoSuchPrivilege", true, &changed), ERROR_NO_SUCH_PRIVILEGE,
              "a privilege name that cannot be looked up fails");
  expect(!changed && debugPrivilegeAttributes() == before, "a failed lookup leaves the token as it was");

  {
    DebugPrivilege first;
    expectValue(first.error(), 0, "the debug privilege is enabled");
    expect((debugPrivilegeAttributes() & SE_PRIVILEGE_ENABLED) != 0, "the token has it enabled while held");
    {
      DebugPrivilege second;
      expectValue(second.error(), 0, "a second holder shares it");
    }
    expect((debugPrivilegeAttributes() & SE_PRIVILEGE_ENABLED) != 0, "it stays on while the first still holds it");
    first.release();
    expect(debugPrivilegeAttributes() == before, "the last holder switches it off again");
  }
  expect(debugPrivilegeAttributes() == before, "a released holder does not switch it off twice");
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0) return childMain(argc, argv);
  if (argc != 2) {
    std::printf("usage: wendrix_driver <wendrix.dll>\n");
    return 2;
  }
  HMODULE dll = LoadLibraryA(argv[1]);
  if (!dll) {
    std::printf("FAILED: LoadLibrary(%s): error %lu\n", argv[1], GetLastError());
    return 1;
  }
  auto canAccessFile = resolve<CanAccessFileNative>(dll, "Java_com_mervolant_attach_NativeAttachHelper_canAccessFile0");
  auto start = resolve<StartNative>(dll, "Java_com_mervolant_attach_NativeAttachHelper_start0");
  auto setVariable =
      resolve<SetEnvironmentVariableNative>(dll, "Java_com_mervolant_attach_NativeAttachHelper_setEnvironmentVariable0");
  auto attachPid = resolve<GetPidNative>(dll, "Java_com_mervolant_attach_NativeAttachHelper_getPid0");
  auto helperPid = resolve<GetPidNative>(dll, "Java_com_mervolant_integrations_util_Win32HelperKt_getPid0");
  auto allowForeground = resolve<AllowSetForegroundWindowNative>(
      dll, "Java_com_mervolant_integrations_util_Win32HelperKt_allowSetForegroundWindow0");
  auto shortPath =
      resolve<GetShortPathNameNative>(dll, "Java_com_mervolant_integrations_util_Win32HelperKt_getShortPathName0");

  FakeJniEnv fake;
  JNIEnv* env = fake.env();
  const jint self = static_cast<jint>(GetCurrentProcessId());
  const std::wstring driver = driverPath();
  const std::wstring directory = directoryOf(driver);
  const DWORD privilegeBefore = debugPrivilegeAttributes();

  // Process ids.
  expectValue(attachPid(env, nullptr), self, "NativeAttachHelper.getPid0 is this process's id");
  expectValue(helperPid(env, nullptr), self, "Win32HelperKt.getPid0 is this process's id");

  // Environment variables: set, read back, removed.
  {
    const std::u16string value = u"wert \u00fc\u4e2d=1";
    jstring name = fake.string(u"WENDRIX_TEST_VARIABLE");
    expect(setVariable(env, nullptr, name, fake.string(value)) == JNI_TRUE, "setEnvironmentVariable0 sets");
    wchar_t read[64] = {};
    DWORD n = GetEnvironmentVariableW(L"WENDRIX_TEST_VARIABLE", read, 64);
    expect(u16(std::wstring(read, n)) == value, "the variable reads back with its value");
    expect(setVariable(env, nullptr, name, nullptr) == JNI_TRUE, "setEnvironmentVariable0 with null removes");
    expect(GetEnvironmentVariableW(L"WENDRIX_TEST_VARIABLE", read, 64) == 0 &&
               GetLastError() == ERROR_ENVVAR_NOT_FOUND,
           "the removed variable is gone");
    expect(setVariable(env, nullptr, nullptr, fake.string(u"x")) == JNI_FALSE, "a null name sets nothing");
  }

  // Short path names of an existing and a missing path.
  {
    const std::wstring longDirectory = directory + L"\\wendrix long directory name";
    CreateDirectoryW(longDirectory.c_str(), nullptr);
    jstring existing = fake.string(u16(longDirectory));
    int createdBefore = fake.created();
    jstring converted = shortPath(env, nullptr, existing);
    std::u16string shortForm = fake.text(converted);
    expect(converted != existing && fake.created() == createdBefore + 1, "an existing path gets a new string");
    expect(shortForm.find(u' ') == std::u16string::npos && shortForm != u16(longDirectory),
           "the new string is the short form");
    wchar_t longAgain[MAX_PATH] = {};
    wchar_t longOriginal[MAX_PATH] = {};
    GetLongPathNameW(reinterpret_cast<const wchar_t*>(shortForm.c_str()), longAgain, MAX_PATH);
    GetLongPathNameW(longDirectory.c_str(), longOriginal, MAX_PATH);
    expect(std::wstring(longAgain) == std::wstring(longOriginal) && longOriginal[0] != 0,
           "the short form names the same directory");

    jstring missing = fake.string(u16(directory + L"\\no such file of wendrix"));
    createdBefore = fake.created();
    expect(shortPath(env, nullptr, missing) == missing && fake.created() == createdBefore,
           "a missing path gives the argument object itself");
  }

  // Processes started as the user of a process (here: this one).
  {
    struct Case {
      std::wstring commandLine;
      jlong expected;
      const char* what;
    };
    const Case cases[] = {
        {quoted(driver) + L" --exit 3", 3, "start0 of a child that exits with 3 gives 3"},
        {quoted(directory + L"\\no-such-program.exe"), ERROR_FILE_NOT_FOUND,
         "start0 of a missing program gives its error"},
        {quoted(driver) + L" --exit 5 & " + quoted(driver) + L" --exit 7", 5,
         "start0 runs the command line as it is, not through a shell"},
    };
    for (const Case& c : cases) expectValue(start(env, nullptr, self, fake.string(u16(c.commandLine))), c.expected, c.what);

    // The child gets the user's own environment block, not this process's.
    SetEnvironmentVariableW(L"WENDRIX_SECRET", L"not for other users");
    expectValue(start(env, nullptr, self, fake.string(u16(quoted(driver) + L" --env-absent WENDRIX_SECRET"))), 0,
                "the child does not inherit the front end's environment");
    SetEnvironmentVariableW(L"WENDRIX_SECRET", nullptr);
  }

  // A process that has ended: both natives fail at opening it.
  {
    DWORD dead = deadProcessId(driver);
    expect(dead != 0, "a child was started to get a dead process id");
    jstring file = fake.string(u16(driver));
    expectValue(start(env, nullptr, static_cast<jint>(dead), fake.string(u16(quoted(driver) + L" --exit 3"))),
                staged(2, ERROR_INVALID_PARAMETER), "start0 of a dead process id gives stage 2 and its error");
    expectValue(canAccessFile(env, nullptr, static_cast<jint>(dead), file, GENERIC_READ),
                staged(2, ERROR_INVALID_PARAMETER), "canAccessFile0 of a dead process id gives stage 2 and its error");
  }

  // File access of this process's user. Wine's decisions are not Windows's:
  // only the path through all seven stages is checked for an existing file.
  {
    expectValue(canAccessFile(env, nullptr, self, fake.string(u16(directory + L"\\no such file")), GENERIC_READ),
                staged(3, ERROR_FILE_NOT_FOUND), "canAccessFile0 of a missing file gives stage 3 and error 2");
    jlong existing = canAccessFile(env, nullptr, self, fake.string(u16(driver)), GENERIC_READ);
    expect(existing == 0 || existing == 1, "canAccessFile0 of an existing file passes every stage");
    expectValue(canAccessFile(env, nullptr, self, nullptr, GENERIC_READ), staged(3, ERROR_INVALID_PARAMETER),
                "canAccessFile0 of a null path fails at stage 3");
  }

  expect(allowForeground(env, nullptr, self) == (::AllowSetForegroundWindow(static_cast<DWORD>(self)) ? 1 : 0),
         "allowSetForegroundWindow0 gives the answer for that process id");

  expect(debugPrivilegeAttributes() == privilegeBefore, "the natives switch SeDebugPrivilege off again");
  expectValue(fake.pinned(), 0, "every GetStringChars is released");
  expectValue(fake.badReleases(), 0, "ReleaseStringChars gets what GetStringChars gave");

  checkPrivilegeHandling();

  std::printf("wendrix driver: %d checks passed, %d failed\n", gPassed, gFailed);
  return gFailed == 0 ? 0 : 1;
}
