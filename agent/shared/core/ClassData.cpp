/*
 * Keeps the agent's records of Java classes: the name, what the name reveals (array shape, proxy,
 * agent class), the fields, and links to the superclass and to tree nodes. Records come from a
 * block pool through allocClassData or from a small fixed set of built-in ones, and can be found
 * again by id or by address. init prepares a record for a name, and loadFields later adds the
 * field lists from JVMTI. classifyName derives the flags and has to run again once the instance
 * fields are known, because one of its results depends on them. write and read carry a record
 * through a stream, where its address serves as the id.
 */
#include "core/ClassData.h"

#include <cstdlib>
#include <cstring>

#include <jvmti.h>

#include "core/ClassMethodIndex.h"
#include "core/ClassProfilingSession.h"
#include "core/LiveClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/StartupState.h"
#include "runtime/BasicType.h"
#include "runtime/BlockPool.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FatalAssert.h"
#include "runtime/IntHashSet.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

namespace {

// Block ids have 16 bits: the pool's table covers every id that can be
// formed. Taking records is guarded by CLASS_LOCK.
BlockPool<ClassData, ClassData::kBlockSize, 0x10000> gClassPool;

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Clearing the vector after the deletes leaves no dangling entries, so a second call on the same
// list does nothing.
void freeFieldList(std::vector<FieldEntry*>& fields) {
  for (FieldEntry* f : fields) {
    std::free(f->name);
    std::free(f->signature);
    delete f;
  }
  fields.clear();
}

// The order of the values must match readFieldList. The JVMTI field id is left out, since it has a
// meaning only inside the running VM.
void writeFieldList(DataWriter& w, const std::vector<FieldEntry*>& fields) {
  w.writeInt(static_cast<std::int32_t>(fields.size()));
  for (const FieldEntry* f : fields) {
    w.writeString(f->name);
    w.writeString(f->signature);
    w.writeByte(f->basicType);
    w.writeInt(f->fieldIndex);
  }
}

// A count read from a stream is trusted only as far as the stream delivers:
// the loop stops at the first failed read, so a damaged count costs no more
// than the bytes that are really there.
void readFieldList(DataReader& r, int version, std::vector<FieldEntry*>& fields) {
  std::int32_t count = r.readInt();
  for (std::int32_t i = 0; i < count && !r.isFailed(); ++i) {
    auto* f = new FieldEntry();
    f->name = r.readString();
    f->signature = r.readString();
    f->basicType = static_cast<std::uint8_t>(r.readByte());
    // Older streams carry no field index; the entry then keeps the value it was created with.
    if (version >= 9) f->fieldIndex = r.readInt();
    // The read may have failed in the middle of an entry. The partial one is freed here, so the
    // list holds complete entries only.
    if (r.isFailed()) {
      std::free(f->name);
      std::free(f->signature);
      delete f;
      break;
    }
    fields.push_back(f);
  }
}

// Reads the record's old id and maps it to `object` in the reader's id map.
void readAndRegisterId(DataReader& r, void* object) {
  std::uint64_t id = r.readId();
  // An id from a failed read is not mapped, because other references could then resolve to this
  // record by mistake.
  if (!r.isFailed()) r.mapId(id, object, ID_CLASS);
}

} // namespace

// A null text or a negative length gives an empty string, not null. `text` needs no terminator,
// but `length` bytes of it must be readable. The caller owns the copy and releases it with
// std::free.
char* copyText(const char* text, int length) {
  if (text == nullptr || length < 0) length = 0;
  char* copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
  MV_ASSERT_NOT_NULL(copy);
  if (length > 0) std::memcpy(copy, text, static_cast<std::size_t>(length));
  copy[length] = '\0';
  return copy;
}

char* copyText(const char* text) { return copyText(text, text != nullptr ? static_cast<int>(std::strlen(text)) : 0); }

// Looks at the first two characters only: "[I" gives 8, while "[[I" and "[Ljava.lang.String;" both
// give ARRAY_TYPE_OBJECT, as their elements are references. A lone "[" ends in the default case,
// because its second character is the terminator.
int getArrayTypeCode(const char* name) {
  if (name == nullptr || name[0] != '[') return ARRAY_TYPE_NONE;
  switch (name[1]) {
    case 'Z': return 4;
    case 'B': return 5;
    case 'C': return 6;
    case 'S': return 7;
    case 'I': return 8;
    case 'J': return 9;
    case 'F': return 10;
    case 'D': return 11;
    case 'L':
    case '[': return ARRAY_TYPE_OBJECT;
    default: return ARRAY_TYPE_NONE;
  }
}

