#pragma once

// The agent's one fatal assertion: a broken invariant, or a Java class or
// method of the agent's Java half that cannot be found, reports the expression
// (or variable), the source file and the line on standard error with the
// console prefix and ends the process.

namespace mervolant {

[[noreturn]] void fatalAssertion(const char* what, const char* file, int line);

} // namespace mervolant

#define MV_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : ::mervolant::fatalAssertion(#expr, __FILE__, __LINE__))

// For a value that must not be null (a JNI lookup, say): reports its name.
#define MV_ASSERT_NOT_NULL(var) \
  ((var) != nullptr ? static_cast<void>(0) : ::mervolant::fatalAssertion(#var, __FILE__, __LINE__))
