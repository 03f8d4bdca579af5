/*
 * Holds the class and method records of a session together with its filters, and moves them to and
 * from streams. Live records arrive through addClass and addMethod and go out incrementally,
 * guided by their sent flags; a snapshot writes all of them, and readSnapshotSection rebuilds the
 * lists, resolves references, optionally renames and then applies the filters. Two filter sets
 * exist side by side: the strings behind getFilterState and the view filters behind
 * getClassFilterState. Changing either means recomputing the states cached in the records, which
 * is done under CLASS_LOCK when settings change live.
 */
#include "core/ClassProfilingSession.h"

#include <cstdlib>
#include <cstring>

#include "core/ClassData.h"
#include "core/LockMask.h"
#include "core/MethodDesc.h"
#include "core/SessionLock.h"
#include "core/ClassNameRules.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FatalAssert.h"

namespace mervolant {

// setFilters recounts both from the whole class list. The stores are relaxed, so a reader may see
// one new count beside one old one.
std::atomic<std::int32_t> gFilteredClassCount{0};
std::atomic<std::int32_t> gUnfilteredClassCount{0};

namespace {

struct MergedNodeSlot {
  const char* name;
  std::uint32_t kind;
};

// The row number is the index into _mergedNodeMethods and the position in the snapshot, so rows
// must keep their order and new ones belong at the end.
const MergedNodeSlot kMergedNodeSlotTable[kMergedNodeSlots] = {
    {"merged nodes", CLASS_KIND_ANNOTATION},
    {"HTTP: merged nodes", CLASS_KIND_ANNOTATION},
    {"RMI: merged nodes", CLASS_KIND_ANNOTATION},
    {"merged execution tracking nodes", CLASS_KIND_ANNOTATION},
    {"merged web service tracking nodes", CLASS_KIND_ANNOTATION},
    {"merged EJB tracking nodes", CLASS_KIND_ANNOTATION},
    {"merged RMI tracking nodes", CLASS_KIND_ANNOTATION},
    {"merged method splits", CLASS_KIND_SPLIT_FILTERED},
    {"merged method splits", CLASS_KIND_SPLIT_UNFILTERED},
    {"merged JavaScript origins", CLASS_KIND_SPLIT_SCRIPT},
    {"unrecorded", CLASS_KIND_UNRECORDED},
    {"filtered", CLASS_KIND_FILTERED},
};

// Records outside the pools (id 0) belong to the part.
bool ownedByPart(std::uint32_t id) { return id == 0; }

// The strings must come from malloc, as those of copyText and of the conversion in readFilters do.
void deleteCharVector(std::vector<char*>& strings) {
  for (char* s : strings) std::free(s);
  strings.clear();
}

} // namespace

ClassProfilingSession::ClassProfilingSession(ProfilingSession* owner) : ProfilingSessionPart(owner) {
  // The index serves as both id and array type code, so entry 4 becomes the boolean array record.
  // Building another part writes the same values again.
  for (int i = 0; i < ClassData::kBuiltInCount; ++i) {
    ClassData* builtIn = builtInClassData(i);
    builtIn->_id = static_cast<std::uint32_t>(i);
    builtIn->_arrayTypeCode = static_cast<std::uint8_t>(i);
  }
}

// Pooled and built-in records with a non-zero id outlive the part; their blocks are never freed,
// and deleting one would hand the heap a pointer into the middle of a block.
ClassProfilingSession::~ClassProfilingSession() {
  deleteCharVector(_filterStrings);
  for (MethodDesc* m : _methods) {
    if (m != nullptr && ownedByPart(m->_id)) delete m;
  }
  for (ClassData* c : _classes) {
    if (c != nullptr && ownedByPart(c->_id)) delete c;
  }
}

void ClassProfilingSession::addClass(ClassData* record) {
  // Only the first record named java.lang.Class is remembered and given the fixed instance size; a
  // later one of that name is just appended.
  if (record->_name != nullptr && _classClassData == nullptr && std::strcmp(record->_name, "java.lang.Class") == 0) {
    _classClassData = record;
    record->_instanceSize = kClassInstanceSize;
  }
  SessionLock hold(_session, CLASS_LOCK, nullptr);
  _classes.push_back(record);
}

void ClassProfilingSession::addMethod(MethodDesc* method) {
  if (method == nullptr) return;
  SessionLock hold(_session, CLASS_LOCK, nullptr);
  _methods.push_back(method);
}

// Makes the next writeNewDescriptors send everything again, as a receiver with no records yet
// needs.
void ClassProfilingSession::clearSentFlags(JNIEnv* env) {
  SessionLock hold(_session, CLASS_LOCK, env);
  for (ClassData* c : _classes) c->_sent = 0;
  for (MethodDesc* m : _methods) m->_sent = 0;
}

void ClassProfilingSession::writeNewDescriptors(DataWriter* writer) {
  // Held over both lists so that no record slips in between them. The inner calls take CLASS_LOCK
  // again, so it has to be re-entrant.
  SessionLock hold(_session, CLASS_LOCK, writer->getEnv());
  // Methods go first here, whereas a snapshot has the classes first; each reader must follow its
  // own order.
  writeMethods(writer, true, false);
  writeClasses(writer, true);
}

void ClassProfilingSession::writeClasses(DataWriter* writer, bool onlyUnsent) {
  SessionLock hold(_session, CLASS_LOCK, writer->getEnv());
  for (ClassData* c : _classes) {
    // The flag is neither read nor set when all records are wanted, so writing a snapshot does not
    // disturb the incremental stream.
    if (onlyUnsent && c->_sent) continue;
    c->write(*writer);
    if (onlyUnsent) c->_sent = 1;
  }
  // Stands where the next record would have its leading 1, and so ends the list.
  writer->writeByte(0);
}

// Returns true when at least one method written belongs to the script split class; methods skipped
// as already sent do not count.
bool ClassProfilingSession::writeMethods(DataWriter* writer, bool onlyUnsent, bool withStats) {
  SessionLock hold(_session, CLASS_LOCK, writer->getEnv());
  bool script = false;
  for (MethodDesc* m : _methods) {
    if (m == nullptr || (onlyUnsent && m->_sent)) continue;
    m->write(*writer);
    // The statistics follow their method directly, because readSnapshotSection reads the two in
    // pairs.
    if (withStats) writeMethodStats(*writer, m);
    if (onlyUnsent) m->_sent = 1;
    if (m->_class != nullptr && m->_class->_kind == CLASS_KIND_SPLIT_SCRIPT) script = true;
  }
  writer->writeByte(0);
  return script;
}

void ClassProfilingSession::writeInstanceSizes(DataWriter* writer) {
  SessionLock hold(_session, CLASS_LOCK, writer->getEnv());
  for (ClassData* c : _classes) {
    // A size of 0 means there is nothing to report, so the record is left out and the list is
    // ended by a false.
    if (c->_instanceSize == 0) continue;
    writer->writeBoolean(true);
    writer->writeRawLong(static_cast<std::int64_t>(c->address()));
    writer->writeInt(static_cast<std::int32_t>(c->_instanceSize));
  }
  writer->writeBoolean(false);
}

void ClassProfilingSession::readFilterSettings(DataReader* reader, JNIEnv* env) {
  SessionLock hold(_session, CLASS_LOCK, env);
  // The new filters must be in place before the loops below, which compute states from them.
  _viewFilters.read(*reader);
  for (MethodDesc* m : _methods) {
    if (m->_class != nullptr && m->_class->_kind == CLASS_KIND_CUMULATED) m->_viewFilterState = 0;
  }
  for (ClassData* c : _classes) {
    if (c->_kind >= CLASS_KIND_FIRST_PSEUDO || c->_name == nullptr) continue;
    int s = getClassFilterState(c->_name);
    // The display name gets a say only when the real name gave a state other than none or
    // inclusive; its result then replaces the first one.
    if (s != FILTER_NONE && s != FILTER_INCLUSIVE && c->_displayName != nullptr) {
      s = getClassFilterState(c->_displayName);
    }
    c->_viewFilterState = s;
    if (c->_classNode != nullptr) c->_classNode->_viewFilterState = static_cast<std::uint8_t>(s);
    MethodDesc* package = c->_packageNode;
    if (package != nullptr && package->_name != nullptr &&
        (package->_viewFilterState == FILTER_NONE || package->_viewFilterState == FILTER_INCLUSIVE)) {
      package->_viewFilterState = static_cast<std::uint8_t>(getClassFilterState(package->_name));
    }
  }
}

// Takes over the malloc'd strings and frees the old ones. Even an empty list sets _filtersActive,
// so from then on getFilterState consults computeClassFilterState.
void ClassProfilingSession::replaceFilterStrings(std::vector<char*> strings) {
  deleteCharVector(_filterStrings);
  _filterStrings = std::move(strings);
  _filtersActive = 1;
}

void ClassProfilingSession::setFilters(const std::vector<std::string>& filters, JNIEnv* env) {
  SessionLock hold(_session, CLASS_LOCK, env);
  std::vector<char*> copies;
  copies.reserve(filters.size());
  for (const std::string& f : filters) copies.push_back(copyText(f.c_str(), static_cast<int>(f.size())));
  replaceFilterStrings(std::move(copies));
  for (MethodDesc* m : _methods) {
    m->updateFilterState(this);
    m->updateIgnored();
  }
  std::int32_t filtered = 0;
  std::int32_t unfiltered = 0;
  // Counts with the new list, so this must follow the replacement. A state other than none counts
  // as filtered, the inclusive one too, and records without a name are in neither total.
  for (ClassData* c : _classes) {
    if (c->_name == nullptr) continue;
    if (isFiltered(c->_name, true)) {
      ++filtered;
    } else {
      ++unfiltered;
    }
  }
  gFilteredClassCount.store(filtered, std::memory_order_relaxed);
  gUnfilteredClassCount.store(unfiltered, std::memory_order_relaxed);
}

void ClassProfilingSession::writeFilters(DataWriter* writer) {
  writer->writeInt(static_cast<std::int32_t>(_filterStrings.size()));
  for (const char* f : _filterStrings) writer->writeString(f);
}

void ClassProfilingSession::readFilters(DataReader* reader, int version) {
  std::int32_t n = reader->readInt();
  std::vector<char*> strings;
  for (std::int32_t i = 0; i < n && !reader->isFailed(); ++i) {
    char* s = reader->readString();
    // On a failed read the partial string is dropped, and the filters read before it are still
    // installed.
    if (reader->isFailed()) {
      std::free(s);
      break;
    }
    strings.push_back(s);
  }
  // Versions outside 48 to 10000 use a '-' prefix and one inversion byte after the strings. They
  // are rewritten to a leading sign: without inversion "-a.b" becomes "+a.b" and "a.b" becomes
  // "!a.b"; with inversion "-a.b" becomes "!a.b" and "a.b" becomes "+a.b".
  if (!(version >= 48 && version <= 10000)) {
    bool inverted = reader->readByte() != 0;
    for (char*& s : strings) {
      bool minus = s[0] == '-';
      const char* pattern = minus ? s + 1 : s;
      char sign = minus ? (inverted ? '!' : '+') : (inverted ? '+' : '!');
      std::size_t length = std::strlen(pattern);
      // Two extra bytes hold the sign and the NUL; the copy below brings the NUL along.
      char* converted = static_cast<char*>(std::malloc(length + 2));
      MV_ASSERT_NOT_NULL(converted);
      converted[0] = sign;
      std::memcpy(converted + 1, pattern, length + 1);
      std::free(s);
      s = converted;
    }
  }
  replaceFilterStrings(std::move(strings));
  for (MethodDesc* m : _methods) m->updateFilterState(this);
}

// The order of the parts is the file format: classes, methods with statistics, filters, merged
// slots. The slots go out as record addresses, which the reader maps back to its own methods.
bool ClassProfilingSession::writeSnapshotSection(DataWriter* writer) {
  writeClasses(writer, false);
  bool script = writeMethods(writer, false, true);
  writeFilters(writer);
  for (MethodDesc* slot : _mergedNodeMethods) {
    writer->writeRawLong(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(slot)));
  }
  return script;
}