ClassData::ClassData() = default;

ClassData::ClassData(const char* name, int kind) {
  _name = copyText(name);
  _kind = static_cast<std::uint32_t>(kind);
  _arrayTypeCode = static_cast<std::uint8_t>(getArrayTypeCode(_name));
  classifyName();
}

// The record owns its texts, field entries, allocation tree holders and _methods. The class node,
// package node, superclass and interface records are only pointed to and are left alone.
ClassData::~ClassData() {
  delete _methods;
  std::free(_name);
  std::free(_displayName);
  freeFields();
  for (AllocationTreeHolder*& holder : _allocTrees) {
    delete holder;
    holder = nullptr;
  }
}

void ClassData::freeFields() {
  freeFieldList(_staticFields);
  freeFieldList(_instanceFields);
}

// Resets the record for another name. `name` must not point into the current _name, which is freed
// before the copy is made. The field lists are not freed here; with _fieldsLoaded at 0 the next
// successful loadFields replaces them.
void ClassData::clear(const char* name, int length, std::uint32_t id) {
  _registrationTime = 0;
  _tag = 0;
  std::free(_name);
  _name = copyText(name, length);
  _loaderTag = 0;
  _viewFilterState = 0;
  _classNode = nullptr;
  _packageNode = nullptr;
  std::free(_displayName);
  _displayName = nullptr;
  for (AllocationTreeHolder*& holder : _allocTrees) {
    delete holder;
    holder = nullptr;
  }
  _referentIndex = -2;
  _id = id;
  _kind = 0;
  _instanceSize = 0;
  _lambdaBaseIndex = -1;
  _arrayDimensions = 0;
  _arrayTypeCode = static_cast<std::uint8_t>(getArrayTypeCode(_name));
  _isClass = 0;
  _primitiveArray = 0;
  _sent = 0;
  _carried = 0;
  _fieldsLoaded = 0;
  _isObject = 0;
  _agentClass = 0;
  _proxyClass = 0;
  _sleepTarget = 0;
}

// The order matters: clear installs the new name, the filter state is then looked up for that
// name, and classifyName comes last because clear zeroes the flags it sets. Passing the record's
// own _id back in keeps it reachable through getClassDataById. Without a class session the filter
// state is 0.
void ClassData::init(const char* name, int length) {
  clear(name, length, _id);
  ClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  _viewFilterState = part != nullptr ? part->getClassFilterState(_name) : 0;
  _superClassClassData = nullptr;
  _carried = 0;
  _owner = part;
  classifyName();
}

// Can be called repeatedly, since the results are assigned anew and not only switched on. A record
// without a name is left as it is.
void ClassData::classifyName() {
  if (_name == nullptr) return;
  _proxyClass = startsWith(_name, "$Proxy") || startsWith(_name, "com.sun.proxy.");
  _agentClass = std::strncmp(_name, "com.mervolant.agent", 19) == 0 || std::strncmp(_name, "com.mervolant.api", 17) == 0;
  _isObject = std::strcmp(_name, "java.lang.Object") == 0;
  if (_isObject) {
    _referentIndex = -1;
  } else {
    _referentIndex = -2;
    // The result is a position in _instanceFields, not a field index. While the fields are not
    // loaded the search finds nothing and -2 stays, which is why loadFields and read call this
    // method after they have filled the list.
    if (std::strcmp(_name, "java.lang.ref.Reference") == 0) {
      for (std::size_t i = 0; i < _instanceFields.size(); ++i) {
        if (_instanceFields[i]->name != nullptr && std::strcmp(_instanceFields[i]->name, "referent") == 0) {
          _referentIndex = static_cast<std::int32_t>(i);
          break;
        }
      }
    }
  }
  _isClass = std::strcmp(_name, "java.lang.Class") == 0;
  _arrayDimensions = 0;
  _primitiveArray = 0;
  // The shape follows from the leading brackets: "[Ljava.lang.String;" has one dimension, "[[I"
  // two and "[[[I" three. "[I" is marked as a primitive array instead and keeps 0 dimensions.
  if (std::strlen(_name) < 2 || _name[0] != '[') return;
  if (_name[1] == 'L') {
    _arrayDimensions = 1;
  } else if (_name[1] == '[') {
    std::int16_t dims = 2;
    for (const char* p = _name + 2; *p == '['; ++p) ++dims;
    _arrayDimensions = dims;
  } else {
    _primitiveArray = 1;
  }
}

