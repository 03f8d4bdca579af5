#include "runtime/TempFiles.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"
#include "runtime/WideString.h"

namespace mervolant {

namespace {

// The chosen directory: set once under the mutex, then only read. Both are
// heap objects that are never destroyed.
std::atomic<const std::string*> gTempDir{nullptr};

std::mutex& tempDirMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::string usable(const std::string& path) { return isUsableTempDir(path.c_str()) ? path : std::string(); }

// A JVM system property as a usable directory, or an empty string.
std::string propertyAsTempDir(jvmtiEnv* jvmti, const char* name) {
  if (jvmti == nullptr) {
    return std::string();
  }
  char* value = nullptr;
  if (jvmti->GetSystemProperty(name, &value) != JVMTI_ERROR_NONE || value == nullptr) {
    return std::string();
  }
  // The value is (modified) UTF-8, which is also how paths are held here.
  std::string path(value);
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(value));
  return usable(path);
}

} // namespace

bool isUsableTempDir(const char* path) {
  if (path == nullptr || !platform::isDirectory(path)) {
    return false;
  }
  std::string probe = createTempFile("mvt", path, false);
  if (probe.empty()) {
    return false;
  }
  platform::removeFile(probe.c_str());
  return true;
}

std::string chooseTempDir(const char* candidate, jvmtiEnv* jvmti) {
  if (candidate != nullptr && isUsableTempDir(candidate)) {
    return candidate;
  }
  std::string dir = propertyAsTempDir(jvmti, "mervolant.tmpdir");
  if (dir.empty()) {
    std::optional<std::string> env = platform::environmentVariable("MERVOLANT_TMPDIR");
    if (env) {
      dir = usable(*env);
    }
  }
  if (dir.empty()) {
    dir = propertyAsTempDir(jvmti, "java.io.tmpdir");
  }
  if (dir.empty()) {
    std::string temp = platform::userTempFolder();
    if (!temp.empty()) {
      dir = usable(temp);
    }
  }
  if (dir.empty()) {
    std::string appData = platform::localAppDataFolder();
    if (!appData.empty()) {
      dir = usable(appData + platform::kPathSeparator + "Temp");
      if (dir.empty()) {
        dir = usable(appData);
      }
    }
  }
  if (dir.empty()) {
    dir = platform::currentDirectory();
  }
  return dir;
}

const std::string& getTempDir(const char* candidate, jvmtiEnv* jvmti) {
  const std::string* dir = gTempDir.load(std::memory_order_acquire);
  if (dir != nullptr) {
    return *dir;
  }
  std::lock_guard<std::mutex> lock(tempDirMutex());
  dir = gTempDir.load(std::memory_order_relaxed);
  if (dir == nullptr) {
    dir = new std::string(chooseTempDir(candidate, jvmti));
    gTempDir.store(dir, std::memory_order_release);
  }
  return *dir;
}

std::string createTempFile(const char* prefix, const std::string& directory, bool reportErrors) {
  std::string path = platform::createUniqueFile(directory, prefix);
  if (path.empty() && reportErrors) {
    MessageUtil::printMessage("ERROR: Could not create temp file (prefix %s)", prefix != nullptr ? prefix : "");
  }
  return path;
}

namespace {

struct HandedOutFiles {
  std::mutex mutex;
  std::vector<std::string> paths;
};

// Never destroyed: the VM-death clean-up may run while the process ends.
HandedOutFiles& handedOutFiles() {
  static HandedOutFiles* files = new HandedOutFiles();
  return *files;
}

} // namespace

void keepHandedOutTempFile(const std::string& path) {
  HandedOutFiles& files = handedOutFiles();
  std::lock_guard<std::mutex> guard(files.mutex);
  files.paths.push_back(path);
}

void deleteHandedOutTempFiles() {
  std::vector<std::string> paths;
  {
    HandedOutFiles& files = handedOutFiles();
    std::lock_guard<std::mutex> guard(files.mutex);
    paths.swap(files.paths);
  }
  for (const std::string& path : paths) platform::removeFile(path.c_str());
}

jbyteArray wideStringToByteArray(JNIEnv* env, const char* path) {
  if (path == nullptr) {
    return nullptr;
  }
  std::u16string units = utf8ToUtf16(path, std::strlen(path));
  std::vector<jbyte> bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes.push_back(static_cast<jbyte>(u & 0xFF));
    bytes.push_back(static_cast<jbyte>(u >> 8));
  }
  const jsize length = static_cast<jsize>(bytes.size());
  jbyteArray byteArray = env->NewByteArray(length);
  MV_ASSERT_NOT_NULL(byteArray);
  if (length > 0) {
    env->SetByteArrayRegion(byteArray, 0, length, bytes.data());
  }
  return byteArray;
}

} // namespace mervolant
