#include "instrument/ConfigurationDiff.h"

#include <cstring>

#include "core/ClassData.h"
#include "core/FilterList.h"
#include "core/MethodDesc.h"
#include "runtime/IntHashSet.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

namespace {

constexpr std::int32_t kFirstBuiltinProbe = 1;
constexpr std::int32_t kLastBuiltinProbe = 126;

std::vector<const char*> entryPointers(const std::vector<std::string>& filters) {
  std::vector<const char*> entries;
  entries.reserve(filters.size());
  for (const std::string& f : filters) entries.push_back(f.c_str());
  return entries;
}

int filterStateUnder(const char* className, const std::vector<std::string>& filters, bool componentDetection) {
  std::vector<const char*> entries = entryPointers(filters);
  return computeClassFilterState(className, entries.data(), int(entries.size()), componentDetection, 0, false);
}

void markClassForRetransform(MethodDesc* method, std::set<ClassData*>* marked) {
  if (method->_class != nullptr) marked->insert(method->_class);
  const IntHashSet* callers = method->callSiteClasses();
  if (callers == nullptr) return;
  auto e = callers->enumerator();
  while (auto* entry = e.nextElement()) {
    marked->insert(reinterpret_cast<ClassData*>(static_cast<std::uintptr_t>(entry->key)));
  }
  method->clearCallSiteClasses();
}

bool hasInterceptorId(const std::vector<std::int32_t>& ids, std::int32_t id) {
  for (std::int32_t i : ids) {
    if (i == id) return true;
  }
  return false;
}

} // namespace

bool addClassNameToSet(ClassNameSet* set, const char* name, std::size_t length) {
  if (name == nullptr || length > kMaxUpdateClassNameLength) return false;
  std::string internal(name, length);
  for (char& c : internal) {
    if (c == '.') c = '/';
  }
  set->insert(std::move(internal));
  return true;
}

void addBuiltinInterceptors(std::vector<std::int32_t>* ids, const SessionSettings* previous,
                            const SessionSettings& settings) {
  for (std::int32_t i = kFirstBuiltinProbe; i <= kLastBuiltinProbe; ++i) {
    if (previous == nullptr) {
      if (!settings.probes[i]) continue;
      ids->push_back(-i);
      MessageUtil::debug(DEBUG_INSTRUMENTATION, 2, "adding builtin interceptor %d (1)\n", int(i));
    } else if (previous->probes[i] != settings.probes[i]) {
      ids->push_back(-i);
      MessageUtil::debug(DEBUG_INSTRUMENTATION, 2, "adding builtin interceptor %d (2)\n", int(i));
    }
  }
}

void addMethodSetClasses(ClassNameSet* classes, const MethodSpecSet& set, const MethodSpecSet* other) {
  auto e = set.enumerator();
  while (auto* entry = e.nextElement()) {
    MethodSpec* spec = entry->value;
    if (spec == nullptr) continue;
    if (other != nullptr && other->containsKey(spec)) continue;
    addClassNameToSet(classes, spec->className, std::size_t(spec->classNameLength));
  }
}

void collectChangedMethodSetClasses(ClassNameSet* classes, const SessionSettings* previous,
                                    const SessionSettings& settings) {
  const MethodSpecSet* sets[] = {&settings.invocationMethods, &settings.splitMethods, &settings.complexityMethods};
  const MethodSpecSet* before[] = {previous ? &previous->invocationMethods : nullptr,
                                   previous ? &previous->splitMethods : nullptr,
                                   previous ? &previous->complexityMethods : nullptr};
  for (int i = 0; i < 3; ++i) addMethodSetClasses(classes, *sets[i], before[i]);
  if (previous == nullptr) return;
  for (int i = 0; i < 3; ++i) addMethodSetClasses(classes, *before[i], sets[i]);
}

void collectChangedExceptionalClasses(ClassNameSet* classes, const MethodSpecSet& applied,
                                      const MethodSpecSet& exceptional) {
  addMethodSetClasses(classes, exceptional, &applied);
  addMethodSetClasses(classes, applied, &exceptional);
}

void copyMethodSpecSet(const MethodSpecSet& source, MethodSpecSet* target) {
  auto e = source.enumerator();
  while (auto* entry = e.nextElement()) {
    const MethodSpec* spec = entry->value;
    if (spec == nullptr) continue;
    MethodSpec* copy = newMethodSpec(spec->className, spec->name, spec->signature, false);
    if (target->containsKey(copy)) {
      deleteMethodSpec(copy);
    } else {
      target->put(copy, copy);
    }
  }
}

bool containsMethod(const MethodSpecSet& set, const char* className, const char* name, const char* signature) {
  if (className == nullptr || name == nullptr || signature == nullptr) return false;
  MethodSpec probe = methodSpecProbe(className, name, std::int32_t(std::strlen(name)), signature,
                                     std::int32_t(std::strlen(signature)));
  return set.containsKey(&probe);
}

