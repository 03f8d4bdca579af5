/*
 * Writes the heap as a stream of dump records while JVMTI walks it from the roots. The callbacks
 * reach the walk through one global pointer; each reached object gets a tag that serves as its id,
 * and what the callbacks will not repeat (class, size, length) is kept in tables by that tag. An
 * object's record is opened when the object first turns up as referrer, and its fields or elements
 * are appended until another record closes the list. Data of class objects arrives scattered, so
 * it is gathered in memory and in a temporary file and written after the walk. The tail of walk()
 * therefore has a fixed order: leftover objects, class records, end marker, generation.
 */
#include "heap/HeapWalk.h"

#include <cstring>
#include <memory>

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/StartupState.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "heap/AllocationTag.h"
#include "heap/Heapdump.h"
#include "runtime/BasicType.h"
#include "runtime/CheckedFileDataWriter.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

namespace {

// The walk in progress; written by the dumping thread before the VM's walk
// starts and read by the callbacks on the VM thread (the walk's start orders
// the two).
HeapWalk* gWalk = nullptr;

constexpr std::uint32_t kMaxUnits = 0xFFFFFFFFu;
// Limits the elements written per primitive array, not the count: an array of 25000 ints is dumped
// with count 25000 followed by 10000 values.
constexpr std::int32_t kMaxArrayElements = 10000;
constexpr std::int32_t kClassObjectSize = 320;
// Returned by the JVMTI 1.1 callbacks so that the VM goes on into the references of the object
// just reported.
constexpr jint kVisitObjects = JVMTI_VISIT_OBJECTS;

// Second byte of an object record. Primitive arrays continue the range with 4 to 11, while the
// root codes of dumpRootCode start at 51, so the byte also tells roots from objects.
enum DumpTypeCode : int {
  TYPE_NO_CLASS = 0,
  TYPE_CLASS_OBJECT = 1,
  TYPE_OBJECT = 2,
  TYPE_OBJECT_ARRAY = 3,
};

// JVMTI 1.0 and 1.1 reference kinds share 1 to 9.
enum ReferenceKind : int {
  REF_CLASS = 1,
  REF_FIELD = 2,
  REF_ARRAY_ELEMENT = 3,
  REF_CLASS_LOADER = 4,
  REF_SIGNERS = 5,
  REF_PROTECTION_DOMAIN = 6,
  REF_INTERFACE = 7,
  REF_STATIC_FIELD = 8,
  REF_CONSTANT_POOL = 9,
};

// Sizes are kept in units of 4 bytes to fit 32 bits: 24 bytes give 6. Zero or negative sizes give
// 0, and sizes beyond the range are capped instead of wrapping.
std::uint32_t sizeUnitsOf(std::int64_t bytes) {
  if (bytes <= 0) return 0;
  const std::uint64_t units = static_cast<std::uint64_t>(bytes) >> 2;
  return units > kMaxUnits ? kMaxUnits : static_cast<std::uint32_t>(units);
}

bool isPrimitiveArrayClass(const ClassData* c) {
  return c != nullptr && c->_arrayTypeCode >= ARRAY_TYPE_FIRST_PRIMITIVE && c->_arrayTypeCode <= ARRAY_TYPE_LAST_PRIMITIVE;
}
bool isObjectArrayClass(const ClassData* c) { return c != nullptr && c->_arrayTypeCode == ARRAY_TYPE_OBJECT; }
bool isArrayClass(const ClassData* c) { return isPrimitiveArrayClass(c) || isObjectArrayClass(c); }

std::uint64_t rawAddress(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

ClassData* lookUpClassTag(jlong classTag) {
  return classTag != 0 ? findClassDataByTag(static_cast<std::uint64_t>(classTag)) : nullptr;
}

// Fills from the last byte backwards, so just the low `width` bytes of v count and sign extension
// above them does no harm.
void putBigEndian(unsigned char* out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

// Elements of a primitive array big-endian in their width, in batches.
void writeArrayElements(DataWriter& writer, const void* elements, std::int32_t count, int width) {
  const auto* in = static_cast<const unsigned char*>(elements);
  if (width == 1) {
    writer.writeBytes(in, count);
    return;
  }
  unsigned char buffer[4096];
  // The buffer size is a multiple of the widths 2, 4 and 8, so a batch never splits an element:
  // 2048 chars or 512 longs.
  const std::int32_t perBatch = static_cast<std::int32_t>(sizeof buffer) / width;
  for (std::int32_t done = 0; done < count;) {
    const std::int32_t n = count - done < perBatch ? count - done : perBatch;
    for (std::int32_t i = 0; i < n; ++i) {
      // Copying `width` bytes into a zeroed 64-bit value yields the element's number on a
      // little-endian host; putBigEndian then reverses it. memcpy also spares any assumption about
      // the alignment of the elements.
      std::uint64_t v = 0;
      std::memcpy(&v, in + static_cast<std::size_t>(done + i) * static_cast<std::size_t>(width),
                  static_cast<std::size_t>(width));
      putBigEndian(buffer + static_cast<std::size_t>(i) * static_cast<std::size_t>(width), v, width);
    }
    writer.writeBytes(buffer, n * width);
    done += n;
  }
}

} // namespace

// Maps the root kinds of JVMTI 1.1 to the numbers 1 to 7 that jvmtiHeapRootKind has in JVMTI 1.0,
// so both walks share dumpRootCode. Any other kind gives 0, which writeRootRecord ignores.
int toDumpRootKind(jvmtiHeapReferenceKind kind) {
  switch (kind) {
    case JVMTI_HEAP_REFERENCE_JNI_GLOBAL:
      return 1;
    case JVMTI_HEAP_REFERENCE_SYSTEM_CLASS:
      return 2;
    case JVMTI_HEAP_REFERENCE_MONITOR:
      return 3;
    case JVMTI_HEAP_REFERENCE_STACK_LOCAL:
      return 4;
    case JVMTI_HEAP_REFERENCE_JNI_LOCAL:
      return 5;
    case JVMTI_HEAP_REFERENCE_THREAD:
      return 6;
    case JVMTI_HEAP_REFERENCE_OTHER:
      return 7;
    default:
      return 0;
  }
}

// Slot 0 is a filler, so the kind indexes the table directly: kind 1 gives 52, kind 7 gives 51.
// Kinds outside 1 to 7 give 0.
int dumpRootCode(int rootKind) {
  static const int kCodes[8] = {0, 52, 56, 58, 54, 53, 65, 51};
  return rootKind >= 1 && rootKind <= 7 ? kCodes[rootKind] : 0;
}

// Gives 0 for a type it does not know; onPrimitiveField counts such a value as unknown and leaves
// it out.
int toFieldTypeCode(jvmtiPrimitiveType type) {
  switch (type) {
    case JVMTI_PRIMITIVE_TYPE_BOOLEAN:
      return BT_BOOLEAN;
    case JVMTI_PRIMITIVE_TYPE_CHAR:
      return BT_CHAR;
    case JVMTI_PRIMITIVE_TYPE_FLOAT:
      return BT_FLOAT;
    case JVMTI_PRIMITIVE_TYPE_DOUBLE:
      return BT_DOUBLE;
    case JVMTI_PRIMITIVE_TYPE_BYTE:
      return BT_BYTE;
    case JVMTI_PRIMITIVE_TYPE_SHORT:
      return BT_SHORT;
    case JVMTI_PRIMITIVE_TYPE_INT:
      return BT_INT;
    case JVMTI_PRIMITIVE_TYPE_LONG:
      return BT_LONG;
    default:
      return 0;
  }
}

// These are the type codes of arrays, a different numbering from the field codes of
// toFieldTypeCode; onArrayPrimitiveValue needs both, this one for the record and the other for the
// element width.
int primitiveArrayTypeCode(jvmtiPrimitiveType type) {
  switch (type) {
    case JVMTI_PRIMITIVE_TYPE_BOOLEAN:
      return 4;
    case JVMTI_PRIMITIVE_TYPE_BYTE:
      return 5;
    case JVMTI_PRIMITIVE_TYPE_CHAR:
      return 6;
    case JVMTI_PRIMITIVE_TYPE_SHORT:
      return 7;
    case JVMTI_PRIMITIVE_TYPE_INT:
      return 8;
    case JVMTI_PRIMITIVE_TYPE_LONG:
      return 9;
    case JVMTI_PRIMITIVE_TYPE_FLOAT:
      return 10;
    case JVMTI_PRIMITIVE_TYPE_DOUBLE:
      return 11;
    default:
      return 0;
  }
}

int fieldValueWidth(int basicType) { return basicType == BT_OBJECT ? 0 : getBasicTypeSize(basicType); }

// Returns the number of bytes written, at most 8, which onPrimitiveField also writes as the first
// byte of a field entry. An unknown type writes nothing and returns 0.
int encodeFieldValue(unsigned char* out, jvalue value, int basicType) {
  switch (basicType) {
    case BT_BOOLEAN:
      out[0] = value.z;
      return 1;
    case BT_BYTE:
      out[0] = static_cast<unsigned char>(value.b);
      return 1;
    case BT_CHAR:
      putBigEndian(out, value.c, 2);
      return 2;
    case BT_SHORT:
      putBigEndian(out, static_cast<std::uint16_t>(value.s), 2);
      return 2;
    case BT_INT:
      putBigEndian(out, static_cast<std::uint32_t>(value.i), 4);
      return 4;
    case BT_FLOAT: {
      std::uint32_t bits = 0;
      // The bit pattern is copied, not converted: 1.0f becomes 3F 80 00 00.
      std::memcpy(&bits, &value.f, 4);
      putBigEndian(out, bits, 4);
      return 4;
    }
    case BT_LONG:
      putBigEndian(out, static_cast<std::uint64_t>(value.j), 8);
      return 8;
    case BT_DOUBLE: {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &value.d, 8);
      putBigEndian(out, bits, 8);
      return 8;
    }
    default:
      return 0;
  }
}

// Sums the fields in list order without padding; staticFieldOffset adds up the same list, so an
// offset plus the field's size stays within the block. An int followed by a long gives 12, with
// the long at offset 4.
std::int32_t staticBlockSize(const ClassData* cls) {
  std::int32_t sum = 0;
  if (cls == nullptr) return 0;
  for (const FieldEntry* f : cls->_staticFields) sum += getBasicTypeSize(f->basicType);
  return sum;
}

// JVMTI numbers the fields of the interfaces first, hence the added base: with 3 interface fields,
// fieldIndex 1 is found under index 4. Returns -1 without a match and then leaves *typeCode
// untouched.
std::int32_t staticFieldOffset(std::int32_t index, const ClassData* cls, int* typeCode) {
  if (cls == nullptr) return -1;
  const auto base = static_cast<std::int32_t>(cls->_interfaceFieldCount);
  std::int32_t offset = 0;
  for (const FieldEntry* f : cls->_staticFields) {
    if (f->fieldIndex + base == index) {
      *typeCode = f->basicType;
      return offset;
    }
    offset += getBasicTypeSize(f->basicType);
  }
  return -1;
}

HeapWalk::HeapWalk(Heapdump* part, CheckedFileDataWriter* writer, JNIEnv* env, bool times, bool nodes,
                   bool primitiveData, bool jvmti11, bool ibm, CallStackTree* unrecordedChild)
    : _part(part),
      _writer(writer),
      _env(env),
      _times(times),
      _nodes(nodes),
      _primitiveData(primitiveData),
      _jvmti11(jvmti11),
      _ibm(ibm),
      _unrecordedChild(unrecordedChild) {}

// walk() empties the list of class records after deleting them, so this loop frees records just
// when the walk did not get that far. The position tables live until here.
HeapWalk::~HeapWalk() {
  if (gWalk == this) gWalk = nullptr;
  for (DumpClassRecord* r : _classRecordOrder) delete r;
  for (std::uint32_t b = 0; b < _positions.size(); ++b) {
    if (_positions.exists(b)) delete _positions.value(b);
  }
}

// ---------------------------------------------------------------- records

ClassData* HeapWalk::findClassByTag(jlong classTag) {
  // A walk meets few classes: most lookups hit this small cache. Records are
  // never freed and a class keeps its tag, so an entry stays true.
  ClassCacheEntry& e = _classCache[static_cast<std::uint64_t>(classTag) & (kClassCacheSize - 1)];
  // Tags with equal low bits share an entry and displace each other, so the full tag is compared.
  // Tag 0 means no class and must not count as a hit.
  if (e.tag == classTag && classTag != 0) return e.cls;
  ClassData* cls = lookUpClassTag(classTag);
  // A miss is not cached, so a class that gets its record later is still found.
  if (cls != nullptr) {
    e.tag = classTag;
    e.cls = cls;
  }
  return cls;
}

// Gives an object its dump id and keeps what its record will need, but writes nothing itself, so a
// caller may register the target of a reference before it opens the referrer's record. An object
// that already has a tag keeps it.
std::uint64_t HeapWalk::registerDumpObject(jlong* tagPtr, ClassData* cls, std::int64_t size, std::int32_t length) {
  if (*tagPtr == 0) *tagPtr = static_cast<jlong>(++gTagCounter);
  const auto tag = static_cast<std::uint64_t>(*tagPtr);
  if (cls != nullptr) {
    if (cls->_isClass) {
      _classOfClass = cls;
      // Class objects are kept once each in order of arrival, for the pass at the end of walk().
      // The comparison with the last one saves the set lookup when many references in a row lead
      // to the same class.
      if (tag != _lastClassObject && _classObjects.insert(tag).second > 0) _classObjectOrder.push_back(tag);
      _lastClassObject = tag;
    } else if (cls->_arrayTypeCode == ARRAY_TYPE_NONE) {
      const std::uint32_t instanceSize = size > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
      // Plain objects of a class share one size, so the store happens just when the value changes
      // and the shared record is otherwise only read.
      if (__atomic_load_n(&cls->_instanceSize, __ATOMIC_RELAXED) != instanceSize) {
        __atomic_store_n(&cls->_instanceSize, instanceSize, __ATOMIC_RELAXED);
      }
    }
  }
  const std::uint32_t units = sizeUnitsOf(size);
  // The reference callback of JVMTI 1.0 does not tell the referrer's class. It is therefore
  // remembered here, at the object's first sight as a target, for writeObjectRecord to pick up.
  if (!_jvmti11) {
    if (isArrayClass(cls)) {
      if (_pendingObjects.find(tag) == _pendingObjects.size()) _pendingObjects[tag] = PendingObject{cls, units};
    } else if (cls != nullptr) {
      _objectClasses[tag] = cls;
    }
  } else if (isPrimitiveArrayClass(cls)) {
    if (_ibm) {
      if (_pendingObjects.find(tag) == _pendingObjects.size()) _pendingObjects[tag] = PendingObject{cls, units};
    } else if (!_primitiveData) {
      // With primitive data the size comes with onArrayPrimitiveValue instead, so nothing needs to
      // be kept.
      _packedSizes[tag] = units;
    }
  } else if (isObjectArrayClass(cls)) {
    // Length in the high half, size units in the low half: 3 elements in 28 bytes give
    // 0x0000000300000007. The cast to unsigned keeps a length of -1 from spreading its sign.
    _packedSizes[tag] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(length)) << 32 | units;
  }
  return tag;
}