void ClassData::setName(const char* name) {
  std::free(_name);
  _name = copyText(name);
  // The package node gets the part before the last dot, so "a.b.C" passes a length of 3. A name
  // without a dot leaves the package node unchanged. As in clear, `name` must not point into the
  // old _name.
  if (_packageNode != nullptr) {
    const char* dot = std::strrchr(_name, '.');
    if (dot != nullptr) _packageNode->setName(_name, static_cast<int>(dot - _name));
  }
  if (_classNode != nullptr) _classNode->setName(_name, static_cast<int>(std::strlen(_name)));
}

void ClassData::setDisplayName(const char* name) {
  std::free(_displayName);
  _displayName = copyText(name);
  // The node is marked unsent only when this record takes over as its display class; the record's
  // own mark is cleared on each call.
  if (_classNode != nullptr && _classNode->_displayClass != this) {
    _classNode->_sent = 0;
    _classNode->_displayClass = this;
  }
  _sent = 0;
}

// Fills the field lists once; later calls only take over the tag. Each failure leaves
// _fieldsLoaded at 0, so the next call tries again from the beginning. For that reason the index
// base is reset and the old lists are freed before they are filled.
void ClassData::loadFields(jclass clazz, JNIEnv* env, std::uint64_t tag) {
  _tag = tag;
  if (_fieldsLoaded) return;
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr) return;
  _fieldIndexBase = 0;
  jint count = 0;
  jfieldID* fields = nullptr;
  jvmtiError err = ti->GetClassFields(clazz, &count, &fields);
  // A class that is not prepared yet has no fields to report. This is an expected state, so it is
  // left for a later call without a message.
  if (err == JVMTI_ERROR_CLASS_NOT_PREPARED) return;
  if (err != JVMTI_ERROR_NONE) {
    MessageUtil::printMessage("could not get fields for %s %d", _name != nullptr ? _name : "", static_cast<int>(err));
    return;
  }
  IntHashSet visited;
  _interfaces.clear();
  // The fields of interfaces are only counted. The sum is stored separately and does not shift the
  // field indexes assigned below.
  _interfaceFieldCount = static_cast<std::uint32_t>(loadInterfaces(this, clazz, env, &visited, &_interfaces));

  jclass super = env->GetSuperclass(clazz);
  if (super != nullptr) {
    _superClassClassData = getClassData(super, env, false, true, nullptr);
    // Numbering continues behind the inherited fields: with a superclass base of 3, two fields of
    // this class get the indexes 3 and 4, and the base ends at 5 for the subclasses. The
    // superclass record must therefore have its final base before this line.
    if (_superClassClassData != nullptr) _fieldIndexBase += _superClassClassData->_fieldIndexBase;
    env->DeleteLocalRef(super);
  }

  freeFields();
  bool complete = true;
  for (jint i = 0; i < count; ++i) {
    char* name = nullptr;
    char* signature = nullptr;
    if (ti->GetFieldName(clazz, fields[i], &name, &signature, nullptr) != JVMTI_ERROR_NONE) {
      MessageUtil::printMessage("could not get field name for %s", _name != nullptr ? _name : "");
      complete = false;
      break;
    }
    jint modifiers = 0;
    if (ti->GetFieldModifiers(clazz, fields[i], &modifiers) != JVMTI_ERROR_NONE) {
      MessageUtil::printMessage("could not get field modifiers for %s", _name != nullptr ? _name : "");
      ti->Deallocate(reinterpret_cast<unsigned char*>(name));
      ti->Deallocate(reinterpret_cast<unsigned char*>(signature));
      complete = false;
      break;
    }
    auto* entry = new FieldEntry();
    entry->name = copyText(name);
    entry->signature = copyText(signature);
    entry->basicType = getBasicTypeFromSignature(signature != nullptr ? signature[0] : '\0');
    // Static and instance fields share one numbering, as `i` runs over both in the order JVMTI
    // returns them.
    entry->fieldIndex = static_cast<std::int32_t>(_fieldIndexBase) + i;
    entry->fieldId = fields[i];
    ti->Deallocate(reinterpret_cast<unsigned char*>(name));
    ti->Deallocate(reinterpret_cast<unsigned char*>(signature));
    // 8 is the static bit of the JVM's access flags.
    if ((modifiers & 8) != 0) {
      _staticFields.push_back(entry);
    } else if (_superClassClassData != nullptr) {
      _instanceFields.push_back(entry);
    } else {
      // Instance fields chain their indexes through the superclass; without
      // its record (a JVMTI failure) the fields are retried on the next load.
      std::free(entry->name);
      std::free(entry->signature);
      delete entry;
      complete = false;
      break;
    }
  }
  // Also reached after a break, so the array from JVMTI is released whether or not the list is
  // complete.
  ti->Deallocate(reinterpret_cast<unsigned char*>(fields));
  // Entries gathered so far stay in the lists until the next attempt frees them. write skips them,
  // because it looks at _fieldsLoaded first.
  if (!complete) return;
  _fieldIndexBase += static_cast<std::uint32_t>(count);
  classifyName();
  _fieldsLoaded = 1;
  _sent = 0;
}

