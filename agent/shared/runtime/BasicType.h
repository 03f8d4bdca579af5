#pragma once
#include <cstdint>

namespace mervolant {

// The type codes of field values, array elements and heap-dump values (the
// basic-type codes of the HPROF heap-dump format). Not the array-kind codes
// of DataWriter::writeJavaArray.
enum BasicType : std::uint8_t {
  BT_NONE = 0,
  BT_OBJECT = 2, // object or array reference
  BT_BOOLEAN = 4,
  BT_CHAR = 5,
  BT_FLOAT = 6,
  BT_DOUBLE = 7,
  BT_BYTE = 8,
  BT_SHORT = 9,
  BT_INT = 10,
  BT_LONG = 11,
};

// The size in bytes of a value of the code (a reference is 8 in every
// build); 0 for any other code.
int getBasicTypeSize(int code);

// The code of a field signature's first character; 0 for any other
// character (including 'V').
BasicType getBasicTypeFromSignature(char c);

// Orders keys made of two NUL-terminated byte strings: the first strings,
// compared as unsigned bytes, decide; only when they are equal do the second
// strings decide the same way.
struct StringPairLess {
  template <class Pair>
  bool operator()(const Pair& a, const Pair& b) const {
    return less(a.first, a.second, b.first, b.second);
  }
  static bool less(const char* aFirst, const char* aSecond, const char* bFirst, const char* bSecond);
};

} // namespace mervolant
