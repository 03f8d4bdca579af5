#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include <jni.h>

// Console messages and the debug log.
//
// Console messages always go to standard error, one line each, behind the
// prefix "Mervolant> ". Debug messages go to the debug file, and only when
// their level and subsystem pass the filter that the agent options or the
// front end set. The debug file is opened on the first message that needs it.

namespace mervolant {

// Subsystem bits of a debug message; the filter mask selects them.
enum DebugSubsystem : std::uint32_t {
  DEBUG_ANY = 0,               // written whatever the filter
  DEBUG_INSTRUMENTATION = 2,   // "instrumentation"
  DEBUG_COMMUNICATION = 4,     // "communication"
  DEBUG_PROBES = 8,            // "probes"
  DEBUG_SNAPSHOT = 0x100,      // "snapshot"
};

namespace MessageUtil {

namespace detail {
extern std::atomic<int> gDebugLevel;
extern std::atomic<std::uint32_t> gDebugFilter;
} // namespace detail

// "Mervolant> " + the formatted text + a newline, to standard error, flushed.
void printMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The formatted text to the debug file without any level or subsystem test.
void debugOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline bool isDebugEnabled(std::uint32_t subsystem, int level) {
  return level <= detail::gDebugLevel.load(std::memory_order_relaxed) &&
         (subsystem == 0 || (subsystem & detail::gDebugFilter.load(std::memory_order_relaxed)) != 0);
}

// The formatted text, unchanged (callers end it with "\n"), to the debug file
// when the subsystem and level are enabled. With the level off this costs one
// compare and branch at the call site: the function is always inlined and
// hands its arguments on unchanged. With GCC the compiler also checks them
// against the format like printf's.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((always_inline, format(printf, 3, 4))) inline void debug(std::uint32_t subsystem, int level,
                                                                        const char* format, ...) {
  if (__builtin_expect(isDebugEnabled(subsystem, level), 0)) {
    debugOut(format, __builtin_va_arg_pack());
  }
}
#else
template <typename... Args>
inline void debug(std::uint32_t subsystem, int level, const char* format, Args... args) {
  if (__builtin_expect(isDebugEnabled(subsystem, level), 0)) {
    debugOut(format, args...);
  }
}
#endif

// Writes the text itself (never used as a format) to the debug file, unfiltered.
void debugOutText(const char* text);

// The debug file, opened (truncated) on first use; null when it cannot be
// opened, in which case the next call tries again.
std::FILE* getDebugFile();

// Level: the value of the "debug=" option, or the front end's setting.
void setDebugLevel(int level);
int getDebugLevel();

// Filter mask from the text of the "debugFilter=" option: 0, plus the bit of
// every subsystem word found anywhere in the text.
void setDebugFilter(const char* text);
std::uint32_t getDebugFilter();

// Path of the debug file ("debugFile=" option). Has no effect once the file
// is open.
void setDebugFile(const char* path);

// The path of the debug file: the one set, else "mervolant.debug.out" in the
// user's profile directory (or the current directory without one).
std::string getDebugFileName();

// Sets the default path when none has been set.
void initDebugFileName();

// "mervolant.debug.out" in the user's profile directory, or in the current
// directory when there is none.
std::string defaultDebugFileName();

// A copy of at most `maxBytes` bytes of outside text that is safe to print
// on one console or log line: control characters, the backslash and bytes
// beyond ASCII become escapes (\n, \t, \r, \\ and \xNN), and
// a cut text ends with " ... (N more bytes)".
std::string printableExcerpt(const char* text, std::size_t length, std::size_t maxBytes);

} // namespace MessageUtil
} // namespace mervolant

extern "C" {
JNIEXPORT void JNICALL Java_com_mervolant_agent_util_logging_MessageUtil_debugOut0(JNIEnv* env, jclass clazz,
                                                                                   jstring text);
JNIEXPORT jint JNICALL Java_com_mervolant_agent_util_logging_MessageUtil_getLoggedSubSystems0(JNIEnv* env,
                                                                                             jclass clazz);
JNIEXPORT jint JNICALL Java_com_mervolant_agent_util_logging_MessageUtil_getDebugLevel0(JNIEnv* env,
                                                                                       jclass clazz);
}
