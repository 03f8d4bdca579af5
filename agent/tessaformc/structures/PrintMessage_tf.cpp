#include "tessaformc/structures/PrintMessage_tf.h"

#include <cstdarg>
#include <cstdio>

namespace tessaform {

namespace {

void printLine(std::FILE* stream, const char* prefix, const char* format, va_list args) {
    std::fputs(prefix, stream);
    std::vfprintf(stream, format, args);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void printErrorMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLine(stderr, "[error]", format, args);
    va_end(args);
}

void printWarningMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLine(stdout, "[warning]", format, args);
    va_end(args);
}

void printDebugMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLine(stdout, "[debug]", format, args);
    va_end(args);
}

}  // namespace tessaform
