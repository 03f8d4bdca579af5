#pragma once
#include <cstdint>

#include "runtime/Hashtable.h"

namespace mervolant {

class ClassHierarchyNode;
struct MethodKey;

// Interception flags.
enum InterceptionFlag : std::uint32_t {
  INTERCEPT_OUTER = 0x2,
  INTERCEPT_NO_UPDATE_CHECK = 0x4,
  INTERCEPT_MATCH_SUBSTRING = 0x8,
  INTERCEPT_SUBTYPES = 0x10,
  INTERCEPT_SUBTYPES_ASSUME_MATCH = 0x20,
  INTERCEPT_SUBTYPES_ASSUME_MATCH_IF_NO_RETRANSFORM = 0x40,
  INTERCEPT_JAVA = 0x80,
  INTERCEPT_NO_RETURN_VALUE = 0x100,
  INTERCEPT_ASK_JAVA = 0x200,
  INTERCEPT_NO_ENTER = 0x400,
  INTERCEPT_NO_EXIT = 0x800,
  INTERCEPT_NO_HANDLER = 0x1000,
  INTERCEPT_SKIP_STATIC = 0x2000,
  INTERCEPT_HANDLER_CALLS_EXIT = 0x4000,
  INTERCEPT_ALWAYS_ACTIVE = 0x8000,
  INTERCEPT_PASS_THIS = 0x10000,
  INTERCEPT_REFERENCE_RETURN_ONLY = 0x20000,
};
constexpr std::uint32_t INTERCEPT_ANY_SUBTYPES = 0x70;

// The methods a class-level interception covers: each key is its own value,
// and the set owns its keys (made by createMethodKey).
class MethodKeySet : public MethodKeyHashtable<MethodKey*> {
 public:
  MethodKeySet() = default;
  ~MethodKeySet();
  MethodKeySet(const MethodKeySet&) = delete;
  MethodKeySet& operator=(const MethodKeySet&) = delete;
};

// One interception: surround a method with calls into the Java half. The
// strings, position arrays and method-key set are owned.
struct Interception {
  MethodKeySet* methodKeys = nullptr;
  std::int32_t id = 0;
  std::uint32_t flags = 0;
  char* targetClass = nullptr;   // internal name, or part of one (substring matching)
  char* calleeClass = nullptr;   // both callee strings or neither
  char* calleeMethod = nullptr;
  std::int32_t* enterArgs = nullptr;  // null: all parameters; empty: none
  std::int32_t enterArgCount = 0;
  std::int32_t* exitArgs = nullptr;
  std::int32_t exitArgCount = 0;

  Interception(std::int32_t id, std::uint32_t flags, const char* targetClass, const char* calleeClass,
               const char* calleeMethod, const std::int32_t* enterArgs, std::int32_t enterArgCount,
               const std::int32_t* exitArgs, std::int32_t exitArgCount, MethodKeySet* methodKeys);
  ~Interception();
  Interception(const Interception&) = delete;
  Interception& operator=(const Interception&) = delete;

  // Whether the interception applies to the class and is active. A true
  // answer with a pending target means: unless the class's hierarchy, still
  // incomplete, later proves otherwise. probeGoverned tells that the match is
  // decided by a probe's settings (active or not).
  bool matches(ClassHierarchyNode* node, const char* className, bool* probeGoverned,
               const char** pendingTarget) const;
};

// A zero-terminated copy (null for null).
char* copyCString(const char* text);
// A key over owned copies of the name and signature.
MethodKey* createMethodKey(const char* name, const char* signature);
void destroyMethodKey(MethodKey* key);
// The keys made by createMethodKey and not yet destroyed.
std::int64_t liveMethodKeyCount();

} // namespace mervolant
