#pragma once

// The agent's record of one method, or of a pseudo-method that stands for a
// group of nodes (merged nodes, a whole class, a package). Call-tree nodes
// point at method records; instrumented code refers to them by id
// (table << 16) | (slot + 2), tables of 5000 records that never move; the
// front end and snapshots identify them by address.

#include <cstdint>

#include <jni.h>

#include "core/MethodStats.h"
#include "runtime/BlockPool.h"

namespace mervolant {

class ClassData;
class ClassProfilingSession;
class DataReader;
class DataWriter;
class IntHashSet;
class ViewFilterProvider;

// Kinds of method records.
enum MethodKind : std::uint8_t {
  METHOD_KIND_DEFAULT = 0,
  METHOD_KIND_INSTRUMENTATION = 1,  // "__vyk_..." added by the instrumentation
  METHOD_KIND_NET_IO = 2,
  METHOD_KIND_C1 = 4,               // "C1:...1" of the annotation class
  METHOD_KIND_SLEEP = 8,            // "__vyk_sleep"
};

class MethodDesc {
 public:
  static constexpr std::uint32_t kTableSize = 5000;

  MethodDesc();
  // A pseudo-method or node outside the pool, signature "()V"; with a class
  // part and a class name its filter states come from that part.
  MethodDesc(ClassData* owner, const char* name, int nameLength, ClassProfilingSession* part = nullptr,
             const char* className = nullptr);
  ~MethodDesc();
  MethodDesc(const MethodDesc&) = delete;
  MethodDesc& operator=(const MethodDesc&) = delete;

  void init(ClassData* owner, const char* name, int nameLength, const char* signature, int signatureLength,
            ClassProfilingSession* part, const char* className);
  void setName(const char* chars, int length);
  void classifyKind();
  void updateIgnored();
  void updateFilterState(ClassProfilingSession* part);
  int getFilterState(bool keepUnqualified, bool filterSpecial, bool proxiesByName, bool filterKind2) const;
  int getViewFilterState(bool filterSpecial, bool filterKind2, ViewFilterProvider* provider, bool clearWithKind2) const;

  // Stream form (byte 1 first), without the statistics.
  void write(DataWriter& writer) const;
  // The snapshot form after the presence byte: id, class reference, name,
  // signature (and a dropped byte for versions 49 to 9999).
  void read(DataReader& reader, int version);

  // Adds a class record to the call-site classes (the set is made on first use).
  void addCallSiteClass(ClassData* record);
  const IntHashSet* callSiteClasses() const { return _callSiteClasses; }
  // Empties the call-site classes (their calls are instrumented again).
  void clearCallSiteClasses();

  bool isServletMethod() const;
  std::uint64_t address() const { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this)); }

  std::int64_t _autoTuneTime = 0;
  std::uint32_t _autoTuneCount = 0;
  std::uint32_t _id = 0;
  ClassData* _class = nullptr;
  char* _name = nullptr;       // owned (malloc)
  char* _signature = nullptr;  // owned (malloc)
  ClassData* _displayClass = nullptr;
  std::uint8_t _ignored = 0;
  std::uint8_t _filteredWithoutExemption = 0;
  std::uint8_t _sent = 0;
  std::uint8_t _wrappedNative = 0;
  std::uint8_t _kind = 0;
  std::uint8_t _instrumentationMarks = 0;
  std::uint8_t _filterState = 0;
  std::uint8_t _viewFilterState = 0;
  MethodStats _stats;

 private:
  IntHashSet* _callSiteClasses = nullptr;  // owned, null while empty
};

// The method statistics of a record in the stream (int 0 while none are
// recorded) and their reading from a snapshot of `version` (core/MethodStats).
void writeMethodStats(DataWriter& writer, const MethodDesc* method);
void readMethodStats(DataReader& reader, MethodDesc* method, int version);

// The next record of the method pool, its id set (the caller holds CLASS_LOCK).
MethodDesc* allocMethodDesc();
// The method tables: table ids have 16 bits, so the pool's vector of tables
// covers every table that can be addressed. Taking records is guarded by
// CLASS_LOCK.
extern BlockPool<MethodDesc, MethodDesc::kTableSize, 0x10000> gMethodDescTables;
// The pooled record of an id, or null (ids 0 and 1 and unallocated slots).
// Tables are published with release stores and never move: no lock needed.
// Inline: every instrumented entry and exit looks its method up.
inline MethodDesc* getMethodDescById(std::uint32_t id) {
  if (id < 2) return nullptr;
  return gMethodDescTables.at(id >> 16, (id - 2) & 0xffff);
}
// The number of method tables created so far.
std::uint32_t methodDescTableCount();

// 0, 1 (RemoteRef.invoke, or in the settings' ignored-method set) or 2
// (synthetic "access$..." methods).
int isIgnoredMethod(const char* className, const char* name, int nameLength, const char* signature,
                    int signatureLength);

} // namespace mervolant