// Hands out an entry once and removes it, so the table holds just the arrays still waiting for
// their record. *value is unchanged when there is none.
bool HeapWalk::takePacked(std::uint64_t tag, std::uint64_t* value) {
  const std::uint32_t b = _packedSizes.find(tag);
  if (b == _packedSizes.size()) return false;
  *value = _packedSizes.value(b);
  _packedSizes.erase(b);
  return true;
}

// Must run before the first byte of any following record, or that record would be read as another
// entry. A zero is unambiguous as the end: field entries begin with a width of at least 1, element
// entries with index + 1. A second call writes nothing.
void HeapWalk::closeOpenList() {
  if (_fieldListOpen) {
    _writer->writeByte(0);
  } else if (_elementListOpen) {
    _writer->writeInt(0);
  }
  _fieldListOpen = false;
  _elementListOpen = false;
}

CallStackTree* HeapWalk::allocationNodeOf(const CallStackTree* node, bool classObject) {
  // A null node stands for an unrecorded allocation and shares the fixed child node.
  if (node == nullptr || node == unrecordedNode()) return _unrecordedChild;
  // Neighbouring objects often come from the same allocation site, so the last answer is kept.
  if (node == _lastNode) return _lastMapped;
  CallStackTree* mapped = _part->getAllocationNode(_env, node, classObject);
  _lastNode = node;
  _lastMapped = mapped;
  return mapped;
}

