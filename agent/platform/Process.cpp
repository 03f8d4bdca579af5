/*
 * Flushes standard output and error before ending the process, because _exit leaves stdio buffers
 * unwritten.
 */
#include "platform/Process.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace mervolant {
namespace platform {

void exitProcessNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void abortProcess() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::abort();
}

} // namespace platform
} // namespace mervolant