int ClassData::loadInterfaces(ClassData* record, jclass clazz, JNIEnv* env, IntHashSet* visited,
                              std::vector<ClassData*>* interfaces) {
  jvmtiEnv* ti = jvmti();
  jint count = 0;
  jclass* list = nullptr;
  jvmtiError err = ti->GetImplementedInterfaces(clazz, &count, &list);
  if (err != JVMTI_ERROR_NONE) {
    MessageUtil::printMessage("could not get interfaces for %s %d",
                              record != nullptr && record->_name != nullptr ? record->_name : "", static_cast<int>(err));
    return 0;
  }
  int sum = 0;
  for (jint i = 0; i < count; ++i) {
    ClassData* found = getClassData(list[i], env, false, true, nullptr);
    if (found != nullptr) {
      if (interfaces != nullptr) interfaces->push_back(found);
      if (visited->add(static_cast<std::int64_t>(found->address()))) {
        sum += static_cast<int>(found->_fieldIndexBase) + loadInterfaces(found, list[i], env, visited, nullptr);
      }
    }
    // Released at each step, because local references would otherwise pile up while the recursion
    // walks the hierarchy.
    env->DeleteLocalRef(list[i]);
  }
  jclass super = env->GetSuperclass(clazz);
  if (super != nullptr) {
    ClassData* superRecord = getClassData(super, env, false, true, nullptr);
    // The null list keeps `interfaces` to those that the first class names itself. superRecord may
    // be null here, as the callee uses it only for its error message.
    sum += loadInterfaces(superRecord, super, env, visited, nullptr);
    env->DeleteLocalRef(super);
  }
  ti->Deallocate(reinterpret_cast<unsigned char*>(list));
  return sum;
}

// After the leading byte 1, the layout is the one read expects for versions from 56 up to, but not
// including, 10001; a change here needs a matching version branch there. Pointers are written as
// plain numbers and act as ids.
void ClassData::write(DataWriter& w) const {
  w.writeByte(1);
  w.writeRawLong(static_cast<std::int64_t>(address()));
  w.writeString(_name);
  w.writeBoolean(_displayName != nullptr);
  if (_displayName != nullptr) w.writeString(_displayName);
  w.writeInt(static_cast<std::int32_t>(_instanceSize));
  w.writeInt(static_cast<std::int32_t>(_kind));
  w.writeByte(_sleepTarget);
  w.writeInt(_lambdaBaseIndex);
  w.writeRawLong(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(_classNode)));
  w.writeRawLong(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(_packageNode)));
  w.writeRawLong(0);
  w.writeByte(_fieldsLoaded);
  if (_fieldsLoaded) {
    writeFieldList(w, _staticFields);
    writeFieldList(w, _instanceFields);
    w.writeRawLong(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(_superClassClassData)));
    w.writeByte(_carried);
  }
}