namespace {

// The defaults describe an object without recording data: age 1 (not new since the mark), no node,
// time 0.
struct AllocationData {
  int age = 1;
  const CallStackTree* node = nullptr;  // null: the unrecorded node
  std::uint32_t time = 0;
};

// Reads age, allocation node and time out of the tag alone. A sequential tag yields just the age,
// and a tag that cannot be decoded yields the defaults.
AllocationData allocationDataOf(std::uint64_t tag, bool classObject) {
  AllocationData d;
  if (!isAllocationTag(tag)) {
    d.age = isSequentialTagNewSinceMark(tag) ? 2 : 1;
    return d;
  }
  AllocationInfo info;
  std::uint32_t classId = 0;
  std::uint32_t generation = 0;
  if (!decodeAllocationTag(tag, false, &info, &classId, &generation)) return d;
  d.age = isNewSinceMark(generation) ? 2 : 1;
  // The age counts for every decoded tag, but node and time are given just for objects of the
  // current recording.
  if (!countsForRecording(generation)) return d;
  const std::uint32_t kind = allocationTagKind(tag);
  if (kind == KIND_TIMED_OBJECT || kind == KIND_TIMED_ARRAY) d.time = info.time;
  ClassData* named = getClassDataById(classId);
  // The node is kept only when the class id in the tag resolves. For a class object, a tag that
  // names a primitive array class does not count either.
  if (named != nullptr && (!classObject || !isPrimitiveArrayClass(named))) d.node = info.node;
  return d;
}

} // namespace

