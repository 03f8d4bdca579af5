/*
 * Answers a request for the current values of tagged objects in two phases. Under CLASS_LOCK the
 * class ids are resolved and the field lists copied; after that, without the lock, JVMTI looks up
 * the objects by tag and JNI reads them. fitsEntry stands between the two, because JNI does not
 * check that a field id belongs to the object it is given. Whatever goes wrong, the answer still
 * begins with an int, so the reader of the reply stays in step.
 */
#include "heap/ObjectFieldValues.h"

#include <cstdint>
#include <map>
#include <vector>

#include <jni.h>
#include <jvmti.h>

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "cpu/RawId.h"
#include "heap/HeapProfilingSession.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"

namespace mervolant {

namespace {

constexpr std::int32_t kStatics = 1;
constexpr std::int32_t kInstanceFields = 2;
constexpr jint kLocalFrame = 500;
// The smallest entry: long tag, int kind, 8-byte id.
constexpr std::int32_t kEntryBytes = 20;

struct Field {
  std::uint8_t basicType;
  jfieldID id;
};

// The position is the entry's index in the request and is sent back with the values, since JVMTI
// returns objects in no promised order. After CLASS_LOCK is released, cls is only compared as an
// address.
struct Entry {
  std::int32_t position = 0;
  std::int32_t kind = 0;
  std::uint64_t classId = 0;
  ClassData* cls = nullptr;
  // Copied under CLASS_LOCK: the statics, or the instance fields of the
  // class and its superclasses in that order.
  std::vector<Field> fields;
};

jvmtiEnv* ti() { return jvmti(); }

// The class record of an object's class, through the class object's tag.
ClassData* classOfObject(JNIEnv* env, jobject object) {
  jclass clazz = env->GetObjectClass(object);
  if (clazz == nullptr) return nullptr;
  jlong tag = 0;
  const bool ok = ti()->GetTag(clazz, &tag) == JVMTI_ERROR_NONE;
  // Runs once per object found, so the reference is dropped at once instead of piling up in the
  // local frame.
  env->DeleteLocalRef(clazz);
  return ok ? findClassDataByTag(static_cast<std::uint64_t>(tag)) : nullptr;
}

// Whether the object may be read as the entry asks: the class object of the
// class for its statics, an instance of the class (or of a subclass) for
// instance fields, an array of exactly that type code for elements.
bool fitsEntry(JNIEnv* env, jobject object, const Entry& e) {
  ClassData* actual = classOfObject(env, object);
  if (actual == nullptr) return false;
  // Here the object is itself a class object, so it is its own class that must carry the mark. The
  // cast to jclass in writeValues rests on this test.
  if (e.kind == kStatics) return actual->_isClass != 0;
  if (e.kind == kInstanceFields) {
    // Walks up from the object's real class. For an entry of class A and an object of B extends A,
    // B does not match, then A does. The array test looks at the object's own class, so an array
    // is refused even when its chain reaches the entry's class.
    for (const ClassData* c = actual; c != nullptr; c = c->_superClassClassData) {
      if (c == e.cls) return actual->_arrayTypeCode == ARRAY_TYPE_NONE;
    }
    return false;
  }
  return e.kind >= ARRAY_TYPE_OBJECT && e.kind <= ARRAY_TYPE_LAST_PRIMITIVE && actual->_arrayTypeCode == e.kind;
}

void writeValues(DataWriter& w, JNIEnv* env, jobject object, const Entry& e) {
  if (e.kind == kStatics) {
    for (const Field& f : e.fields) w.writeStaticFieldValue(f.basicType, f.id, static_cast<jclass>(object));
  } else if (e.kind == kInstanceFields) {
    for (const Field& f : e.fields) w.writeFieldValue(f.basicType, f.id, object);
  } else {
    w.writeJavaArray(static_cast<jarray>(object), e.kind);
  }
  // A pending exception would make most JNI calls for the next object illegal, so it ends with the
  // object that raised it.
  if (env->ExceptionCheck()) env->ExceptionClear();
}

} // namespace

void handleObjectFieldValuesRequest(ProfilingSession* session, DataWriter* writer, DataReader* reader) {
  JNIEnv* env = writer->getEnv();
  const std::int32_t n = reader->readInt();
  // Bounds the count by the bytes that are left before memory is reserved for it: with 100 bytes
  // left at most 5 entries can follow, so a count of 6 is refused.
  if (reader->isFailed() || n < 0 || n > reader->available() / kEntryBytes) {
    writer->writeInt(0);
    return;
  }
  struct Raw {
    std::int64_t tag;
    std::int32_t kind;
    std::uint64_t classId;
  };
  std::vector<Raw> raw;
  raw.reserve(static_cast<std::size_t>(n));
  RegisteredClassMap ids;
  for (std::int32_t i = 0; i < n && !reader->isFailed(); ++i) {
    Raw r;
    r.tag = reader->readLong();
    r.kind = reader->readInt();
    r.classId = static_cast<std::uint64_t>(reader->readRawLong());
    raw.push_back(r);
    // Collects the distinct ids with no record yet; resolving fills in the known ones, and an id
    // still null after that is skipped.
    ids[r.classId] = nullptr;
  }
  if (reader->isFailed() || ti() == nullptr || env == nullptr) {
    writer->writeInt(0);
    return;
  }

  // Class ids are addresses from the front end: only the registry's own
  // records are taken, and their field lists are copied under CLASS_LOCK.
  std::map<std::uint64_t, Entry> entries;
  {
    SessionLock hold(session, CLASS_LOCK, env);
    resolveRegisteredClasses(session, ids);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const Raw& r = raw[i];
      const std::uint32_t b = ids.find(r.classId);
      ClassData* cls = b != ids.size() ? ids.value(b) : nullptr;
      if (cls == nullptr) continue;
      std::uint64_t tag = static_cast<std::uint64_t>(r.tag);
      if (r.kind == kStatics) tag = cls->_tag;
      // JVMTI does not accept 0 in a tag list, so one untagged class would fail the lookup for all
      // entries. An entry claims its tag only at the emplace below, so one dropped for its kind
      // leaves the tag free for a later entry.
      if (tag == 0 || entries.count(tag) != 0) continue;
      Entry e;
      e.position = static_cast<std::int32_t>(i);
      e.kind = r.kind;
      e.classId = r.classId;
      e.cls = cls;
      if (r.kind == kStatics) {
        for (const FieldEntry* f : cls->_staticFields) e.fields.push_back({f->basicType, f->fieldId});
      } else if (r.kind == kInstanceFields) {
        if (cls->_arrayTypeCode != ARRAY_TYPE_NONE) continue;
        // The values are sent without field names, so this order is part of the format: for B with
        // field x extending A with field y, x comes before y.
        for (const ClassData* c = cls; c != nullptr; c = c->_superClassClassData) {
          for (const FieldEntry* f : c->_instanceFields) e.fields.push_back({f->basicType, f->fieldId});
        }
      } else if (r.kind < ARRAY_TYPE_OBJECT || r.kind > ARRAY_TYPE_LAST_PRIMITIVE) {
        continue;
      }
      entries.emplace(tag, std::move(e));
    }
  }

