#include "runtime/MessageUtil.h"

#include <string>

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/Environment.h"
#include "platform/Files.h"

namespace mervolant {
namespace MessageUtil {

namespace detail {
std::atomic<int> gDebugLevel{0};
std::atomic<std::uint32_t> gDebugFilter{0xFFFFFFFFu};
} // namespace detail

namespace {

const char kDebugFileName[] = "mervolant.debug.out";

// The path and the opening of the debug file are guarded by this mutex; the
// open file is then read without it. Heap-allocated and never destroyed, so
// threads that log while the process ends never meet a destroyed object.
struct DebugFileState {
  std::mutex mutex;
  std::string path;
  bool pathSet = false;
  std::atomic<std::FILE*> file{nullptr};
};

DebugFileState& state() {
  static DebugFileState* s = new DebugFileState();
  return *s;
}

void initDebugFileNameLocked(DebugFileState& s) {
  if (!s.pathSet) {
    s.path = defaultDebugFileName();
    s.pathSet = true;
  }
}

} // namespace

void printMessage(const char* format, ...) {
  // The whole line goes out in one write, so lines of concurrent threads never interleave.
  static const char kPrefix[] = "Mervolant> ";
  const std::size_t prefixLength = sizeof(kPrefix) - 1;
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small + prefixLength, sizeof(small) - prefixLength - 1, format, args);
  va_end(args);
  if (n < 0) {
    n = 0;
    small[prefixLength] = '\0';
  }
  std::string large;
  char* line = small;
  if (static_cast<std::size_t>(n) >= sizeof(small) - prefixLength - 1) {
    large.resize(prefixLength + static_cast<std::size_t>(n) + 2);
    std::vsnprintf(&large[prefixLength], static_cast<std::size_t>(n) + 1, format, again);
    line = &large[0];
  }
  va_end(again);
  std::memcpy(line, kPrefix, prefixLength);
  line[prefixLength + static_cast<std::size_t>(n)] = '\n';
  std::fwrite(line, 1, prefixLength + static_cast<std::size_t>(n) + 1, stderr);
  std::fflush(stderr);
}

void debugOut(const char* format, ...) {
  std::FILE* f = getDebugFile();
  if (f != nullptr) {
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fflush(f);
  }
}

void debugOutText(const char* text) {
  if (text == nullptr) {
    return;
  }
  std::FILE* f = getDebugFile();
  if (f != nullptr) {
    std::fputs(text, f);
    std::fflush(f);
  }
}

std::FILE* getDebugFile() {
  DebugFileState& s = state();
  std::FILE* f = s.file.load(std::memory_order_acquire);
  if (f != nullptr) {
    return f;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  f = s.file.load(std::memory_order_relaxed);
  if (f == nullptr) {
    initDebugFileNameLocked(s);
    // Like the agent's other files: no link followed, owner-only, never a
    // file of another user.
    f = platform::openPrivateFileForWriting(s.path.c_str());
    printMessage("writing debug output to %s.", s.path.c_str());
    s.file.store(f, std::memory_order_release);
  }
  return f;
}

void setDebugLevel(int level) { detail::gDebugLevel.store(level, std::memory_order_relaxed); }

int getDebugLevel() { return detail::gDebugLevel.load(std::memory_order_relaxed); }

void setDebugFilter(const char* text) {
  static const struct {
    const char* word;
    std::uint32_t bit;
  } kWords[] = {{"instrumentation", DEBUG_INSTRUMENTATION},
                {"communication", DEBUG_COMMUNICATION},
                {"probes", DEBUG_PROBES},
                {"snapshot", DEBUG_SNAPSHOT}};
  std::uint32_t mask = 0;
  if (text != nullptr) {
    for (const auto& w : kWords) {
      if (std::strstr(text, w.word) != nullptr) {
        mask |= w.bit;
      }
    }
  }
  detail::gDebugFilter.store(mask, std::memory_order_relaxed);
}

std::uint32_t getDebugFilter() { return detail::gDebugFilter.load(std::memory_order_relaxed); }

void setDebugFile(const char* path) {
  DebugFileState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.path = path != nullptr ? path : "";
  s.pathSet = true;
}

std::string getDebugFileName() {
  DebugFileState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  initDebugFileNameLocked(s);
  return s.path;
}

std::string defaultDebugFileName() {
  std::string path = platform::userProfileDirectory();
  if (path.empty()) {
    return kDebugFileName;
  }
  if (path.back() != platform::kPathSeparator) {
    path += platform::kPathSeparator;
  }
  return path + kDebugFileName;
}

void initDebugFileName() {
  DebugFileState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  initDebugFileNameLocked(s);
}

std::string printableExcerpt(const char* text, std::size_t length, std::size_t maxBytes) {
  static const char kHex[] = "0123456789abcdef";
  std::size_t shown = length < maxBytes ? length : maxBytes;
  std::string out;
  out.reserve(shown + 32);
  for (std::size_t i = 0; i < shown; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (shown < length) out += " ... (" + std::to_string(length - shown) + " more bytes)";
  return out;
}

} // namespace MessageUtil
} // namespace mervolant

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_util_logging_MessageUtil_debugOut0(JNIEnv* env, jclass,
                                                                                   jstring text) {
  if (env == nullptr || text == nullptr) {
    return;
  }
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) {
    return;
  }
  mervolant::MessageUtil::debugOutText(chars);
  env->ReleaseStringUTFChars(text, chars);
}

JNIEXPORT jint JNICALL Java_com_mervolant_agent_util_logging_MessageUtil_getLoggedSubSystems0(JNIEnv*, jclass) {
  return static_cast<jint>(mervolant::MessageUtil::getDebugFilter());
}

JNIEXPORT jint JNICALL Java_com_mervolant_agent_util_logging_MessageUtil_getDebugLevel0(JNIEnv*, jclass) {
  return mervolant::MessageUtil::getDebugLevel();
}

} // extern "C"