// Starts an object's record and leaves it open for fields or elements. Order: age, type code,
// class address, tag, node if wanted, size except for plain objects, time if wanted. Type code 0
// is first replaced by the code of the class, if there is one.
void HeapWalk::writeObjectAllocation(std::uint64_t tag, ClassData* cls, std::uint32_t sizeUnits, std::int32_t length,
                                     int typeCode) {
  // instanceFieldPosition and the field checks of the callbacks refer to this class while the
  // record is open.
  _lastClass = cls;
  if (typeCode == 0) typeCode = cls != nullptr ? cls->_arrayTypeCode : 0;
  if (typeCode == TYPE_NO_CLASS) ++_report.placeholders;
  ++_report.objectRecords;
  const AllocationData d = allocationDataOf(tag, false);
  // Ends the previous object's list; the header below would otherwise land inside it.
  closeOpenList();
  DataWriter& w = *_writer;
  w.writeByte(d.age);
  w.writeByte(typeCode);
  // A placeholder carries class address 0 but keeps its tag, so references to it still resolve.
  w.writeRawLong(static_cast<std::int64_t>(typeCode == TYPE_NO_CLASS || cls == nullptr ? 0 : cls->address()));
  w.writeRawLong(static_cast<std::int64_t>(tag));
  if (_nodes) w.writeRawLong(static_cast<std::int64_t>(rawAddress(allocationNodeOf(d.node, false))));
  if (typeCode != TYPE_OBJECT) w.writeInt(static_cast<std::int32_t>(sizeUnits));
  if (_times) w.writeInt(static_cast<std::int32_t>(d.time));
  // Remembered so that walk() does not write the same class object again at its end.
  if (cls != nullptr && cls == _classOfClass && typeCode == TYPE_OBJECT) _classObjectsWritten.insert(tag);
  _fieldListOpen = typeCode == TYPE_OBJECT;
  _elementListOpen = typeCode == TYPE_OBJECT_ARRAY;
  if (typeCode == TYPE_OBJECT_ARRAY) {
    w.writeInt(length);
  } else if (typeCode >= ARRAY_TYPE_FIRST_PRIMITIVE && typeCode <= ARRAY_TYPE_LAST_PRIMITIVE) {
    // With primitive data, onArrayPrimitiveValue appends byte 1, the count and the values.
    // Otherwise the array is completed here by byte 0 and count 0.
    if (!(_jvmti11 && _primitiveData)) {
      w.writeByte(0);
      w.writeInt(0);
    }
  }
}

// Makes the object's record the current one and tells whether the caller may append to it.
// Successive callbacks for one object find its tag in _lastObject and add to the record already
// begun.
bool HeapWalk::writeObjectRecord(std::uint64_t tag, jlong classTag, int elementType, std::int64_t byteSize) {
  if (tag == 0) return false;
  if (tag == _lastObject) return true;
  _lastObject = tag;
  // JVMTI 1.1 names the class in the callback. Calls from the 1.0 walk pass class tag 0 and go on
  // to the tables filled by registerDumpObject.
  if (classTag != 0 || _jvmti11) {
    ClassData* cls = findClassByTag(classTag);
    std::uint32_t units = 0;
    std::int32_t length = -1;
    if (isPrimitiveArrayClass(cls) && _primitiveData) {
      // Size 0 means that the call comes from a reference of the array, such as the one to its
      // class, not from onArrayPrimitiveValue. Nothing is written yet, and _lastObject is reset:
      // were the tag kept, the later call with the values would return early and append them
      // without a header.
      if (byteSize == 0) {
        _lastObject = 0;
        _lastClass = nullptr;
        return false;
      }
      units = sizeUnitsOf(byteSize);
    } else if (isPrimitiveArrayClass(cls)) {
      std::uint64_t packed = 0;
      // Without an entry the size stays 0; for object arrays below, the length likewise stays -1.
      if (takePacked(tag, &packed)) units = static_cast<std::uint32_t>(packed);
    } else if (isObjectArrayClass(cls)) {
      std::uint64_t packed = 0;
      if (takePacked(tag, &packed)) {
        units = static_cast<std::uint32_t>(packed);
        length = static_cast<std::int32_t>(packed >> 32);
      }
    }
    // Without a class record (a class made after the classes were tagged)
    // the object is written as a placeholder and the walk goes on.
    writeObjectAllocation(tag, cls, units, length, cls != nullptr ? static_cast<int>(cls->_arrayTypeCode) : static_cast<int>(TYPE_NO_CLASS));
    return true;
  }
  // Under JVMTI 1.0 arrays wait in this table and other objects in _objectClasses. The entry is
  // copied before erase because the record is written from it afterwards.
  const std::uint32_t p = _pendingObjects.find(tag);
  if (p != _pendingObjects.size()) {
    const PendingObject pending = _pendingObjects.value(p);
    _pendingObjects.erase(p);
    writeObjectAllocation(tag, pending.cls, pending.sizeUnits, -1, pending.cls->_arrayTypeCode);
    return true;
  }
  const std::uint32_t o = _objectClasses.find(tag);
  if (o != _objectClasses.size()) {
    ClassData* cls = _objectClasses.value(o);
    _objectClasses.erase(o);
    writeObjectAllocation(tag, cls, __atomic_load_n(&cls->_instanceSize, __ATOMIC_RELAXED) >> 2, -1,
                          cls->_arrayTypeCode);
    return true;
  }
  if (elementType == 0) {
    // The tag is forgotten, so the next callback for this object looks again instead of appending
    // to a record that was not begun.
    _lastObject = 0;
    _lastClass = nullptr;
    return false;
  }
  ++_report.unknownTypes;
  writeObjectAllocation(tag, nullptr, 0, -1, elementType);
  return true;
}