void ClassProfilingSession::readSnapshotSection(DataReader* reader, JNIEnv* env, jobject transformer, int version) {
  DataReader& r = *reader;
  // References are only safe through an id map: without one the old
  // addresses would stay in the records.
  if (r.getIdMap() == nullptr) r.setIdSize(r.getIdSize());
  while (true) {
    // The presence byte is consumed here because ClassData::read expects to start after it.
    int present = r.readByte();
    if (present == 0 || r.isFailed()) break;
    auto* record = new ClassData();
    record->read(r, version);
    if (record->_name != nullptr && std::strcmp(record->_name, "java.lang.Class") == 0) {
      _classClassData = record;
      record->_instanceSize = kClassInstanceSize;
    }
    _classes.push_back(record);
  }
  while (!r.isFailed()) {
    int present = r.readByte();
    if (present == 0 || r.isFailed()) break;
    auto* method = new MethodDesc();
    method->read(r, version);
    readMethodStats(r, method, version);
    _methods.push_back(method);
  }
  // Must come once both lists are read and before transformNames, which follows each method's
  // _class pointer.
  r.resolveIdRefs();
  // Renaming comes before readFilters, so the method filter states are computed from the new
  // names.
  if (transformer != nullptr && env != nullptr) transformNames(env, transformer);
  readFilters(reader, version);
  r.resolveIdRefs();
  for (ClassData* c : _classes) {
    // A class node must point back to the record that carries the display name. Where the link
    // changes, the sent flag is cleared so that the node is written again.
    MethodDesc* node = c->_classNode;
    if (c->_displayName != nullptr && node != nullptr && node->_displayClass != c) {
      node->_displayClass = c;
      node->_sent = 0;
    }
  }
  // Versions before 52 store no merged slots, so these are built from the pseudo-classes just
  // read. Kinds 50 to 53 land at indexes 0 to 3; a kind that does not occur stays null.
  if (version < 52) {
    ClassData* byKind[4] = {nullptr, nullptr, nullptr, nullptr};
    for (ClassData* c : _classes) {
      if (c->_kind >= CLASS_KIND_ANNOTATION && c->_kind <= CLASS_KIND_SPLIT_SCRIPT) {
        byKind[c->_kind - CLASS_KIND_ANNOTATION] = c;
      }
    }
    // These two are plain allocations with id 0, so adding them to the list makes the destructor
    // delete them.
    auto* unrecorded = new ClassData("_mervolant_unrecorded_class", CLASS_KIND_UNRECORDED);
    auto* filtered = new ClassData("_mervolant_filtered_class", CLASS_KIND_FILTERED);
    addClass(unrecorded);
    addClass(filtered);
    createMergedNodeMethods(byKind[0], byKind[1], byKind[2], byKind[3], unrecorded, filtered);
    return;
  }
  // Versions 52 to 54 carry 11 slots and lack the last row, "filtered".
  int slots = version >= 55 ? 12 : 11;
  for (int i = 0; i < slots; ++i) _mergedNodeMethods[i] = static_cast<MethodDesc*>(r.readMappedId(ID_METHOD));
}