  std::vector<jlong> tags;
  tags.reserve(entries.size());
  for (const auto& e : entries) tags.push_back(static_cast<jlong>(e.first));
  if (tags.empty()) {
    writer->writeInt(0);
    return;
  }
  // The lookup creates a local reference for every object it finds; the frame makes room for them
  // and frees what is left on the pop. A failed push leaves an OutOfMemoryError pending, which is
  // cleared.
  if (env->PushLocalFrame(kLocalFrame) != JNI_OK) {
    env->ExceptionClear();
    writer->writeInt(0);
    return;
  }
  jint found = 0;
  jobject* objects = nullptr;
  jlong* foundTags = nullptr;
  if (ti()->GetObjectsWithTags(static_cast<jint>(tags.size()), tags.data(), &found, &objects, &foundTags) !=
      JVMTI_ERROR_NONE) {
    writer->writeInt(0);
    env->PopLocalFrame(nullptr);
    return;
  }
  // The count goes ahead of the values but is known only after fitsEntry has seen every object, so
  // the values wait in a buffer. With 5 tags asked, 4 objects found and 1 that does not fit, the
  // answer starts with 3.
  CharVectorDataWriter answer(env, nullptr);
  std::int32_t written = 0;
  for (jint i = 0; i < found; ++i) {
    auto it = entries.find(static_cast<std::uint64_t>(foundTags[i]));
    jobject object = objects[i];
    if (it != entries.end() && object != nullptr && fitsEntry(env, object, it->second)) {
      const Entry& e = it->second;
      answer.writeInt(e.position);
      answer.writeInt(e.kind);
      answer.writeRawLong(static_cast<std::int64_t>(e.classId));
      writeValues(answer, env, object, e);
      ++written;
    }
    if (object != nullptr) env->DeleteLocalRef(object);
  }
  // JVMTI allocated both arrays, and the caller has to give them back; popping the frame frees
  // only the references.
  ti()->Deallocate(reinterpret_cast<unsigned char*>(objects));
  ti()->Deallocate(reinterpret_cast<unsigned char*>(foundTags));
  env->PopLocalFrame(nullptr);
  answer.flush();
  writer->writeInt(written);
  writer->writeBytes(answer.getBytes().data(), static_cast<int>(answer.getBytes().size()));
}

} // namespace mervolant
