#include "runtime/String.h"

#include <cstring>
#include <typeinfo>

#include "runtime/Pooled.h"

namespace mervolant {

String* String::create(const char* c, std::int32_t len) {
  String* s = Pooled<String>::obtain();
  s->chars = c;
  s->length = len;
  s->hash = 0;
  return s;
}

void String::release(String* s) {
  Pooled<String>::release(s);
}

bool String::isExactlyString(const Object* obj) {
  return obj != nullptr && typeid(*obj) == typeid(String);
}

bool String::isInstanceOf(const char* name) const {
  return std::strcmp(name, "String") == 0 || Object::isInstanceOf(name);
}

bool String::sameBytes(const char* a, std::int32_t aLength, const char* b, std::int32_t bLength) {
  if (aLength != bLength) {
    return false;
  }
  if (aLength <= 0 || a == b) {
    return true;
  }
  return std::strncmp(a, b, static_cast<std::size_t>(aLength)) == 0;
}

bool String::equals(const Object* other) const {
  const String* o = dynamic_cast<const String*>(other);
  return o != nullptr && sameBytes(chars, length, o->chars, o->length);
}

std::int32_t String::hashCode() const {
  if (hash == 0) {
    hash = javaStyleHash(0, chars, length);
  }
  return hash;
}

} // namespace mervolant