// Writes byte 1, the root code, the tag and a zero where a stack root has its method.
// JVMTI_ITERATION_IGNORE keeps the 1.0 walk from following the object; onHeapReference drops the
// result and goes on in any case.
jvmtiIterationControl HeapWalk::writeRootRecord(int rootKind, jlong classTag, std::int64_t size, std::int32_t length,
                                                jlong* tagPtr) {
  ClassData* cls = findClassByTag(classTag);
  // Under JVMTI 1.1 a root of a class without record is written all the
  // same; its object gets a placeholder record.
  if (rootKind <= 0 || (cls == nullptr && !_jvmti11)) return JVMTI_ITERATION_IGNORE;
  closeOpenList();
  const std::uint64_t tag = registerDumpObject(tagPtr, cls, size, length);
  DataWriter& w = *_writer;
  w.writeByte(1);
  w.writeByte(dumpRootCode(rootKind));
  w.writeRawLong(static_cast<std::int64_t>(tag));
  w.writeRawLong(0);
  return JVMTI_ITERATION_CONTINUE;
}

jvmtiIterationControl HeapWalk::writeStackRootRecord(int rootKind, jlong classTag, std::int64_t size,
                                                     std::int32_t length, jlong* tagPtr, jmethodID method,
                                                     jlong threadId) {
  // Kind 5 is a JNI local, which is written without a method even when the 1.0 callback supplies
  // one.
  if (rootKind == 5) method = nullptr;
  ClassData* cls = findClassByTag(classTag);
  if (cls == nullptr && !_jvmti11) return JVMTI_ITERATION_IGNORE;
  closeOpenList();
  const std::uint64_t tag = registerDumpObject(tagPtr, cls, size, length);
  DataWriter& w = *_writer;
  w.writeByte(1);
  w.writeByte(dumpRootCode(rootKind));
  w.writeRawLong(static_cast<std::int64_t>(tag));
  w.writeRawLong(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(method)));
  // Collects each method named by a stack root once; the record itself holds just the raw method
  // id.
  if (method != nullptr) _frameMethods.insert(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(method)));
  w.writeLong(threadId);
  return JVMTI_ITERATION_CONTINUE;
}

// A class object's own tag is the tag of the class it stands for, so the class lookup works on it
// directly. The record is made on first use; _classRecordOrder owns it and fixes the output order,
// the map just finds it. Null when the tag belongs to no known class.
DumpClassRecord* HeapWalk::getClassObjectRecord(std::uint64_t tag) {
  ClassData* cls = findClassByTag(static_cast<jlong>(tag));
  if (cls == nullptr) return nullptr;
  DumpClassRecord*& slot = _classRecords[cls];
  if (slot == nullptr) {
    slot = new DumpClassRecord();
    slot->classObject = tag;
    slot->cls = cls;
    _classRecordOrder.push_back(slot);
  }
  return slot;
}

// Static values turn up between the records of other objects, so they are stored at their offset
// in a temporary block and read back by writeClassObjectRecord. A reference arrives as the bytes
// of its tag, a primitive value already big-endian.
void HeapWalk::writeStaticValue(std::uint64_t classTag, std::int32_t index, const void* bytes, int expectedType,
                                bool reference) {
  DumpClassRecord* record = getClassObjectRecord(classTag);
  if (record == nullptr) return;
  int typeCode = 0;
  const std::int32_t offset = staticFieldOffset(index, record->cls, &typeCode);
  // A value that matches no static field of its type is left out.
  if (offset < 0 || (reference ? typeCode != BT_OBJECT : typeCode != expectedType)) {
    ++_report.unknownTypes;
    return;
  }
  // The block is made for all static fields at the first value, so a class without reported values
  // needs none. A negative result is counted as a failure below.
  if (record->staticBlock < 0) record->staticBlock = _part->appendTempBlock(staticBlockSize(record->cls));
  const int width = getBasicTypeSize(typeCode);
  if (record->staticBlock < 0 || !_part->writeTempBlock(record->staticBlock + offset, bytes, width)) {
    ++_report.blockFailures;
  }
}

