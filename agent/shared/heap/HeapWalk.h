#pragma once

// One heap walk into a dump file: the JVMTI callbacks of FollowReferences
// (or, without JVMTI 1.1, IterateOverReachableObjects) and the record
// writers they share. JVMTI callbacks get no context of the dump, so the walk
// in progress is reached through one global; only one walk runs at a time
// (the heap-dump part's dump mutex).
//
// The callbacks run on the VM thread while the dumping thread waits in the
// walk holding THREAD_LOCK and HEAP_LOCK: they take no raw monitor, call no
// JNI or JVMTI function, print nothing and use no thread-local state. What
// goes wrong in them is counted and reported by the dumping thread after the
// walk.

#include <cstdint>
#include <vector>

#include <jni.h>
#include <jvmti.h>

#include "runtime/OpenHashMap.h"

namespace mervolant {

class CallStackTree;
class CheckedFileDataWriter;
class ClassData;
class Heapdump;

// What the walk reported of one class object.
struct DumpClassRecord {
  std::vector<std::uint64_t> constantPool;  // tags of constant-pool references
  std::vector<std::uint64_t> interfaces;    // tags of the direct interfaces' class objects
  std::uint64_t loader = 0;                 // tag of its loader as reported, 0 none
  std::uint64_t classObject = 0;            // tag of the java.lang.Class instance
  ClassData* cls = nullptr;
  std::int64_t staticBlock = -1;            // offset in the block file, -1 none
};

// An object of the JVMTI 1.0 walk (and an IBM primitive array) whose record
// waits for its references.
struct PendingObject {
  ClassData* cls;
  std::uint32_t sizeUnits;
};

// What a walk leaves to be reported.
struct HeapWalkReport {
  std::int64_t placeholders = 0;       // objects without a class record: type-0 records
  std::int64_t unknownTypes = 0;       // primitive values of an unknown type, not written
  std::int64_t blockFailures = 0;      // static values that the block file could not take
  std::int64_t objectRecords = 0;
};

class HeapWalk {
 public:
  HeapWalk(Heapdump* part, CheckedFileDataWriter* writer, JNIEnv* env, bool times, bool nodes, bool primitiveData,
           bool jvmti11, bool ibm, CallStackTree* unrecordedChild);
  ~HeapWalk();
  HeapWalk(const HeapWalk&) = delete;
  HeapWalk& operator=(const HeapWalk&) = delete;

  // Steps 9 to 16 of a dump: the walk, the objects left in the tables, the
  // class-object records, the end of records and the previous mark mode.
  // The caller holds THREAD_LOCK and HEAP_LOCK. False when the VM's walk
  // failed (after its console message).
  bool walk(jvmtiEnv* ti, std::uint32_t (*startGeneration)(void* context), void* context);
  // The distinct non-null methods of the stack roots.
  const ulib::open_hash_set<std::uint64_t>& frameMethods() const { return _frameMethods; }
  const HeapWalkReport& report() const { return _report; }

  // The callbacks (public for the VM's function tables).
  static jint JNICALL onHeapReference(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                      jlong classTag, jlong referrerClassTag, jlong size, jlong* tagPtr,
                                      jlong* referrerTagPtr, jint length, void* userData);
  static jint JNICALL onPrimitiveField(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                       jlong objectClassTag, jlong* objectTagPtr, jvalue value,
                                       jvmtiPrimitiveType valueType, void* userData);
  static jint JNICALL onArrayPrimitiveValue(jlong classTag, jlong size, jlong* tagPtr, jint count,
                                            jvmtiPrimitiveType elementType, const void* elements, void* userData);
  static jvmtiIterationControl JNICALL onHeapRoot(jvmtiHeapRootKind kind, jlong classTag, jlong size,
                                                  jlong* tagPtr, void* userData);
  static jvmtiIterationControl JNICALL onStackReference(jvmtiHeapRootKind kind, jlong classTag, jlong size,
                                                        jlong* tagPtr, jlong threadTag, jint depth,
                                                        jmethodID method, jint slot, void* userData);
  static jvmtiIterationControl JNICALL onObjectReference(jvmtiObjectReferenceKind kind, jlong classTag,
                                                         jlong size, jlong* tagPtr, jlong referrerTag,
                                                         jint referrerIndex, void* userData);

