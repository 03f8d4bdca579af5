#pragma once
#include <cstddef>
#include <string>

namespace mervolant {

// Conversions between the agent's UTF-8 text (paths and names) and UTF-16
// text from or for Java. Malformed input becomes U+FFFD; nothing is dropped
// silently.
std::u16string utf8ToUtf16(const char* text, std::size_t length);
std::string utf16ToUtf8(const char16_t* text, std::size_t length);

// Length of a zero-terminated UTF-16 text, at most `limit` units.
std::size_t utf16Length(const char16_t* text, std::size_t limit);

} // namespace mervolant