void ClassData::read(DataReader& r, int version) {
  readAndRegisterId(r, this);
  std::free(_name);
  _name = r.readString();
  // Has to be tested first, since these versions would also pass the `>=` tests of the other
  // branch. Their records end after id, name and kind.
  if (version >= 10001) {
    _kind = static_cast<std::uint32_t>(r.readInt());
  } else {
    if (version >= 9 && r.readBoolean()) {
      std::free(_displayName);
      _displayName = r.readString();
    }
    if (version >= 41) _instanceSize = static_cast<std::uint32_t>(r.readInt());
    _kind = static_cast<std::uint32_t>(r.readInt());
    if (version >= 56) {
      _sleepTarget = static_cast<std::uint8_t>(r.readByte());
      _lambdaBaseIndex = r.readInt();
    }
    r.readIdRef(&_classNode, ID_METHOD);
    r.readIdRef(&_packageNode, ID_METHOD);
    // Takes the place of the constant 0 that write puts here; the value is dropped, but it must be
    // consumed to keep the stream in step.
    r.readId();
    _fieldsLoaded = r.readByte() != 0 ? 1 : 0;
    // When the stream has failed, the flag just read means nothing, so no lists are read on its
    // account.
    if (_fieldsLoaded && !r.isFailed()) {
      readFieldList(r, version, _staticFields);
      readFieldList(r, version, _instanceFields);
      r.readIdRef(&_superClassClassData, ID_CLASS);
      _carried = static_cast<std::uint8_t>(r.readByte());
    }
  }
  // Runs after the field lists, because the referent index is searched in them. The flags and the
  // type code are not in the stream and are rebuilt from the name.
  classifyName();
  _arrayTypeCode = static_cast<std::uint8_t>(getArrayTypeCode(_name));
}

ClassData* allocClassData() {
  return gClassPool.next([](ClassData* records, std::uint32_t block) {
    // The id holds the block number above the low 12 bits and the slot plus 12 in them: slot 5 of
    // block 3 gets (3 << 12) | 17 = 12305. The offset keeps the low part at 12 or more, which
    // getClassDataById relies on.
    for (std::uint32_t n = 0; n < ClassData::kBlockSize; ++n) records[n]._id = (block << 12) | (n + 12);
  });
}

ClassData* builtInClassData(int index) {
  // Built once and never destroyed: JVMTI callbacks may still run at exit.
  static ClassData* const records = [] {
    auto* r = new ClassData[ClassData::kBuiltInCount];
    // The index serves as id and as array type code at once, so a code such as the 8 that
    // getArrayTypeCode gives for "[I" is also the index of its built-in record.
    for (int i = 0; i < ClassData::kBuiltInCount; ++i) {
      r[i]._id = static_cast<std::uint32_t>(i);
      r[i]._arrayTypeCode = static_cast<std::uint8_t>(i);
    }
    return r;
  }();
  return index >= 0 && index < ClassData::kBuiltInCount ? &records[index] : nullptr;
}

ClassData* findClassDataByAddress(std::uint64_t address) {
  // The second test matters where pointers are narrower than 64 bits: the cast below would cut a
  // larger value down to an address that might belong to another record.
  if (address == 0 || address > UINTPTR_MAX) return nullptr;
  // The built-in records live in an array of their own outside the pool, so locate cannot find
  // them.
  for (int i = 0; i < ClassData::kBuiltInCount; ++i) {
    ClassData* record = builtInClassData(i);
    if (record->address() == address) return record;
  }
  std::uint32_t block = 0;
  std::uint32_t slot = 0;
  if (!gClassPool.locate(static_cast<std::uintptr_t>(address), &block, &slot)) return nullptr;
  return gClassPool.at(block, slot);
}

// Reverses the numbering of allocClassData: 12305 is 0x3011, whose low part 17 leads to slot 5 and
// whose upper part leads to block 3. Id 0 gives null, although the first built-in record carries
// it.
ClassData* getClassDataById(std::uint32_t id) {
  if (id == 0) return nullptr;
  if (id < ClassData::kBuiltInCount) return builtInClassData(static_cast<int>(id));
  std::uint32_t low = id & 0xfff;
  // The pool does not hand out low parts below 12; without this test the subtraction would wrap
  // around to a huge slot number.
  if (low < 12) return nullptr;
  return gClassPool.at((id >> 12) & 0xffff, low - 12);
}

} // namespace mervolant