bool containsIgnoredMethod(const MethodSpecSet& set, const char* className, const char* name,
                           const char* signature) {
  return containsMethod(set, className, name, signature) || containsMethod(set, className, "*", "*");
}

void assignMethodSetIndexes(MethodSpecSet& set, const MethodSpecSet* previous, std::int32_t* counter) {
  auto e = set.enumerator();
  while (auto* entry = e.nextElement()) {
    MethodSpec* spec = entry->value;
    if (spec == nullptr) continue;
    MethodSpec* old = previous != nullptr ? previous->get(spec) : nullptr;
    if (old != nullptr && old->interceptionId != 0) {
      spec->interceptionId = old->interceptionId;
    } else {
      spec->interceptionId = (*counter)++;
    }
  }
}

void copyMethodSetIndexes(MethodSpecSet& set, const MethodSpecSet* previous) {
  auto e = set.enumerator();
  while (auto* entry = e.nextElement()) {
    MethodSpec* spec = entry->value;
    if (spec == nullptr) continue;
    MethodSpec* old = previous != nullptr ? previous->get(spec) : nullptr;
    spec->interceptionId = old != nullptr ? old->interceptionId : 0;
  }
}

CpuSettingsSnapshot::CpuSettingsSnapshot() : ignoredMethods(0.75f), exceptionalMethods(0.75f) {}

CpuSettingsSnapshot::~CpuSettingsSnapshot() { clear(); }

void CpuSettingsSnapshot::clear() {
  freeMethodSet(ignoredMethods);
  freeMethodSet(exceptionalMethods);
  filters.clear();
  valid = false;
}

void CpuSettingsSnapshot::save(const std::vector<std::string>& appliedFilters, const SessionSettings& previous) {
  clear();
  lineNumbers = previous.lineNumbers;
  componentDetection = previous.componentDetection;
  filters = appliedFilters;
  copyMethodSpecSet(previous.ignoredMethods, &ignoredMethods);
  copyMethodSpecSet(previous.exceptionalMethods, &exceptionalMethods);
  valid = true;
}

int CpuSettingsSnapshot::filterState(const char* className) const {
  return filterStateUnder(className, filters, componentDetection);
}

bool wantsCpuInstrumentation(const SessionSettings& settings) {
  return (settings.instrumentationType == 1 || settings.instrumentationType == 2) && !settings.disableCPUProfiling;
}

bool UpdatePlan::isEmpty() const {
  return markedClassNames.empty() && changedMethodClasses.empty() && changedInterceptorIds.empty() &&
         !retransformAll && !utilConcurrentChanged && !firstAttach;
}

void planCpuChanges(UpdatePlan* plan, const SessionSettings& settings, const std::vector<std::string>& filters,
                    const CpuSettingsSnapshot& snapshot, const RegistryView& registry) {
  if (!plan->cpuWanted) return;
  if (!snapshot.valid) {
    plan->retransformAll = true;
  } else {
    std::set<ClassData*> marked;
    auto changedFilterState = [&](const char* className) {
      return snapshot.filterState(className) != filterStateUnder(className, filters, settings.componentDetection);
    };
    static const std::vector<MethodDesc*> kNoMethods;
    static const std::vector<ClassData*> kNoClasses;
    const std::vector<MethodDesc*>& methods = registry.methods != nullptr ? *registry.methods : kNoMethods;
    const std::vector<ClassData*>& classes = registry.classes != nullptr ? *registry.classes : kNoClasses;
    for (MethodDesc* m : methods) {
      const char* className = m->_class != nullptr ? m->_class->_name : nullptr;
      if (className == nullptr || (registry.excluded && registry.excluded(className))) continue;
      if (changedFilterState(className)) markClassForRetransform(m, &marked);
    }
    for (MethodDesc* m : methods) {
      const char* className = m->_class != nullptr ? m->_class->_name : nullptr;
      if (className == nullptr || m->_name == nullptr || m->_signature == nullptr) continue;
      bool ignoredChanged = containsIgnoredMethod(settings.ignoredMethods, className, m->_name, m->_signature) !=
                            containsIgnoredMethod(snapshot.ignoredMethods, className, m->_name, m->_signature);
      if (ignoredChanged ||
          containsMethod(settings.exceptionalMethods, className, m->_name, m->_signature) !=
              containsMethod(snapshot.exceptionalMethods, className, m->_name, m->_signature)) {
        markClassForRetransform(m, &marked);
      }
    }
    for (ClassData* c : classes) {
      if (c->_name == nullptr || (registry.excluded && registry.excluded(c->_name))) continue;
      if (changedFilterState(c->_name)) marked.insert(c);
    }
    if (settings.lineNumbers != snapshot.lineNumbers) plan->retransformAll = true;
    for (ClassData* c : marked) {
      if (c != nullptr && c->_name != nullptr) addClassNameToSet(&plan->markedClassNames, c->_name, std::strlen(c->_name));
    }
  }
  collectChangedExceptionalClasses(&plan->changedMethodClasses, snapshot.exceptionalMethods,
                                   settings.exceptionalMethods);
}

