#include "runtime/FatalAssert.h"

#include <cstdio>

#include "platform/Process.h"

namespace mervolant {

void fatalAssertion(const char* what, const char* file, int line) {
  std::fprintf(stderr, "Mervolant> Assertion failed: %s, file %s, line %d\n", what, file, line);
  platform::abortProcess();
}

} // namespace mervolant
