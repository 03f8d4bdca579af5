#pragma once

namespace tessaform {

// The class-file library's own console lines: "[error]" on standard error,
// "[warning]" and "[debug]" on standard output, each followed by a newline.
void printErrorMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printWarningMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printDebugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessaform
