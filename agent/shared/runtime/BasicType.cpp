#include "runtime/BasicType.h"

#include <cstring>

namespace mervolant {

int getBasicTypeSize(int code) {
  switch (code) {
  case BT_OBJECT:
  case BT_DOUBLE:
  case BT_LONG:
    return 8;
  case BT_BOOLEAN:
  case BT_BYTE:
    return 1;
  case BT_CHAR:
  case BT_SHORT:
    return 2;
  case BT_FLOAT:
  case BT_INT:
    return 4;
  default:
    return 0;
  }
}

BasicType getBasicTypeFromSignature(char c) {
  switch (c) {
  case 'L':
  case '[':
    return BT_OBJECT;
  case 'Z':
    return BT_BOOLEAN;
  case 'C':
    return BT_CHAR;
  case 'F':
    return BT_FLOAT;
  case 'D':
    return BT_DOUBLE;
  case 'B':
    return BT_BYTE;
  case 'S':
    return BT_SHORT;
  case 'I':
    return BT_INT;
  case 'J':
    return BT_LONG;
  default:
    return BT_NONE;
  }
}

bool StringPairLess::less(const char* aFirst, const char* aSecond, const char* bFirst, const char* bSecond) {
  // strcmp compares as unsigned char.
  const int first = std::strcmp(aFirst, bFirst);
  if (first != 0) {
    return first < 0;
  }
  return std::strcmp(aSecond, bSecond) < 0;
}

} // namespace mervolant