unsigned classUpdateReasons(const UpdatePlan& plan, const LoadedClassFacts& facts) {
  if (facts.lambdaOrInvoke) return 0;
  unsigned reasons = 0;
  const std::string name(facts.name);
  if ((plan.retransformAll && !facts.excludedPackage && !facts.filtered) || plan.markedClassNames.count(name) != 0) {
    reasons |= REASON_MARKED;
  }
  if (facts.isInterface) return reasons;
  if (plan.cpuWanted && facts.pendingSpecial) reasons |= REASON_SPECIAL_PENDING;
  if (plan.utilConcurrentChanged && name == "java/util/concurrent/locks/LockSupport") reasons |= REASON_LOCK_SUPPORT;
  if (plan.changedMethodClasses.count(name) != 0) reasons |= REASON_METHODS_CHANGED;
  if (facts.interceptionIds != nullptr) {
    for (const ProbeIdRecord& r : *facts.interceptionIds) {
      if (!hasInterceptorId(plan.changedInterceptorIds, r.id)) continue;
      // At the first configuration of an attached agent an open target
      // counts only when the class turns out to be its subclass.
      if (plan.firstAttach && r.pendingTarget != nullptr && facts.isSubclassOf &&
          !facts.isSubclassOf(r.pendingTarget)) {
        continue;
      }
      reasons |= REASON_INTERCEPTIONS_CHANGED;
      break;
    }
  }
  return reasons;
}

namespace {

// Bytes after the tag of a constant of a valid class file; -1 for a tag
// that none has (Utf8 entries are sized by their length).
int constantSize(std::uint8_t tag) {
  switch (tag) {
    case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18:
      return 4;
    case 5: case 6:
      return 8;
    case 7: case 8: case 16: case 19: case 20:
      return 2;
    case 15:
      return 3;
    default:
      return -1;
  }
}

std::uint16_t u16At(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

} // namespace

bool scanForSleepAndParkCalls(std::int32_t count, const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || count <= 1) return false;
  // Pass 1: the NameAndType of every Methodref; pass 2 (same walk, by
  // index): the Utf8 entries of the names and descriptors looked for and the
  // NameAndType pairs.
  std::set<std::uint16_t> methodrefNameAndTypes;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> nameAndTypes(std::size_t(count), {0, 0});
  std::uint16_t sleepName = 0, parkName = 0, sleepDesc = 0, parkDesc = 0;
  std::size_t pos = 0;
  for (std::int32_t index = 1; index < count && pos < length; ++index) {
    std::uint8_t tag = bytes[pos++];
    if (tag == 1) {
      if (pos + 2 > length) return false;
      std::size_t n = u16At(bytes + pos);
      pos += 2;
      if (pos + n > length) return false;
      const char* text = reinterpret_cast<const char*>(bytes + pos);
      auto is = [&](const char* s) { return n == std::strlen(s) && std::memcmp(text, s, n) == 0; };
      if (is("sleep")) sleepName = std::uint16_t(index);
      else if (is("park")) parkName = std::uint16_t(index);
      else if (is("(J)V")) sleepDesc = std::uint16_t(index);
      else if (is("(ZJ)V")) parkDesc = std::uint16_t(index);
      pos += n;
      continue;
    }
    int size = constantSize(tag);
    if (size < 0) {
      MessageUtil::printMessage("invalid constant pool entry with unknown tag %d", int(tag));
      return false;
    }
    if (pos + std::size_t(size) > length) return false;
    if (tag == 10) methodrefNameAndTypes.insert(u16At(bytes + pos + 2));
    if (tag == 12) nameAndTypes[std::size_t(index)] = {u16At(bytes + pos), u16At(bytes + pos + 2)};
    pos += std::size_t(size);
    if (tag == 5 || tag == 6) ++index;
  }
  for (std::uint16_t nt : methodrefNameAndTypes) {
    if (nt == 0 || nt >= nameAndTypes.size()) continue;
    auto pair = nameAndTypes[nt];
    if ((sleepName != 0 && pair.first == sleepName && pair.second == sleepDesc && sleepDesc != 0) ||
        (parkName != 0 && pair.first == parkName && pair.second == parkDesc && parkDesc != 0)) {
      return true;
    }
  }
  return false;
}

} // namespace mervolant