// Turns a JVMTI field index into the dump's position, which counts the object's own class first
// and then its superclasses upwards. Without a class, with a negative index or without a match the
// result is 0.
std::int32_t HeapWalk::instanceFieldPosition(std::int32_t index) {
  const ClassData* objectClass = _lastClass;
  if (objectClass == nullptr || index < 0) return 0;
  // `eachOwnBase` chooses whose interface fields are added: those of the declaring class or those
  // of the object's class. With 2 interface fields in the object's class and none in its
  // superclass, a superclass field with fieldIndex 1 matches index 1 the first way and 3 the
  // second.
  auto match = [&](std::int32_t jvmtiIndex, bool eachOwnBase) -> std::int32_t {
    const auto base = static_cast<std::int32_t>(objectClass->_interfaceFieldCount);
    std::int32_t position = 0;
    for (const ClassData* c = objectClass; c != nullptr; c = c->_superClassClassData) {
      const std::int32_t b = eachOwnBase ? static_cast<std::int32_t>(c->_interfaceFieldCount) : base;
      for (const FieldEntry* f : c->_instanceFields) {
        if (f->fieldIndex + b == jvmtiIndex) return position;
        ++position;
      }
    }
    return -1;
  };
  if (_ibm) {
    // Both numberings are tried in this order; the second is used just when the first finds
    // nothing.
    std::int32_t p = match(index, true);
    if (p < 0) p = match(index, false);
    return p < 0 ? 0 : p;
  }
  // The positions of a class by JVMTI index, made once per class and walk:
  // every object of the class reports the same indexes.
  if (objectClass != _positionsClass) {
    std::vector<std::int32_t>*& slot = _positions[objectClass];
    // The table maps a JVMTI index to a position, -1 for none. With 2 interface fields, a first
    // own field with fieldIndex 5 puts position 0 into slot 7.
    if (slot == nullptr) {
      slot = new std::vector<std::int32_t>();
      const auto base = static_cast<std::int32_t>(objectClass->_interfaceFieldCount);
      std::int32_t position = 0;
      for (const ClassData* c = objectClass; c != nullptr; c = c->_superClassClassData) {
        for (const FieldEntry* f : c->_instanceFields) {
          const std::int32_t at = f->fieldIndex + base;
          // The bound keeps an odd index from inflating the vector; such a field then resolves to
          // 0.
          if (at >= 0 && at < (1 << 20)) {
            if (static_cast<std::size_t>(at) >= slot->size()) slot->resize(static_cast<std::size_t>(at) + 1, -1);
            // The first field to claim an index wins, so a class takes precedence over its
            // superclasses, as in `match`.
            if ((*slot)[static_cast<std::size_t>(at)] < 0) (*slot)[static_cast<std::size_t>(at)] = position;
          }
          // Counted for skipped fields too, since later positions depend on the full list.
          ++position;
        }
      }
    }
    // Keeps the table of the last class at hand, so a run of objects of one class needs no map
    // lookup.
    _positionsClass = objectClass;
    _positionsOfClass = slot;
  }
  const auto at = static_cast<std::size_t>(index);
  const std::int32_t p = at < _positionsOfClass->size() ? (*_positionsOfClass)[at] : -1;
  return p < 0 ? 0 : p;
}

jvmtiIterationControl HeapWalk::writeReferenceRecord(int kind, jlong classTag, std::int64_t size, std::int32_t length,
                                                     jlong* tagPtr, std::uint64_t referrerTag, std::int32_t index,
                                                     jlong referrerClassTag) {
  ClassData* cls = findClassByTag(classTag);
  // A referrer without a tag has no id in the dump, so the reference cannot be attached to
  // anything.
  if (referrerTag == 0 || (cls == nullptr && !_jvmti11)) return JVMTI_ITERATION_IGNORE;
  const std::uint64_t tag = registerDumpObject(tagPtr, cls, size, length);
  // Runs for every kind, also those without a case below: a mere reference to its class is enough
  // to give an object without fields its record.
  if (!writeObjectRecord(referrerTag, referrerClassTag, 0, 0)) return JVMTI_ITERATION_CONTINUE;
  DataWriter& w = *_writer;
  switch (kind) {
    case REF_FIELD:
      // The list can be closed by now, for instance by a root record, and arrays have no field
      // list. Under JVMTI 1.0 with _ibm set, fields of class objects and of objects without a
      // class are left out.
      if (_fieldListOpen &&
          ((_lastClass != nullptr && !_lastClass->_isClass) || !_ibm || _jvmti11)) {
        // A field entry starts with the width of its value, here the 8 bytes of a tag; the
        // primitive entries of onPrimitiveField follow the same form.
        w.writeByte(8);
        w.writeInt(instanceFieldPosition(index));
        w.writeRawLong(static_cast<std::int64_t>(tag));
      }
      break;
    case REF_ARRAY_ELEMENT:
      if (_elementListOpen) {
        // Shifted by one because 0 ends the list: element 0 is written as 1.
        w.writeInt(index + 1);
        w.writeRawLong(static_cast<std::int64_t>(tag));
      }
      break;
    case REF_STATIC_FIELD:
      writeStaticValue(referrerTag, index, &tag, BT_OBJECT, true);
      break;
    case REF_CONSTANT_POOL:
      // This and the two kinds below describe the class that the referrer stands for. They are
      // gathered and written in one piece after the walk.
      if (DumpClassRecord* r = getClassObjectRecord(referrerTag)) r->constantPool.push_back(tag);
      break;
    case REF_CLASS_LOADER:
      if (DumpClassRecord* r = getClassObjectRecord(referrerTag)) r->loader = tag;
      break;
    case REF_INTERFACE:
      if (DumpClassRecord* r = getClassObjectRecord(referrerTag)) r->interfaces.push_back(tag);
      break;
    default:
      break;
  }
  return JVMTI_ITERATION_CONTINUE;
}