  // The record writers.
  std::uint64_t registerDumpObject(jlong* tagPtr, ClassData* cls, std::int64_t size, std::int32_t length);
  jvmtiIterationControl writeRootRecord(int rootKind, jlong classTag, std::int64_t size, std::int32_t length,
                                        jlong* tagPtr);
  jvmtiIterationControl writeStackRootRecord(int rootKind, jlong classTag, std::int64_t size, std::int32_t length,
                                             jlong* tagPtr, jmethodID method, jlong threadId);
  jvmtiIterationControl writeReferenceRecord(int kind, jlong classTag, std::int64_t size, std::int32_t length,
                                             jlong* tagPtr, std::uint64_t referrerTag, std::int32_t index,
                                             jlong referrerClassTag);
  bool writeObjectRecord(std::uint64_t tag, jlong classTag, int elementType, std::int64_t byteSize);
  void writeObjectAllocation(std::uint64_t tag, ClassData* cls, std::uint32_t sizeUnits, std::int32_t length,
                             int typeCode);
  void writeClassObjectRecord(DumpClassRecord* record);
  DumpClassRecord* getClassObjectRecord(std::uint64_t tag);
  std::int32_t instanceFieldPosition(std::int32_t index);

 private:
  CallStackTree* allocationNodeOf(const CallStackTree* node, bool classObject);
  void closeOpenList();
  void writeStaticValue(std::uint64_t classTag, std::int32_t index, const void* bytes, int expectedType,
                        bool reference);
  bool takePacked(std::uint64_t tag, std::uint64_t* value);
  ClassData* findClassByTag(jlong classTag);

  Heapdump* _part;
  CheckedFileDataWriter* _writer;
  JNIEnv* _env;
  bool _times;
  bool _nodes;
  bool _primitiveData;
  bool _jvmti11;
  bool _ibm;
  CallStackTree* _unrecordedChild;

  bool _fieldListOpen = false;
  bool _elementListOpen = false;
  std::uint64_t _lastObject = 0;
  ClassData* _lastClass = nullptr;
  ClassData* _classOfClass = nullptr;
  // The last allocation node mapped into the allocation tree, and its counterpart.
  const CallStackTree* _lastNode = nullptr;
  CallStackTree* _lastMapped = nullptr;

  struct ClassCacheEntry {
    jlong tag = 0;
    ClassData* cls = nullptr;
  };
  static constexpr std::size_t kClassCacheSize = 64;
  ClassCacheEntry _classCache[kClassCacheSize];
  std::uint64_t _lastClassObject = 0;
  // Field positions by JVMTI index, per class.
  ulib::open_hash_map<const ClassData*, std::vector<std::int32_t>*> _positions;
  const ClassData* _positionsClass = nullptr;
  std::vector<std::int32_t>* _positionsOfClass = nullptr;

  ulib::open_hash_map<std::uint64_t, ClassData*> _objectClasses;
  ulib::open_hash_map<std::uint64_t, PendingObject> _pendingObjects;
  ulib::open_hash_map<std::uint64_t, std::uint64_t> _packedSizes;
  ulib::open_hash_map<ClassData*, DumpClassRecord*> _classRecords;
  std::vector<DumpClassRecord*> _classRecordOrder;
  ulib::open_hash_set<std::uint64_t> _classObjects;
  std::vector<std::uint64_t> _classObjectOrder;
  // java.lang.Class instances whose type-2 record the walk wrote.
  ulib::open_hash_set<std::uint64_t> _classObjectsWritten;
  ulib::open_hash_set<std::uint64_t> _frameMethods;
  HeapWalkReport _report;
};

// The code tables of the dump format.
int toDumpRootKind(jvmtiHeapReferenceKind kind);
// Field values by BasicType code (4 boolean, 5 char, 6 float, 7 double, 8
// byte, 9 short, 10 int, 11 long); 0 for no primitive type.
int toFieldTypeCode(jvmtiPrimitiveType type);
// Array type codes (4 boolean[], 5 byte[], 6 char[], 7 short[], 8 int[], 9
// long[], 10 float[], 11 double[]); 0 for no primitive type.
int primitiveArrayTypeCode(jvmtiPrimitiveType type);
// The root code of a dump record for a JVMTI 1.0 root kind (1 to 7); 0 none.
int dumpRootCode(int rootKind);
// The width of a field value by BasicType code; 0 for other codes.
int fieldValueWidth(int basicType);
// The value big-endian in its width; answers the width.
int encodeFieldValue(unsigned char* out, jvalue value, int basicType);
// The sum of the widths of the class's static fields (references 8).
std::int32_t staticBlockSize(const ClassData* cls);
// The offset of the static field with that JVMTI index in the class's block
// and its BasicType code (2 for references); -1 when no field matches.
std::int32_t staticFieldOffset(std::int32_t index, const ClassData* cls, int* typeCode);

} // namespace mervolant
