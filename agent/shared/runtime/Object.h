#pragma once
#include <cstdint>
#include <cstring>

#include "runtime/PoolMember.h"

namespace mervolant {

// Root of the agent's small object model: run-time type tests by class name,
// and the equality and hash that the chained hash tables use for object keys.
// Subclasses answer getClassName() with their own name and override
// isInstanceOf() to also accept the names of the bases they list.
class Object : public PoolMember {
public:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;

  virtual const char* getClassName() const { return "Object"; }

  // True when `name` is this object's class name. Subclasses accept their
  // listed bases and then fall back to this rule, so "Object" itself is never
  // accepted for a subclass.
  virtual bool isInstanceOf(const char* name) const {
    return std::strcmp(name, getClassName()) == 0;
  }

  virtual bool equals(const Object* /*other*/) const { return false; }
  virtual std::int32_t hashCode() const { return 0; }

  virtual ~Object() = default;
};

} // namespace mervolant