// Writes what the walk gathered for one class. It does not close an open list itself, so walk()
// does that before the first call.
void HeapWalk::writeClassObjectRecord(DumpClassRecord* record) {
  const AllocationData d = allocationDataOf(record->classObject, true);
  DataWriter& w = *_writer;
  w.writeByte(d.age);
  w.writeByte(TYPE_CLASS_OBJECT);
  w.writeRawLong(static_cast<std::int64_t>(record->cls->address()));
  w.writeRawLong(static_cast<std::int64_t>(record->classObject));
  if (_nodes) w.writeRawLong(static_cast<std::int64_t>(rawAddress(allocationNodeOf(d.node, true))));
  w.writeInt(kClassObjectSize);
  if (_times) w.writeInt(static_cast<std::int32_t>(d.time));
  // The loader reported by the walk takes precedence; the one kept in the class data fills in when
  // none was reported.
  w.writeRawLong(static_cast<std::int64_t>(record->loader != 0 ? record->loader : record->cls->_loaderTag));
  w.writeInt(0);
  w.writeInt(static_cast<std::int32_t>(record->interfaces.size()));
  for (std::uint64_t t : record->interfaces) w.writeRawLong(static_cast<std::int64_t>(t));
  // Each constant pool entry starts with byte 1, so the list needs no count and the 0 after the
  // loop ends it.
  for (std::uint64_t t : record->constantPool) {
    w.writeByte(1);
    w.writeRawLong(static_cast<std::int64_t>(t));
    w.writeInt(0);
  }
  w.writeByte(0);
  w.writeByte(1);
  // Must give the same sum as when the block was appended, since this many bytes are read back.
  const std::int32_t n = staticBlockSize(record->cls);
  w.writeInt(n);
  if (n == 0) return;
  unsigned char* buffer = _part->blockBuffer();
  std::unique_ptr<unsigned char[]> large;
  // The part's buffer is reused for small blocks; larger ones get memory of their own that is
  // released on return.
  if (n >= Heapdump::kBlockBufferSize) {
    large.reset(new unsigned char[static_cast<std::size_t>(n)]);
    buffer = large.get();
  }
  // A class without reported values, or with a failed read, gets zeros: the length is already
  // written, so exactly n bytes must follow. Just the failed read is counted.
  if (record->staticBlock < 0 || !_part->readTempBlock(buffer, n, record->staticBlock)) {
    if (record->staticBlock >= 0) ++_report.blockFailures;
    std::memset(buffer, 0, static_cast<std::size_t>(n));
  }
  w.writeBytes(buffer, n);
}

// ---------------------------------------------------------------- callbacks

jint JNICALL HeapWalk::onHeapReference(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info, jlong classTag,
                                       jlong referrerClassTag, jlong size, jlong* tagPtr, jlong* referrerTagPtr,
                                       jint length, void*) {
  HeapWalk* w = gWalk;
  // Roots have no referrer, hence the null check.
  const std::uint64_t referrer = referrerTagPtr != nullptr ? static_cast<std::uint64_t>(*referrerTagPtr) : 0;
  switch (kind) {
    // The kinds passed on as they are have the same numbers as ReferenceKind, so
    // writeReferenceRecord serves both JVMTI versions.
    case JVMTI_HEAP_REFERENCE_CLASS:
    case JVMTI_HEAP_REFERENCE_CLASS_LOADER:
    case JVMTI_HEAP_REFERENCE_SIGNERS:
    case JVMTI_HEAP_REFERENCE_PROTECTION_DOMAIN:
    case JVMTI_HEAP_REFERENCE_INTERFACE:
      w->writeReferenceRecord(kind, classTag, size, length, tagPtr, referrer, 0, referrerClassTag);
      break;
    case JVMTI_HEAP_REFERENCE_FIELD:
    case JVMTI_HEAP_REFERENCE_STATIC_FIELD:
      w->writeReferenceRecord(kind, classTag, size, length, tagPtr, referrer, info != nullptr ? info->field.index : 0,
                              referrerClassTag);
      break;
    case JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT:
      w->writeReferenceRecord(kind, classTag, size, length, tagPtr, referrer, info != nullptr ? info->array.index : 0,
                              referrerClassTag);
      break;
    case JVMTI_HEAP_REFERENCE_CONSTANT_POOL: {
      const jint index = info != nullptr ? info->constant_pool.index : 0;
      w->writeReferenceRecord(kind, classTag, size, length, tagPtr, referrer, index == -1 ? 0 : index,
                              referrerClassTag);
      break;
    }
    case JVMTI_HEAP_REFERENCE_SUPERCLASS:
      break;
    case JVMTI_HEAP_REFERENCE_STACK_LOCAL:
      w->writeStackRootRecord(4, classTag, size, length, tagPtr, info != nullptr ? info->stack_local.method : nullptr,
                              info != nullptr ? info->stack_local.thread_id : 0);
      break;
    case JVMTI_HEAP_REFERENCE_JNI_LOCAL:
      w->writeStackRootRecord(5, classTag, size, length, tagPtr, nullptr,
                              info != nullptr ? info->jni_local.thread_id : 0);
      break;
    // What remains are the roots without a stack frame; a kind that toDumpRootKind does not know
    // becomes 0 and is ignored.
    default:
      w->writeRootRecord(toDumpRootKind(kind), classTag, size, length, tagPtr);
      break;
  }
  return kVisitObjects;
}

jint JNICALL HeapWalk::onPrimitiveField(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                        jlong objectClassTag, jlong* objectTagPtr, jvalue value,
                                        jvmtiPrimitiveType valueType, void*) {
  HeapWalk* w = gWalk;
  const auto tag = static_cast<std::uint64_t>(*objectTagPtr);
  // Opens the object's record first, so that an object with primitive fields alone is dumped as
  // well. For a static field the object is the class object.
  if (!w->writeObjectRecord(tag, objectClassTag, 0, 0)) return kVisitObjects;
  const std::int32_t index = info != nullptr ? info->field.index : 0;
  const int typeCode = toFieldTypeCode(valueType);
  if (typeCode == 0) {
    ++w->_report.unknownTypes;
    return kVisitObjects;
  }
  unsigned char bytes[8];
  const int width = encodeFieldValue(bytes, value, typeCode);
  if (kind == JVMTI_HEAP_REFERENCE_STATIC_FIELD) {
    w->writeStaticValue(tag, index, bytes, typeCode, false);
  } else if (kind == JVMTI_HEAP_REFERENCE_FIELD && w->_fieldListOpen && w->_lastClass != nullptr &&
             (w->_lastClass->_name == nullptr || std::strncmp(w->_lastClass->_name, "sun.reflect.", 12) != 0)) {
    // An int at position 2 becomes byte 4, int 2 and four value bytes. Primitive fields of classes
    // whose name starts with "sun.reflect." do not get here, while their references are still
    // written.
    DataWriter& out = *w->_writer;
    out.writeByte(width);
    out.writeInt(w->instanceFieldPosition(index));
    out.writeBytes(bytes, width);
  }
  return kVisitObjects;
}

