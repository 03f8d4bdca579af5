#include "runtime/WideString.h"

namespace mervolant {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

} // namespace

std::u16string utf8ToUtf16(const char* text, std::size_t length) {
  std::u16string out;
  if (text == nullptr) {
    return out;
  }
  out.reserve(length);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < length) {
    unsigned char b = p[i];
    char32_t c;
    std::size_t extra;
    char32_t min;
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
      min = 0x10000;
    } else {
      out += static_cast<char16_t>(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= extra && i + j < length && (p[i + j] & 0xC0) == 0x80; ++j) {
      c = (c << 6) | (p[i + j] & 0x3F);
    }
    if (j <= extra) {
      // Truncated sequence: replace what was there.
      out += static_cast<char16_t>(kReplacement);
      i += j;
      continue;
    }
    i += j;
    // Overlong forms and values past U+10FFFF are malformed; encoded
    // surrogates (as the JVM's modified UTF-8 writes them) pass through.
    if (c < min || c > 0x10FFFF) {
      out += static_cast<char16_t>(kReplacement);
    } else if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16ToUtf8(const char16_t* text, std::size_t length) {
  std::string out;
  if (text == nullptr) {
    return out;
  }
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::size_t utf16Length(const char16_t* text, std::size_t limit) {
  std::size_t n = 0;
  if (text != nullptr) {
    while (n < limit && text[n] != 0) {
      ++n;
    }
  }
  return n;
}

} // namespace mervolant