void ClassProfilingSession::createMergedNodeMethods(ClassData* annotation, ClassData* splitFiltered,
                                                    ClassData* splitUnfiltered, ClassData* splitScript,
                                                    ClassData* unrecorded, ClassData* filtered) {
  for (int slot = 0; slot < kMergedNodeSlots; ++slot) {
    ClassData* owner = nullptr;
    switch (kMergedNodeSlotTable[slot].kind) {
      case CLASS_KIND_ANNOTATION: owner = annotation; break;
      case CLASS_KIND_SPLIT_FILTERED: owner = splitFiltered; break;
      case CLASS_KIND_SPLIT_UNFILTERED: owner = splitUnfiltered; break;
      case CLASS_KIND_SPLIT_SCRIPT: owner = splitScript; break;
      case CLASS_KIND_UNRECORDED: owner = unrecorded; break;
      default: owner = filtered; break;
    }
    // Without an owner class the slot is left as it was; a snapshot with no script split class
    // gets no "merged JavaScript origins" method.
    if (owner == nullptr) continue;
    const char* name = kMergedNodeSlotTable[slot].name;
    auto* method = new MethodDesc(owner, name, static_cast<int>(std::strlen(name)));
    _mergedNodeMethods[slot] = method;
    // The slot is a second pointer to the method; the destructor reaches it through _methods.
    addMethod(method);
  }
}

