#pragma once

// What a new configuration changes for the classes that are already loaded:
// the built-in probes switched on or off, the classes named by changed method
// sets, the classes whose CPU instrumentation changes against the settings
// the loaded classes were instrumented with, and, per loaded class, whether
// it must pass through the transformer again. Nothing here calls the JVM;
// the configuration update feeds it and acts on the answers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/SessionSettings.h"
#include "instrument/InterceptionRegistry.h"

namespace mervolant {

class ClassData;
class ClassHierarchyNode;
class MethodDesc;

// Internal class names (slashes) of the update sets.
using ClassNameSet = std::set<std::string>;

// The longest class name the update sets keep: the transformer refuses
// classes with longer names (its name buffer holds 8,191 characters), so no
// longer name can belong to a class whose instrumentation could change.
constexpr std::size_t kMaxUpdateClassNameLength = 8191;

// Adds the name with '.' turned into '/'; false (nothing added) for a name
// longer than kMaxUpdateClassNameLength.
bool addClassNameToSet(ClassNameSet* set, const char* name, std::size_t length);

// The built-in interceptor ids (-1 to -126) whose probe changed: without
// previous settings those switched on, otherwise those that differ.
void addBuiltinInterceptors(std::vector<std::int32_t>* ids, const SessionSettings* previous,
                            const SessionSettings& settings);

// The class of each entry of `set` that `other` (when given) lacks.
void addMethodSetClasses(ClassNameSet* classes, const MethodSpecSet& set, const MethodSpecSet* other);
// The classes of added (and, with previous settings, removed) entries of the
// custom-probe, split and complexity sets.
void collectChangedMethodSetClasses(ClassNameSet* classes, const SessionSettings* previous,
                                    const SessionSettings& settings);
// The classes of exceptional methods added or removed against `applied`.
void collectChangedExceptionalClasses(ClassNameSet* classes, const MethodSpecSet& applied,
                                      const MethodSpecSet& exceptional);

// Copies of the entries (class, method, descriptor) of `source` into `target`.
void copyMethodSpecSet(const MethodSpecSet& source, MethodSpecSet* target);
// An entry for exactly this method.
bool containsMethod(const MethodSpecSet& set, const char* className, const char* name, const char* signature);
// An entry for the method, or for every method of its class ("*", "*").
bool containsIgnoredMethod(const MethodSpecSet& set, const char* className, const char* name,
                           const char* signature);

// Split and complexity interception ids: an entry that the previous set held
// with an id keeps it, any other takes the counter's value (the counter then
// advances).
void assignMethodSetIndexes(MethodSpecSet& set, const MethodSpecSet* previous, std::int32_t* counter);
// Every entry takes the id of the equal previous entry (0 without one).
void copyMethodSetIndexes(MethodSpecSet& set, const MethodSpecSet* previous);

// The settings that the loaded classes were instrumented with, kept when a
// configuration with CPU instrumentation is replaced.
struct CpuSettingsSnapshot {
  CpuSettingsSnapshot();
  ~CpuSettingsSnapshot();
  CpuSettingsSnapshot(const CpuSettingsSnapshot&) = delete;
  CpuSettingsSnapshot& operator=(const CpuSettingsSnapshot&) = delete;

  // Replaces the snapshot with the given filters and the previous settings.
  void save(const std::vector<std::string>& filters, const SessionSettings& previous);
  void clear();
  // The filter state of a class under the snapshot's filters.
  int filterState(const char* className) const;

  bool valid = false;
  bool lineNumbers = false;
  bool componentDetection = false;
  std::vector<std::string> filters;
  MethodSpecSet ignoredMethods;
  MethodSpecSet exceptionalMethods;
};

// Whether a configuration asks for CPU instrumentation.
bool wantsCpuInstrumentation(const SessionSettings& settings);

// What a configuration changes, before the loaded classes are looked at.
struct UpdatePlan {
  std::vector<std::int32_t> changedInterceptorIds;
  ClassNameSet changedMethodClasses;
  ClassNameSet markedClassNames;
  bool cpuWanted = false;
  bool retransformAll = false;
  bool utilConcurrentChanged = false;
  // The first configuration of an attached agent: every loaded class is
  // examined, not only those a change names.
  bool firstAttach = false;

  // Nothing can need retransformation.
  bool isEmpty() const;
};

// The registry as the plan sees it; `excluded` is the package exclusion.
struct RegistryView {
  const std::vector<MethodDesc*>* methods = nullptr;
  const std::vector<ClassData*>* classes = nullptr;
  std::function<bool(const char* className)> excluded;
};

// The CPU part of the plan (retransformAll, markedClassNames and the
// exceptional classes of changedMethodClasses) for the new settings and
// filters against the snapshot. The caller holds CLASS_LOCK: the caller sets
// of the marked method records are emptied.
void planCpuChanges(UpdatePlan* plan, const SessionSettings& settings, const std::vector<std::string>& filters,
                    const CpuSettingsSnapshot& snapshot, const RegistryView& registry);

// What is known about one loaded class when its reasons are decided.
struct LoadedClassFacts {
  const char* name = "";  // internal name
  bool isInterface = false;
  bool excludedPackage = false;
  bool filtered = false;          // under the new filters
  bool pendingSpecial = false;    // special class parked while CPU instrumentation was off
  bool lambdaOrInvoke = false;
  // The built-in interception ids recorded for the class when it was
  // transformed, and a test for an open target (null: every target counts).
  const std::vector<ProbeIdRecord>* interceptionIds = nullptr;
  std::function<bool(const char* target)> isSubclassOf;
};

enum UpdateReason : unsigned {
  REASON_MARKED = 1,
  REASON_SPECIAL_PENDING = 2,
  REASON_LOCK_SUPPORT = 4,
  REASON_METHODS_CHANGED = 8,
  REASON_INTERCEPTIONS_CHANGED = 16,
};

// The reasons (UpdateReason bits) of the plan that retransform the class;
// 0 for lambda and invoke classes, which are never retransformed.
unsigned classUpdateReasons(const UpdatePlan& plan, const LoadedClassFacts& facts);

// The constant-pool scan of an attach: Methodrefs of sleep(J)V or
// park(ZJ)V. `bytes` is the raw pool without its count, `count` the pool's
// entry count (index 0 included). An entry with a tag that no valid class
// file holds ends the scan with a console line and false; all valid tags are
// scanned.
bool scanForSleepAndParkCalls(std::int32_t count, const std::uint8_t* bytes, std::size_t length);

} // namespace mervolant
