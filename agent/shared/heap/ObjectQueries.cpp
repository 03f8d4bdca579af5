#include "heap/ObjectQueries.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include <jvmti.h>

#include "core/ClassData.h"
#include "core/JavaBridge.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FatalAssert.h"

namespace mervolant {

jclass evaluationClass = nullptr;
jmethodID getToStringMethod = nullptr;
jmethodID evalBooleanMethod = nullptr;
jmethodID runStringScriptMethod = nullptr;
jmethodID addScriptClassMethod = nullptr;
jmethodID evalToStringMethod = nullptr;
jmethodID getStringParametersMethod = nullptr;
jmethodID evalPrimitiveMethod = nullptr;
jmethodID getPrimitiveParametersMethod = nullptr;
jmethodID getLastExceptionMethod = nullptr;

namespace {

std::once_flag gEvaluationMethodsOnce;

// The running primitive-field request: its class record and field name, and
// the thread (by its JNIEnv) that runs it. The field natives are public
// methods of the Java half that any thread may call: only the request's own
// thread, inside its evalPrimitive calls, finds the owner set to its
// environment, and only it reads the two values, which it set itself.
ClassData* requestedClassData = nullptr;
char* requestedFieldName = nullptr;
std::atomic<JNIEnv*> requestedFieldOwner{nullptr};

// Local references of evaluateOnObjects beyond the objects themselves: the
// result of one call and what the JNI calls around it make.
constexpr jint kSpareLocalRefs = 8;
// The Java strings and the parameter object of commands 83 and 84.
constexpr jint kParameterLocalRefs = 6;
// Class bytes are read in pieces of this size, so a length that the request
// does not hold allocates no more than the bytes that arrive.
constexpr std::int32_t kClassBytesChunk = 64 * 1024;

void resolveEvaluationMethods(JNIEnv* env) {
  jclass evaluationClassLocal = env->FindClass("com/mervolant/agent/util/Evaluation");
  if (evaluationClassLocal == nullptr) env->ExceptionClear();
  evaluationClass = keepGlobal(env, evaluationClassLocal, "evaluationClassLocal", "evaluationClass");
  getToStringMethod = env->GetStaticMethodID(evaluationClass, "getToString",
                                             "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/String;");
  MV_ASSERT_NOT_NULL(getToStringMethod);
  evalBooleanMethod = env->GetStaticMethodID(evaluationClass, "evalBooleanExpression",
                                             "(Ljava/lang/Object;Ljava/lang/Object;)Z");
  MV_ASSERT_NOT_NULL(evalBooleanMethod);
  runStringScriptMethod =
      env->GetStaticMethodID(evaluationClass, "runStringScript", "(Ljava/lang/Object;Z)Ljava/lang/String;");
  MV_ASSERT_NOT_NULL(runStringScriptMethod);
  addScriptClassMethod = env->GetStaticMethodID(evaluationClass, "addScriptClass", "(ZLjava/lang/String;[B)V");
  MV_ASSERT_NOT_NULL(addScriptClassMethod);
  evalToStringMethod = env->GetStaticMethodID(
      evaluationClass, "evalToString",
      "(Ljava/lang/Object;Lcom/mervolant/agent/util/Evaluation$StringParameters;)Z");
  MV_ASSERT_NOT_NULL(evalToStringMethod);
  getStringParametersMethod =
      env->GetStaticMethodID(evaluationClass, "getStringParameters",
                             "(Ljava/lang/String;IZ)Lcom/mervolant/agent/util/Evaluation$StringParameters;");
  MV_ASSERT_NOT_NULL(getStringParametersMethod);
  evalPrimitiveMethod = env->GetStaticMethodID(
      evaluationClass, "evalPrimitive",
      "(Ljava/lang/Object;Lcom/mervolant/agent/util/Evaluation$PrimitiveParameters;)Z");
  MV_ASSERT_NOT_NULL(evalPrimitiveMethod);
  getPrimitiveParametersMethod = env->GetStaticMethodID(
      evaluationClass, "getPrimitiveParameters",
      "(ILjava/lang/String;Ljava/lang/String;I)Lcom/mervolant/agent/util/Evaluation$PrimitiveParameters;");
  MV_ASSERT_NOT_NULL(getPrimitiveParametersMethod);
  getLastExceptionMethod = env->GetStaticMethodID(evaluationClass, "getLastException", "()Ljava/lang/String;");
  MV_ASSERT_NOT_NULL(getLastExceptionMethod);
}

// Clears a pending Java exception without printing it (the Java half
// reports its own failures through getLastException); true when there was one.
bool clearPending(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// A local frame of `capacity` references; false (nothing pending) when the
// JVM cannot give one.
bool pushFrame(JNIEnv* env, jint capacity) {
  if (env->PushLocalFrame(capacity) == JNI_OK) return true;
  env->ExceptionClear();
  return false;
}

// The environment to evaluate in: the writer's, when this process is a JVM
// with the agent's JVMTI environment (a front end reading a snapshot is not).
JNIEnv* evaluationEnv(const DataWriter& writer) {
  JNIEnv* env = writer.getEnv();
  return env != nullptr && jvmti() != nullptr ? env : nullptr;
}

// A raw class id: the record's address in this build's pointer width.
std::uint64_t readRawClassId(DataReader& reader) {
  if (sizeof(void*) == 8) return static_cast<std::uint64_t>(reader.readRawLong());
  std::uint32_t id = 0;
  unsigned char bytes[4];
  if (reader.readFully(bytes, 4) == 4) std::memcpy(&id, bytes, 4);
  return id;
}

// The session whose CLASS_LOCK guards the class records.
ProfilingSession* classLockOwner() {
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  return part != nullptr ? part->session() : nullptr;
}

std::uint64_t tagOfClassRecord(std::uint64_t classId) {
  ClassData* record = findClassDataByAddress(classId);
  if (record == nullptr) return 0;
  SessionLock hold(classLockOwner(), CLASS_LOCK, nullptr);
  return record->_tag;
}

void writeTextAsString(DataWriter& writer, const char* text) {
  writer.writeString(text, static_cast<int>(std::min<std::size_t>(std::strlen(text), INT_MAX)));
}

// The trailer of the requests that report errors: bool error and, after
// true, the text (a string, or with `intLength` an int length and bytes).
void writeErrorTrailer(DataWriter& writer, const char* error, bool intLength) {
  writer.writeByte(error != nullptr ? 1 : 0);
  if (error == nullptr) return;
  const auto length = static_cast<int>(std::min<std::size_t>(std::strlen(error), INT_MAX));
  if (intLength) {
    writer.writeIntPrefixedBytes(error, length);
  } else {
    writer.writeString(error, length);
  }
}

// The Java string of a request's UTF-8 text (malformed bytes become U+FFFD).
jstring javaText(JNIEnv* env, const char* text) {
  jstring s = javaStringFromUtf8(env, std::string(text != nullptr ? text : ""));
  if (clearPending(env) && s != nullptr) {
    env->DeleteLocalRef(s);
    return nullptr;
  }
  return s;
}

// Reads `length` class bytes in pieces; false when the request ends first.
bool readClassBytes(DataReader& reader, std::int32_t length, std::vector<jbyte>* bytes) {
  bytes->clear();
  while (static_cast<std::int32_t>(bytes->size()) < length) {
    const std::int32_t piece = std::min(kClassBytesChunk, length - static_cast<std::int32_t>(bytes->size()));
    const std::size_t at = bytes->size();
    bytes->resize(at + static_cast<std::size_t>(piece));
    if (reader.readFully(bytes->data() + at, piece) != piece) return false;
  }
  return true;
}

// The live objects among the keys of a request's map (in ascending order),
// fetched with one GetObjectsWithTags inside a local frame that holds them
// all; the frame and the JVM's arrays go with this.
class TaggedObjects {
 public:
  template <typename Map>
  TaggedObjects(JNIEnv* env, const Map& map) : _env(env) {
    const auto wanted = static_cast<jint>(std::min<std::size_t>(map.size(), INT_MAX - kSpareLocalRefs));
    if (wanted == 0 || !pushFrame(env, wanted + kSpareLocalRefs)) return;
    _framed = true;
    std::vector<jlong> tags;
    tags.reserve(static_cast<std::size_t>(wanted));
    for (const auto& entry : map) {
      if (static_cast<jint>(tags.size()) == wanted) break;
      tags.push_back(static_cast<jlong>(entry.first));
    }
    if (jvmti()->GetObjectsWithTags(wanted, tags.data(), &_count, &_objects, &_tags) != JVMTI_ERROR_NONE) {
      _count = 0;
      _objects = nullptr;
      _tags = nullptr;
    }
  }
  ~TaggedObjects() {
    jvmtiEnv* ti = jvmti();
    if (_objects != nullptr) ti->Deallocate(reinterpret_cast<unsigned char*>(_objects));
    if (_tags != nullptr) ti->Deallocate(reinterpret_cast<unsigned char*>(_tags));
    if (_framed) _env->PopLocalFrame(nullptr);
  }
  TaggedObjects(const TaggedObjects&) = delete;
  TaggedObjects& operator=(const TaggedObjects&) = delete;

  jint count() const { return _count; }
  jobject object(jint i) const { return _objects[i]; }
  std::uint64_t tag(jint i) const { return static_cast<std::uint64_t>(_tags[i]); }
  // Lets the object's reference go once it has been evaluated.
  void release(jint i) const { _env->DeleteLocalRef(_objects[i]); }

 private:
  JNIEnv* _env;
  bool _framed = false;
  jint _count = 0;
  jobject* _objects = nullptr;
  jlong* _tags = nullptr;
};

} // namespace

void lookupEvaluationMethods(JNIEnv* env) { std::call_once(gEvaluationMethodsOnce, resolveEvaluationMethods, env); }

std::uint64_t readObjectReference(DataReader& reader) {
  const int kind = reader.readByte();
  if (kind != 0) {
    const std::uint64_t classId = readRawClassId(reader);
    return classId != 0 && !reader.isFailed() ? tagOfClassRecord(classId) : 0;
  }
  return static_cast<std::uint64_t>(reader.readLong());
}

void readObjectSpecs(ObjectSpecMap& map, DataReader& reader) {
  const std::int32_t rows = reader.readInt();
  for (std::int32_t row = 0; row < rows && !reader.isFailed(); ++row) {
    const std::int64_t key = reader.readLong();
    const std::int32_t references = reader.readInt();
    for (std::int32_t i = 0; i < references && !reader.isFailed(); ++i) {
      const std::uint64_t tag = readObjectReference(reader);
      if (tag != 0 && !reader.isFailed()) map[tag].push_back(key);
    }
  }
}

void readScriptClasses(JNIEnv* env, DataReader& reader) {
  if (env != nullptr) {
    lookupEvaluationMethods(env);
    if (!pushFrame(env, kSpareLocalRefs)) env = nullptr;
  }
  bool first = true;
  std::vector<jbyte> bytes;
  while (reader.readByte() == 1) {
    char* name = reader.readString();
    const std::int32_t length = reader.readInt();
    if (reader.isFailed()) {
      std::free(name);
      break;
    }
    if (length > 0) {
      if (!readClassBytes(reader, length, &bytes)) {
        std::free(name);
        break;
      }
      if (env != nullptr) {
        jbyteArray array = env->NewByteArray(length);
        if (clearPending(env)) array = nullptr;
        jstring className = array != nullptr ? javaText(env, name) : nullptr;
        if (array != nullptr) env->SetByteArrayRegion(array, 0, length, bytes.data());
        if (className != nullptr && !clearPending(env)) {
          env->CallStaticVoidMethod(evaluationClass, addScriptClassMethod, static_cast<jboolean>(first), className,
                                    array);
          clearPending(env);
          first = false;
        }
        clearPending(env);
        if (className != nullptr) env->DeleteLocalRef(className);
        if (array != nullptr) env->DeleteLocalRef(array);
      }
    }
    std::free(name);
  }
  if (env != nullptr) env->PopLocalFrame(nullptr);
}

char* getLastEvaluationException(JNIEnv* env) {
  if (env == nullptr || evaluationClass == nullptr) return nullptr;
  auto text = static_cast<jstring>(env->CallStaticObjectMethod(evaluationClass, getLastExceptionMethod));
  if (clearPending(env) || text == nullptr) {
    if (text != nullptr) env->DeleteLocalRef(text);
    return nullptr;
  }
  const char* chars = env->GetStringUTFChars(text, nullptr);
  char* copy = nullptr;
  if (chars != nullptr) {
    copy = copyText(chars);
    env->ReleaseStringUTFChars(text, chars);
  } else {
    clearPending(env);
  }
  env->DeleteLocalRef(text);
  return copy;
}

char* evaluateOnObjects(const ObjectSpecMap& map, DataWriter& writer, jmethodID method, jobject parameter,
                        bool stringResult, bool reportErrors) {
  if (map.empty()) return nullptr;
  JNIEnv* env = evaluationEnv(writer);
  if (env == nullptr || method == nullptr || evaluationClass == nullptr) return nullptr;
  TaggedObjects found(env, map);
  std::unordered_set<std::int64_t> answered;
  char* error = nullptr;
  for (jint i = 0; i < found.count() && error == nullptr; ++i) {
    auto entry = map.find(found.tag(i));
    if (entry == map.end()) continue;
    const std::vector<std::int64_t>& keys = entry->second;
    if (std::all_of(keys.begin(), keys.end(), [&](std::int64_t k) { return answered.count(k) != 0; })) continue;
    if (stringResult) {
      auto result =
          static_cast<jstring>(env->CallStaticObjectMethod(evaluationClass, method, found.object(i), parameter));
      if (clearPending(env) && result != nullptr) {
        env->DeleteLocalRef(result);
        result = nullptr;
      }
      if (result != nullptr) {
        const char* chars = env->GetStringUTFChars(result, nullptr);
        if (chars != nullptr) {
          for (std::int64_t key : keys) {
            writer.writeByte(1);
            writer.writeLong(key);
            writeTextAsString(writer, chars);
            answered.insert(key);
          }
          env->ReleaseStringUTFChars(result, chars);
        } else {
          clearPending(env);
        }
        env->DeleteLocalRef(result);
      } else if (reportErrors) {
        error = getLastEvaluationException(env);
      }
    } else {
      const jboolean match = env->CallStaticBooleanMethod(evaluationClass, method, found.object(i), parameter);
      if (!clearPending(env) && match == JNI_TRUE) {
        for (std::int64_t key : keys) {
          writer.writeByte(1);
          writer.writeLong(key);
          answered.insert(key);
        }
      } else if (reportErrors) {
        error = getLastEvaluationException(env);
      }
    }
    found.release(i);
  }
  return error;
}

// ---------------------------------------------------------------- commands

void handleToStringRequest(DataWriter* writer, DataReader* reader) {
  ObjectSpecMap map;
  readObjectSpecs(map, *reader);
  if (JNIEnv* env = evaluationEnv(*writer)) {
    lookupEvaluationMethods(env);
    std::free(evaluateOnObjects(map, *writer, getToStringMethod, nullptr, true, false));
  }
  writer->writeByte(0);
}

void handleBooleanExpressionRequest(DataWriter* writer, DataReader* reader) {
  ObjectSpecMap map;
  readObjectSpecs(map, *reader);
  JNIEnv* env = evaluationEnv(*writer);
  readScriptClasses(env, *reader);
  char* error = env != nullptr ? evaluateOnObjects(map, *writer, evalBooleanMethod, nullptr, false, true) : nullptr;
  writer->writeByte(0);
  writeErrorTrailer(*writer, error, false);
  std::free(error);
}

void handleStringExpressionRequest(DataWriter* writer, DataReader* reader) {
  ObjectSpecMap map;
  readObjectSpecs(map, *reader);
  JNIEnv* env = evaluationEnv(*writer);
  if (env != nullptr) lookupEvaluationMethods(env);
  char* text = reader->readString();
  const std::int32_t mode = reader->readInt();
  const bool flag = reader->readBoolean();
  if (env != nullptr && !reader->isFailed() && pushFrame(env, kParameterLocalRefs)) {
    jstring javaString = javaText(env, text);
    jobject parameters =
        javaString != nullptr
            ? env->CallStaticObjectMethod(evaluationClass, getStringParametersMethod, javaString, mode,
                                          static_cast<jboolean>(flag))
            : nullptr;
    if (!clearPending(env) && parameters != nullptr) {
      std::free(evaluateOnObjects(map, *writer, evalToStringMethod, parameters, false, false));
    }
    env->PopLocalFrame(nullptr);
  }
  std::free(text);
  writer->writeByte(0);
  writer->writeByte(0);
}

void handlePrimitiveExpressionRequest(DataWriter* writer, DataReader* reader) {
  ObjectSpecMap map;
  readObjectSpecs(map, *reader);
  JNIEnv* env = evaluationEnv(*writer);
  if (env != nullptr) lookupEvaluationMethods(env);
  const std::int32_t first = reader->readInt();
  char* s1 = reader->readString();
  char* s2 = reader->readString();
  const std::int32_t second = reader->readInt();
  const std::uint64_t classId = readRawClassId(*reader);
  char* fieldName = reader->readString();
  if (env != nullptr && !reader->isFailed() && pushFrame(env, kParameterLocalRefs)) {
    jstring j1 = javaText(env, s1);
    jstring j2 = j1 != nullptr ? javaText(env, s2) : nullptr;
    jobject parameters = j2 != nullptr ? env->CallStaticObjectMethod(evaluationClass, getPrimitiveParametersMethod,
                                                                     first, j1, j2, second)
                                       : nullptr;
    if (!clearPending(env) && parameters != nullptr) {
      requestedClassData = findClassDataByAddress(classId);
      requestedFieldName = fieldName;
      requestedFieldOwner.store(env, std::memory_order_release);
      std::free(evaluateOnObjects(map, *writer, evalPrimitiveMethod, parameters, false, false));
      requestedFieldOwner.store(nullptr, std::memory_order_release);
      requestedClassData = nullptr;
      requestedFieldName = nullptr;
    }
    env->PopLocalFrame(nullptr);
  }
  std::free(s1);
  std::free(s2);
  std::free(fieldName);
  writer->writeByte(0);
  writer->writeByte(0);
}

void handleRunScriptRequest(DataWriter* writer, DataReader* reader) {
  const bool flag = reader->readBoolean();
  const std::int32_t references = reader->readInt();
  std::map<std::uint64_t, std::int32_t> positions;
  for (std::int32_t i = 0; i < references && !reader->isFailed(); ++i) {
    const std::uint64_t tag = readObjectReference(*reader);
    if (tag != 0 && !reader->isFailed()) positions.emplace(tag, i);
  }
  JNIEnv* env = evaluationEnv(*writer);
  readScriptClasses(env, *reader);

  char* error = nullptr;
  if (env != nullptr) {
    TaggedObjects found(env, positions);
    for (jint i = 0; i < found.count() && error == nullptr; ++i) {
      auto position = positions.find(found.tag(i));
      if (position == positions.end()) continue;
      auto result = static_cast<jstring>(env->CallStaticObjectMethod(evaluationClass, runStringScriptMethod,
                                                                      found.object(i), static_cast<jboolean>(flag)));
      if (clearPending(env) && result != nullptr) {
        env->DeleteLocalRef(result);
        result = nullptr;
      }
      if (result == nullptr) {
        error = getLastEvaluationException(env);
      } else {
        const char* chars = env->GetStringUTFChars(result, nullptr);
        if (chars != nullptr) {
          writer->writeByte(1);
          writer->writeInt(position->second);
          writer->writeIntPrefixedBytes(chars, static_cast<int>(std::min<std::size_t>(std::strlen(chars), INT_MAX)));
          env->ReleaseStringUTFChars(result, chars);
        } else {
          clearPending(env);
        }
        env->DeleteLocalRef(result);
      }
      found.release(i);
    }
  }
  writer->writeByte(0);
  writeErrorTrailer(*writer, error, true);
  std::free(error);
}

// ---------------------------------------------------------------- field natives

bool findRequestedField(JNIEnv* env, jobject object, jclass clazz, int typeCode, jfieldID* field) {
  if (env == nullptr || requestedFieldOwner.load(std::memory_order_acquire) != env) return false;
  ClassData* wanted = requestedClassData;
  const char* name = requestedFieldName;
  if (wanted == nullptr || name == nullptr || object == nullptr || clazz == nullptr) return false;
  if (env->IsInstanceOf(object, clazz) != JNI_TRUE) return false;
  if (!pushFrame(env, 4)) return false;
  bool found = false;
  jclass c = clazz;
  while (c != nullptr) {
    ClassData* record = getClassData(c, env, false, true, nullptr);
    if (record == nullptr) break;
    if (record == wanted) {
      getClassData(c, env, true, true, nullptr);  // loads the record's fields once
      SessionLock hold(classLockOwner(), CLASS_LOCK, env);
      for (const FieldEntry* entry : record->_instanceFields) {
        if (entry->basicType == typeCode && entry->name != nullptr && std::strcmp(entry->name, name) == 0) {
          *field = entry->fieldId;
          found = entry->fieldId != nullptr;
          break;
        }
      }
      break;
    }
    jclass super = env->GetSuperclass(c);
    if (c != clazz) env->DeleteLocalRef(c);
    c = super;
  }
  clearPending(env);
  env->PopLocalFrame(nullptr);
  return found;
}

} // namespace mervolant