namespace {

// A Java string of a record's text, or null (a pending exception cleared).
jstring javaString(JNIEnv* env, const char* text) {
  // Null text becomes an empty Java string, so a null result means that the JVM could not create
  // one.
  jstring s = env->NewStringUTF(text != nullptr ? text : "");
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  return s;
}

// A malloc'd copy of a Java string's modified UTF-8, or null.
char* copyJavaString(JNIEnv* env, jstring s) {
  if (s == nullptr) return nullptr;
  const char* chars = env->GetStringUTFChars(s, nullptr);
  if (chars == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  char* copy = copyText(chars);
  env->ReleaseStringUTFChars(s, chars);
  return copy;
}

} // namespace

// Methods are renamed before classes because transformMethod is given the owner's old name, which
// the class loop overwrites. A callback that throws or returns null leaves the record's text
// unchanged.
void ClassProfilingSession::transformNames(JNIEnv* env, jobject transformer) {
  jclass transformerClass = env->GetObjectClass(transformer);
  MV_ASSERT_NOT_NULL(transformerClass);
  jmethodID transformClass = env->GetMethodID(transformerClass, "transformClass", "(Ljava/lang/String;)Ljava/lang/String;");
  MV_ASSERT_NOT_NULL(transformClass);
  jmethodID transformField =
      env->GetMethodID(transformerClass, "transformField", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
  MV_ASSERT_NOT_NULL(transformField);
  jmethodID transformMethod = env->GetMethodID(
      transformerClass, "transformMethod", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)[Ljava/lang/String;");
  MV_ASSERT_NOT_NULL(transformMethod);
  jmethodID closeMethod = env->GetMethodID(transformerClass, "close", "()V");
  MV_ASSERT_NOT_NULL(closeMethod);

  for (MethodDesc* m : _methods) {
    ClassData* owner = m->_class;
    // Kinds from 51 up hold the agent's own labels and are skipped; the annotation kind, 50, still
    // passes.
    if (m->_name == nullptr || m->_signature == nullptr || owner == nullptr || owner->_name == nullptr ||
        owner->_kind >= CLASS_KIND_SPLIT_FILTERED) {
      continue;
    }
    jstring c = javaString(env, owner->_name);
    jstring n = javaString(env, m->_name);
    jstring s = javaString(env, m->_signature);
    auto result = static_cast<jobjectArray>(env->CallObjectMethod(transformer, transformMethod, c, n, s));
    // A pending exception has to be cleared before the next JNI call, and the value returned with
    // it is not usable.
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      result = nullptr;
    }
    if (result != nullptr) {
      // Element 0 is the new name and element 1 the new signature. A shorter array or a null
      // element leaves that part as it is.
      jsize length = env->GetArrayLength(result);
      auto name = length > 0 ? static_cast<jstring>(env->GetObjectArrayElement(result, 0)) : nullptr;
      auto signature = length > 1 ? static_cast<jstring>(env->GetObjectArrayElement(result, 1)) : nullptr;
      if (char* newName = copyJavaString(env, name)) {
        m->setName(newName, static_cast<int>(std::strlen(newName)));
        std::free(newName);
      }
      if (char* newSignature = copyJavaString(env, signature)) {
        // The signature copy is handed to the record and must not be freed here, unlike the name
        // copy, which setName does not take over.
        std::free(m->_signature);
        m->_signature = newSignature;
      }
      if (name != nullptr) env->DeleteLocalRef(name);
      if (signature != nullptr) env->DeleteLocalRef(signature);
      env->DeleteLocalRef(result);
    }
    // References are dropped in each round, since this native frame lasts over all records and the
    // local reference table would keep growing.
    if (c != nullptr) env->DeleteLocalRef(c);
    if (n != nullptr) env->DeleteLocalRef(n);
    if (s != nullptr) env->DeleteLocalRef(s);
  }

  for (ClassData* record : _classes) {
    if (record->_name == nullptr || record->_kind >= CLASS_KIND_SPLIT_FILTERED) continue;
    jstring original = javaString(env, record->_name);
    auto result = static_cast<jstring>(env->CallObjectMethod(transformer, transformClass, original));
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      result = nullptr;
    }
    if (char* newName = copyJavaString(env, result)) {
      record->setName(newName);
      std::free(newName);
    }
    if (result != nullptr) env->DeleteLocalRef(result);
    // The record may already have its new name here, but transformField still receives the old one
    // through original.
    for (std::vector<FieldEntry*>* fields : {&record->_staticFields, &record->_instanceFields}) {
      for (FieldEntry* f : *fields) {
        jstring fieldName = javaString(env, f->name);
        auto renamed = static_cast<jstring>(env->CallObjectMethod(transformer, transformField, original, fieldName));
        if (env->ExceptionCheck()) {
          env->ExceptionClear();
          renamed = nullptr;
        }
        if (char* newName = copyJavaString(env, renamed)) {
          std::free(f->name);
          f->name = newName;
        }
        if (renamed != nullptr) env->DeleteLocalRef(renamed);
        if (fieldName != nullptr) env->DeleteLocalRef(fieldName);
      }
    }
    if (original != nullptr) env->DeleteLocalRef(original);
  }
  // Called once after all renames, and an exception from it is discarded so that none stays
  // pending for the caller.
  env->CallVoidMethod(transformer, closeMethod);
  if (env->ExceptionCheck()) env->ExceptionClear();
  env->DeleteLocalRef(transformerClass);
}

// A state that comes from the filter strings wins over the package exclusion, which only turns
// none into exclusive and applies only in dynamic instrumentation mode.
int ClassProfilingSession::getFilterState(const char* className, bool qualifiedCheck, bool lambdaMode) {
  bool excluded = _session != nullptr && _session->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION &&
                  isExcludedPackage(className, _session);
  if (!_filtersActive) return excluded ? FILTER_EXCLUSIVE : FILTER_NONE;
  int s = computeClassFilterState(className, _filterStrings.data(), static_cast<int>(_filterStrings.size()),
                                  qualifiedCheck, lambdaMode ? 2 : 0, false);
  if (s == FILTER_NONE && excluded) return FILTER_EXCLUSIVE;
  return s;
}

bool ClassProfilingSession::isFiltered(const char* className, bool qualifiedCheck) {
  return getFilterState(className, qualifiedCheck, false) != FILTER_NONE;
}

int ClassProfilingSession::getClassFilterState(const char* className) {
  // With no view filters the answer is none, whatever the filter strings say.
  if (_viewFilters.count() == 0) return FILTER_NONE;
  return computeFilterState(className, &_viewFilters);
}

} // namespace mervolant
