#pragma once

// The session part that owns the class and method registry of a session:
// the lists of all records in registration order, the instrumentation
// filters, the view filters and the pseudo-methods of merged nodes. It sends
// the registry to the front end in increments, answers the filter request
// (command 34) and the descriptor request (command 60), and writes and reads
// the classes section of snapshot files. In the profiled VM it is the live
// class part; in the front end a plain part filled from a snapshot.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <jni.h>

#include "core/FilterList.h"
#include "core/ProfilingSession.h"

namespace mervolant {

class ClassData;
class DataReader;
class DataWriter;
class MethodDesc;

// Pseudo-method slots of merged nodes.
constexpr int kMergedNodeSlots = 12;
// The slot of the "unrecorded" pseudo-method.
constexpr int kUnrecordedSlot = 10;

// Class-count telemetry: loaded-class records counted as filtered and not
// filtered under the instrumentation filters.
extern std::atomic<std::int32_t> gFilteredClassCount;
extern std::atomic<std::int32_t> gUnfilteredClassCount;

class ClassProfilingSession : public ProfilingSessionPart {
 public:
  explicit ClassProfilingSession(ProfilingSession* owner);
  ~ClassProfilingSession() override;

  virtual void addMethod(MethodDesc* method);
  virtual void addClass(ClassData* record);

  // Clears the sent flag of every record (a front end (re)connects).
  void clearSentFlags(JNIEnv* env);
  // The pending descriptors: every method record not yet sent, byte 0, every
  // class record not yet sent, byte 0. Both halves are written under one
  // hold of CLASS_LOCK, so a class never reaches the front end before the
  // class node and package node it points at.
  void writeNewDescriptors(DataWriter* writer);
  void writeClasses(DataWriter* writer, bool onlyUnsent);
  // Answers whether a written method belongs to a class of kind 53.
  bool writeMethods(DataWriter* writer, bool onlyUnsent, bool withStats);
  void writeInstanceSizes(DataWriter* writer);

  // Command 34: a FilterList replaces the view filters; the view states of
  // classes, class nodes and package nodes are recomputed.
  void readFilterSettings(DataReader* reader, JNIEnv* env);
  // The instrumentation filters of a new configuration.
  void setFilters(const std::vector<std::string>& filters, JNIEnv* env);
  void writeFilters(DataWriter* writer);
  void readFilters(DataReader* reader, int version);

  // Section 0 of a snapshot file. Writing answers whether a method belongs
  // to a class of kind 53.
  bool writeSnapshotSection(DataWriter* writer);
  // Reads the section of a snapshot of `version` (the reader positioned
  // after the magic); with a transformer object the front end's names are
  // translated. Stops at the first failed read.
  void readSnapshotSection(DataReader* reader, JNIEnv* env, jobject transformer, int version);

  // Fills the pseudo-method slots for the given pseudo-classes (kinds 50,
  // 51, 52, 53, 81, 82; null records leave their slots empty).
  void createMergedNodeMethods(ClassData* annotation, ClassData* splitFiltered, ClassData* splitUnfiltered,
                               ClassData* splitScript, ClassData* unrecorded, ClassData* filtered);

  int getFilterState(const char* className, bool qualifiedCheck, bool lambdaMode);
  bool isFiltered(const char* className, bool qualifiedCheck);
  int getClassFilterState(const char* className);

  MethodDesc* mergedNodeMethod(int slot) const {
    return slot >= 0 && slot < kMergedNodeSlots ? _mergedNodeMethods[slot] : nullptr;
  }
  const std::vector<ClassData*>& classes() const { return _classes; }
  const std::vector<MethodDesc*>& methods() const { return _methods; }
  const std::vector<char*>& filterStrings() const { return _filterStrings; }
  bool filtersActive() const { return _filtersActive != 0; }
  const FilterList& viewFilters() const { return _viewFilters; }
  ClassData* classClassData() const { return _classClassData; }

 protected:
  void replaceFilterStrings(std::vector<char*> strings);
  void transformNames(JNIEnv* env, jobject transformer);

  std::vector<char*> _filterStrings;  // owned (malloc)
  std::uint8_t _filtersActive = 0;
  std::vector<MethodDesc*> _methods;
  std::vector<ClassData*> _classes;
  MethodDesc* _mergedNodeMethods[kMergedNodeSlots] = {};
  FilterList _viewFilters;
  ClassData* _classClassData = nullptr;
};

// The size that the record of java.lang.Class always holds.
constexpr std::uint32_t kClassInstanceSize = 320;

} // namespace mervolant
