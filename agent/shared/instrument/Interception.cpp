#include "instrument/Interception.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "core/LiveProfilingSession.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "instrument/ClassHierarchy.h"
#include "instrument/InterceptionRegistry.h"
#include "runtime/MethodKey.h"

namespace mervolant {

namespace {

std::int32_t* copyPositions(const std::int32_t* values, std::int32_t count) {
  if (values == nullptr) return nullptr;
  auto* out = new std::int32_t[std::size_t(count < 0 ? 0 : count) + 1]();
  for (std::int32_t i = 0; i < count; ++i) out[i] = values[i];
  return out;
}

} // namespace

char* copyCString(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::strlen(text);
  char* s = new char[n + 1];
  std::memcpy(s, text, n + 1);
  return s;
}

namespace {

std::atomic<std::int64_t> gLiveMethodKeys{0};

} // namespace

std::int64_t liveMethodKeyCount() { return gLiveMethodKeys.load(std::memory_order_relaxed); }

MethodKey* createMethodKey(const char* name, const char* signature) {
  gLiveMethodKeys.fetch_add(1, std::memory_order_relaxed);
  auto* key = new MethodKey();
  key->name = copyCString(name);
  key->nameLength = name != nullptr ? std::int32_t(std::strlen(name)) : 0;
  key->signature = copyCString(signature);
  key->signatureLength = signature != nullptr ? std::int32_t(std::strlen(signature)) : 0;
  return key;
}

void destroyMethodKey(MethodKey* key) {
  if (key == nullptr) return;
  gLiveMethodKeys.fetch_sub(1, std::memory_order_relaxed);
  delete[] key->name;
  delete[] key->signature;
  delete key;
}

Interception::Interception(std::int32_t id_, std::uint32_t flags_, const char* target, const char* callee,
                           const char* method, const std::int32_t* enter, std::int32_t enterCount,
                           const std::int32_t* exit, std::int32_t exitCount, MethodKeySet* keys)
    : methodKeys(keys), id(id_), flags(flags_) {
  targetClass = copyCString(target);
  for (char* c = targetClass; c != nullptr && *c != '\0'; ++c) {
    if (*c == '.') *c = '/';
  }
  if (callee != nullptr && method != nullptr) {
    calleeClass = copyCString(callee);
    calleeMethod = copyCString(method);
  }
  enterArgs = copyPositions(enter, enterCount);
  enterArgCount = enter != nullptr ? enterCount : 0;
  exitArgs = copyPositions(exit, exitCount);
  exitArgCount = exit != nullptr ? exitCount : 0;
}

Interception::~Interception() {
  delete[] targetClass;
  delete[] calleeClass;
  delete[] calleeMethod;
  delete[] enterArgs;
  delete[] exitArgs;
  delete methodKeys;
}

MethodKeySet::~MethodKeySet() {
  std::vector<MethodKey*> keys;
  for (auto en = enumerator(); en.hasMoreElements();) keys.push_back(en.nextElement()->key);
  // The table's entries go first: they hash their keys.
  clear();
  for (MethodKey* k : keys) destroyMethodKey(k);
}

bool Interception::matches(ClassHierarchyNode* node, const char* className, bool* probeGoverned,
                           const char** pendingTarget) const {
  *probeGoverned = false;
  *pendingTarget = nullptr;
  if (gIbmVm && id == -10) return false;
  if (targetClass != nullptr) {
    if ((flags & INTERCEPT_ANY_SUBTYPES) != 0) {
      if (!isSubclassOf(node, targetClass)) {
        if (isComplete(node)) return false;
        bool canRetransform = gJvmti11 && !gIbmVm;
        if ((flags & INTERCEPT_SUBTYPES_ASSUME_MATCH) == 0 &&
            (canRetransform || (flags & INTERCEPT_SUBTYPES_ASSUME_MATCH_IF_NO_RETRANSFORM) == 0)) {
          *pendingTarget = targetClass;
        }
      }
    } else if ((flags & INTERCEPT_MATCH_SUBSTRING) != 0) {
      if (className == nullptr || std::strstr(className, targetClass) == nullptr) return false;
    } else if (className == nullptr || std::strcmp(className, targetClass) != 0) {
      return false;
    }
  }
  if ((gAttached && !gJvmti123 && id == -10) || id == -5) return false;
  if ((flags & INTERCEPT_JAVA) != 0) return true;
  *probeGoverned = true;
  if (id > 0 || (flags & INTERCEPT_ALWAYS_ACTIVE) != 0) return true;
  if (id == -39 || id == -10 || id == -7 || id == -6) return true;
  const SessionSettings* settings = gSession->_settings;
  if (settings == nullptr) return false;
  return settings->isProbeEnabled(-id) || (id == -4 && settings->componentDetection);
}

} // namespace mervolant