jint JNICALL HeapWalk::onArrayPrimitiveValue(jlong classTag, jlong size, jlong* tagPtr, jint count,
                                             jvmtiPrimitiveType elementType, const void* elements, void*) {
  HeapWalk* w = gWalk;
  const int typeCode = primitiveArrayTypeCode(elementType);
  // Passing the real size is what lets writeObjectRecord write the header that it put off during
  // the reference callbacks.
  if (!w->writeObjectRecord(static_cast<std::uint64_t>(*tagPtr), classTag, typeCode, size)) return kVisitObjects;
  DataWriter& out = *w->_writer;
  out.writeByte(1);
  // The full length, which can exceed the number of values that follow.
  out.writeInt(count);
  const std::int32_t n = count < kMaxArrayElements ? count : kMaxArrayElements;
  const int width = getBasicTypeSize(toFieldTypeCode(elementType));
  if (n > 0 && width > 0) writeArrayElements(out, elements, n, width);
  return kVisitObjects;
}

jvmtiIterationControl JNICALL HeapWalk::onHeapRoot(jvmtiHeapRootKind kind, jlong classTag, jlong size, jlong* tagPtr,
                                                   void*) {
  // The 1.0 root kinds already have the numbers dumpRootCode expects. This callback supplies no
  // array length, hence -1.
  return gWalk->writeRootRecord(static_cast<int>(kind), classTag, size, -1, tagPtr);
}

jvmtiIterationControl JNICALL HeapWalk::onStackReference(jvmtiHeapRootKind kind, jlong classTag, jlong size,
                                                         jlong* tagPtr, jlong, jint, jmethodID method, jint, void*) {
  return gWalk->writeStackRootRecord(static_cast<int>(kind), classTag, size, -1, tagPtr, method, 0);
}

jvmtiIterationControl JNICALL HeapWalk::onObjectReference(jvmtiObjectReferenceKind kind, jlong classTag, jlong size,
                                                          jlong* tagPtr, jlong referrerTag, jint referrerIndex,
                                                          void*) {
  // The final 0 says that the referrer's class is unknown, which sends writeObjectRecord to its
  // tables.
  return gWalk->writeReferenceRecord(static_cast<int>(kind), classTag, size, -1, tagPtr,
                                     static_cast<std::uint64_t>(referrerTag), referrerIndex, 0);
}

// ---------------------------------------------------------------- the walk

bool HeapWalk::walk(jvmtiEnv* ti, std::uint32_t (*startGeneration)(void*), void* context) {
  // Set before the VM starts calling back and cleared right after, since the callbacks find the
  // walk through nothing else.
  gWalk = this;
  bool walked = true;
  if (_jvmti11) {
    jvmtiHeapCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.heap_reference_callback = &HeapWalk::onHeapReference;
    if (_primitiveData) {
      callbacks.primitive_field_callback = &HeapWalk::onPrimitiveField;
      callbacks.array_primitive_value_callback = &HeapWalk::onArrayPrimitiveValue;
    }
    // No heap filter, no class filter and no initial object: the VM starts at the roots and
    // reports every reference it follows.
    if (ti->FollowReferences(0, nullptr, nullptr, &callbacks, nullptr) != JVMTI_ERROR_NONE) {
      MessageUtil::printMessage("error following references");
      walked = false;
    }
  } else {
    const jvmtiError err = ti->IterateOverReachableObjects(&HeapWalk::onHeapRoot, &HeapWalk::onStackReference,
                                                           &HeapWalk::onObjectReference, nullptr);
    if (err != JVMTI_ERROR_NONE) {
      MessageUtil::printMessage("error iterating over reachable objects %d", static_cast<int>(err));
      walked = false;
    }
  }
  gWalk = nullptr;

  // Arrays still pending were not written as referrers during the walk, so they get their records
  // now. In the other case the leftovers are dropped.
  if (_ibm) {
    for (std::uint32_t b = 0; b < _pendingObjects.size(); ++b) {
      if (!_pendingObjects.exists(b)) continue;
      const PendingObject& p = _pendingObjects.value(b);
      writeObjectAllocation(_pendingObjects.key(b), p.cls, p.sizeUnits, -1, p.cls->_arrayTypeCode);
    }
  }
  _pendingObjects.clear();
  for (std::uint64_t tag : _classObjectOrder) {
    // This call also creates the record when it is absent, so a class that was merely reached,
    // without statics or interfaces reported, is still written below. Class objects of no known
    // class go on to the plain object record.
    if (getClassObjectRecord(tag) != nullptr) continue;
    if (_classObjectsWritten.find(tag) != _classObjectsWritten.size()) continue;
    // The size argument has no effect here, because a plain object's record does not contain a
    // size.
    writeObjectAllocation(tag, _classOfClass, kClassObjectSize, -1, TYPE_OBJECT);
  }
  _objectClasses.clear();
  _packedSizes.clear();
  _classObjects.clear();
  // Ends the list of the last object before the class records, which begin without closing
  // anything.
  closeOpenList();
  for (DumpClassRecord* r : _classRecordOrder) {
    writeClassObjectRecord(r);
    delete r;
  }
  // The records were just deleted; emptying the list keeps the destructor from deleting them
  // again.
  _classRecordOrder.clear();
  _classRecords.clear();
  // Ends the records: a root begins with 1 and an object with its age, 1 or 2, so 0 cannot be a
  // record.
  _writer->writeByte(0);
  // Called last, when the ages of all records are decided, so a generation begun by the callback
  // cannot change them. The tail is written after a failed walk too, and the result reports the
  // failure.
  _writer->writeByte(static_cast<int>(startGeneration(context)));
  return walked;
}

} // namespace mervolant
