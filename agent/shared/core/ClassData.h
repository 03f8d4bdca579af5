#pragma once

// The agent's record of one class: a Java class or interface, an array type,
// or one of the agent's pseudo-classes that stand for groups of nodes.
//
// Loaded-class records come from the class pool (blocks of 4080 records,
// never freed) and carry ids (block << 12) | (slot + 12); ids 0 to 11 are the
// twelve built-in records (ids 4 to 11 the primitive array types by array
// type code). Named records, pseudo-classes and records read from snapshots
// are plain allocations with id 0. On the wire a record is identified by its
// own address.

#include <cstdint>
#include <vector>

#include <jni.h>

namespace mervolant {

class ClassMethodIndex;
class ClassProfilingSession;
class DataReader;
class DataWriter;
class IntHashSet;
class MethodDesc;

// Kinds of the pseudo-classes (ordinary classes have kinds below 50).
enum ClassKind : std::uint32_t {
  CLASS_KIND_ANNOTATION = 50,
  CLASS_KIND_SPLIT_FILTERED = 51,
  CLASS_KIND_SPLIT_UNFILTERED = 52,
  CLASS_KIND_SPLIT_SCRIPT = 53,
  CLASS_KIND_CUMULATED = 80,
  CLASS_KIND_UNRECORDED = 81,
  CLASS_KIND_FILTERED = 82,
  CLASS_KIND_FIRST_PSEUDO = 50,
};

// Array type codes (not BasicType codes): 2 not an array, 3 object arrays
// (and every multi-dimensional array), 4..11 boolean, byte, char, short, int,
// long, float, double.
enum ArrayTypeCode : std::uint8_t {
  ARRAY_TYPE_NONE = 2,
  ARRAY_TYPE_OBJECT = 3,
  ARRAY_TYPE_FIRST_PRIMITIVE = 4,
  ARRAY_TYPE_LAST_PRIMITIVE = 11,
};

// The array type code of a class name in dotted form; a null name gives 2.
int getArrayTypeCode(const char* name);

// Filled by the heap and allocation profiling; the class record owns its
// holders and deletes them (and so their trees) with itself.
class AllocationTreeHolder {
 public:
  virtual ~AllocationTreeHolder() = default;
};

// One declared field of a class.
struct FieldEntry {
  char* name = nullptr;       // owned (malloc)
  char* signature = nullptr;  // owned (malloc)
  std::uint8_t basicType = 0;
  std::int32_t fieldIndex = 0;
  jfieldID fieldId = nullptr;
};

class ClassData {
 public:
  static constexpr std::uint32_t kBlockSize = 4080;
  static constexpr int kBuiltInCount = 12;

  ClassData();
  ClassData(const char* name, int kind);
  ~ClassData();
  ClassData(const ClassData&) = delete;
  ClassData& operator=(const ClassData&) = delete;

  // Prepares a pooled or named record for the class `name` (first `length`
  // bytes): everything but the id cleared, the view filter state from the
  // class part's view filters, the owner set to the live class part.
  void init(const char* name, int length);
  // The clearing step of init: keeps the id given, the field and interface
  // arrays, the superclass, the owner, the field index base and the
  // interface field count.
  void clear(const char* name, int length, std::uint32_t id);
  void classifyName();
  void setName(const char* name);
  void setDisplayName(const char* name);

  // Loads the declared fields through JVMTI (the caller holds CLASS_LOCK and
  // has pushed a local frame); a class that is not prepared yet stays
  // without fields and is retried on the next request.
  void loadFields(jclass clazz, JNIEnv* env, std::uint64_t tag);
  // The fields declared by the interfaces of `clazz` and of its superclasses,
  // each interface counted once; fills `interfaces` with the direct ones.
  static int loadInterfaces(ClassData* record, jclass clazz, JNIEnv* env, IntHashSet* visited,
                            std::vector<ClassData*>* interfaces);

  // Stream form (byte 1 first); the reader skips the presence byte, which
  // its caller consumed.
  void write(DataWriter& writer) const;
  void read(DataReader& reader, int version);

  bool isPseudoClass() const { return _kind >= CLASS_KIND_FIRST_PSEUDO; }
  std::uint64_t address() const { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this)); }

  std::uint32_t _registrationTime = 0;
  std::uint64_t _tag = 0;
  char* _name = nullptr;  // owned (malloc), dotted form
  std::uint64_t _loaderTag = 0;
  std::vector<FieldEntry*> _staticFields;
  std::vector<FieldEntry*> _instanceFields;
  ClassData* _superClassClassData = nullptr;
  std::vector<ClassData*> _interfaces;
  std::int32_t _viewFilterState = 0;
  MethodDesc* _classNode = nullptr;
  MethodDesc* _packageNode = nullptr;
  ClassProfilingSession* _owner = nullptr;
  char* _displayName = nullptr;  // owned (malloc)
  AllocationTreeHolder* _allocTrees[3] = {nullptr, nullptr, nullptr};
  std::int32_t _referentIndex = -2;
  std::uint32_t _id = 0;
  std::uint32_t _kind = 0;
  std::uint32_t _instanceSize = 0;
  std::uint32_t _fieldIndexBase = 0;
  std::uint32_t _interfaceFieldCount = 0;
  std::int32_t _lambdaBaseIndex = -1;
  std::int16_t _arrayDimensions = 0;
  std::uint8_t _arrayTypeCode = ARRAY_TYPE_NONE;
  std::uint8_t _isClass = 0;
  std::uint8_t _primitiveArray = 0;
  std::uint8_t _sent = 0;
  std::uint8_t _carried = 0;
  std::uint8_t _fieldsLoaded = 0;
  std::uint8_t _isObject = 0;
  // A method record of this class was once marked a wrapped native (kept by
  // clear(): the records of the methods may outlive a clearing).
  std::uint8_t _mayHaveWrappedNatives = 0;
  // The named method records of this class (owned, null while none; kept by
  // clear() like the records themselves).
  ClassMethodIndex* _methods = nullptr;
  std::uint8_t _agentClass = 0;
  std::uint8_t _proxyClass = 0;
  std::uint8_t _sleepTarget = 0;

 private:
  void freeFields();
};

// The next record of the class pool, with its id set (the caller holds
// CLASS_LOCK). The block table is fixed: blocks never move and are
// published with release stores, so getClassDataById needs no lock.
ClassData* allocClassData();
// The record of an id: 0 is none, 1 to 11 the built-in records, otherwise a
// pooled record of an allocated slot; anything else is none.
ClassData* getClassDataById(std::uint32_t id);
// The twelve built-in records (index = id = array type code for 4..11).
ClassData* builtInClassData(int index);
// The pooled or built-in record whose address is `address` (a raw class id
// from outside), or null when no such record lies there; nothing at the
// address is read before it is found to be a record.
ClassData* findClassDataByAddress(std::uint64_t address);

// A malloc'd NUL-terminated copy of the first `length` bytes of `text`
// (null text gives an empty string).
char* copyText(const char* text, int length);
char* copyText(const char* text);

} // namespace mervolant
