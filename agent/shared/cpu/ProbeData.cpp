// The probe commands of the CPU session (85, 86, 92, 111, 114), the probe
// temporary file through which the Java half's probe handler answers in
// bulk, and the call paths of probe events.
#include "cpu/ProbeData.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/JavaBridge.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/ProbePayloads.h"
#include "cpu/RawId.h"
#include "cpu/ThreadData.h"
#include "cpu/ThreadLifecycle.h"
#include "platform/Files.h"
#include "runtime/Clock.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

namespace mervolant {

namespace ProbeData {

// Copies the path of each node with a wanted mark into the result tree and files the mark under
// the copy. One visitor runs over the trees of several threads, so equal paths merge. The result
// is true for unwanted nodes too, since a node below may still match.
bool CSTProbeVisitor::visit(CallStackTree* node) {
  const TimingStatistics* t = node->getTiming();
  const std::uint32_t mark = t != nullptr ? t->mark.get() : 0;
  if (mark == 0 || ids.count(static_cast<std::int32_t>(mark)) == 0) return true;
  path.clear();
  // Leaves out the source tree's root; resultRoot takes its place.
  for (CallStackTree* n = node; n != nullptr && n->parent != nullptr; n = n->parent) path.push_back(n);
  CallStackTree* cur = resultRoot;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    // Looks up before adding so that a new level can be told from an existing one and gets time 1
    // once. Marked nodes A>B and A>C create A a single time, and A keeps 1.
    CallStackTree* child = cur->findChild((*it)->method, (*it)->line);
    if (child == nullptr) {
      child = cur->addChild((*it)->method, (*it)->line, pool);
      child->time.add(1);
    }
    cur = child;
  }
  // The key comes from the copied node, not the visited one, because the view is later written
  // from the result tree with this map.
  const std::int64_t key = AnnotationMap::keyOf(cur);
  AnnotationList* list = payloadMap->get(key);
  if (list == nullptr) {
    list = new AnnotationList();
    payloadMap->put(key, list);
  }
  // Not checked for duplicates: two threads with the same mark on the same path leave two entries.
  list->push_back(Annotation{0, static_cast<std::int32_t>(mark)});
  return true;
}

} // namespace ProbeData

namespace {

constexpr int kProbeFileBlock = 8192;

// A Java call's answer, or null when it threw (reported and cleared).
jobject javaAnswer(JNIEnv* env, jobject answer) {
  // The argument is evaluated before this check, so the exception seen is that of the call just
  // made. It has to be cleared before further JNI calls, most of which are not allowed while one
  // is pending.
  if (!env->ExceptionCheck()) return answer;
  clearJavaException(env);
  if (answer != nullptr) env->DeleteLocalRef(answer);
  return nullptr;
}

bool javaTrue(JNIEnv* env, jboolean answer) {
  if (!env->ExceptionCheck()) return answer != JNI_FALSE;
  clearJavaException(env);
  return false;
}

// Copies the file's bytes into the writer in blocks until a short one;
// false when it cannot be opened.
bool copyFile(DataWriter* writer, const std::string& path, bool prefix) {
  // A failed open returns before anything is written, which lets the callers still answer with a
  // single 0 byte.
  const int fd = platform::openFileForReading(path.c_str());
  if (fd < 0) {
    MessageUtil::printMessage("ERROR: Could not open probe temp file.");
    return false;
  }
  if (prefix) writer->writeByte(1);
  char block[kProbeFileBlock];
  for (;;) {
    long n = platform::readFile(fd, block, sizeof block);
    if (n > 0) writer->writeBytes(block, static_cast<int>(n));
    // A block that is not full ends the copy. 20000 bytes arrive as 8192, 8192 and 3616; exactly
    // 16384 bytes need a third read that returns 0 and writes nothing.
    if (n < static_cast<long>(sizeof block)) break;
  }
  platform::closeFile(fd);
  return true;
}

bool hasBytes(const std::string& path) { return !path.empty() && platform::fileLength(path.c_str()) > 0; }

// A reply string as a Java string; null when it cannot be made.
jstring javaStringOf(JNIEnv* env, const char* text) {
  // A null text becomes the empty Java string, so a null result means that the string could not be
  // created.
  jstring s = javaStringFromUtf8(env, text != nullptr ? text : "");
  if (s == nullptr) clearJavaException(env);
  return s;
}

} // namespace

// Creates the file on the first call and keeps its name for later ones; every successful call
// leaves it empty. It must run before each Java call that fills the file, or hasBytes could take
// an earlier answer for the current one.
bool CpuProfilingSession::createProbeTempFile(JNIEnv* env) {
  if (env == nullptr) return false;
  if (_probeFileNameBytes == nullptr) {
    std::string path = createTempFile("mvd", getTempDir(), true);
    if (path.empty()) {
      MessageUtil::printMessage(
          "ERROR: Could not get temp file name. Please check your TMP and TMPDIR environment variables.");
      return false;
    }
    jbyteArray local = wideStringToByteArray(env, path.c_str());
    // A local reference ends with the native call, while the name is passed to Java by later
    // commands too, so a global one is kept.
    jbyteArray global = local != nullptr ? static_cast<jbyteArray>(env->NewGlobalRef(local)) : nullptr;
    if (local != nullptr) env->DeleteLocalRef(local);
    if (global == nullptr) {
      clearJavaException(env);
      // Neither field has been set yet, so the file is removed and the next call starts again with
      // a new one.
      platform::removeFile(path.c_str());
      return false;
    }
    _probeFileName = path;
    _probeFileNameBytes = global;
  }
  const int fd = platform::openFileForUpdate(_probeFileName.c_str(), false);
  if (fd < 0) {
    MessageUtil::printMessage("Problem opening temp file");
    return false;
  }
  const bool emptied = platform::truncateFile(fd, 0);
  platform::closeFile(fd);
  if (!emptied) {
    MessageUtil::printMessage("Problem changing temp file size");
    return false;
  }
  return true;
}

void CpuProfilingSession::streamProbeFile(DataWriter* writer) {
  // The reply begins with 1 and the file's bytes, or is a lone 0. The order of the tests matters:
  // copyFile writes the 1 only after the file is open.
  if (!hasBytes(_probeFileName) || !copyFile(writer, _probeFileName, true)) writer->writeByte(0);
}

// Passes ids on to Java as they are, null included. Unlike streamProbeFile, it sends the file's
// bytes without a leading 1, so the first byte of a filled reply is the file's own.
void CpuProfilingSession::writeProbeDescriptors(DataWriter* writer, bool all, jintArray ids) {
  JNIEnv* env = writer->getEnv();
  if (env == nullptr || !createProbeTempFile(env)) {
    writer->writeByte(0);
    return;
  }
  // The class and method ids used in the next call are bound here, so this has to come first.
  bindProbeHandlerDataMethods(env);
  const bool written = javaTrue(
      env, env->CallStaticBooleanMethod(annotationHandlerClass, writeLastUsedDescriptorsMethod, writer->getContext(),
                                        _probeFileNameBytes, static_cast<jboolean>(all), ids));
  if (!written || !hasBytes(_probeFileName) || !copyFile(writer, _probeFileName, false)) writer->writeByte(0);
}

void CpuProfilingSession::writeProbeTelemetryData(DataWriter* writer, JNIEnv* env) {
  if (env == nullptr || !createProbeTempFile(env)) {
    writer->writeByte(0);
    return;
  }
  bindProbeHandlerDataMethods(env);
  if (javaTrue(env, env->CallStaticBooleanMethod(annotationHandlerClass, getTelemetryDataMethod, writer->getContext(),
                                                 _probeFileNameBytes))) {
    streamProbeFile(writer);
  } else {
    writer->writeByte(0);
  }
}

void CpuProfilingSession::writeControlObjectTag(DataWriter* writer, DataReader* reader, JNIEnv* env) {
  // The name is released with free, not delete, on every way out. It must be read before the
  // index, as the request holds them in that order.
  std::unique_ptr<char, decltype(&std::free)> name(reader->readString(), &std::free);
  const std::int32_t index = reader->readInt();
  jlong tag = 0;
  // After a failed read Java is not asked, and the tag stays 0. One long is written in every case,
  // so the reply has a fixed form.
  if (env != nullptr && !reader->isFailed()) {
    bindProbeHandlerDataMethods(env);
    jstring probe = javaStringOf(env, name.get());
    if (probe != nullptr) {
      tag = env->CallStaticLongMethod(annotationHandlerClass, getControlObjectTagMethod, writer->getContext(), probe,
                                      index);
      if (env->ExceptionCheck()) {
        clearJavaException(env);
        tag = 0;
      }
      env->DeleteLocalRef(probe);
    }
  }
  writer->writeLong(tag);
}

void CpuProfilingSession::writeRequestedProbeDescriptors(DataWriter* writer, DataReader* reader, JNIEnv* env) {
  if (env != nullptr) bindProbeHandlerTreeMethods(env);
  const std::int32_t n = reader->readInt();
  // A count below 1 is answered with null instead of an id array.
  if (n < 1 || env == nullptr) {
    writeProbeDescriptors(writer, true, nullptr);
    return;
  }
  // A count beyond the request stops at the first failed read (which reads
  // 0), so the array never outgrows the request.
  std::vector<jint> ids;
  for (std::int32_t i = 0; i < n; ++i) {
    ids.push_back(reader->readInt());
    if (reader->isFailed()) break;
  }
  jintArray array = env->NewIntArray(static_cast<jsize>(ids.size()));
  // If Java cannot provide the array, the request is answered as if it had named no ids.
  if (array == nullptr) {
    clearJavaException(env);
    writeProbeDescriptors(writer, true, nullptr);
    return;
  }
  if (!ids.empty()) env->SetIntArrayRegion(array, 0, static_cast<jsize>(ids.size()), ids.data());
  writeProbeDescriptors(writer, true, array);
  env->DeleteLocalRef(array);
}

void CpuProfilingSession::writeComplexityData(DataWriter* writer, JNIEnv* env) {
  jbyteArray data = nullptr;
  if (env != nullptr) {
    bindProbeHandlerDataMethods(env);
    data = static_cast<jbyteArray>(
        javaAnswer(env, env->CallStaticObjectMethod(annotationHandlerClass, getComplexityDataMethod,
                                                    writer->getContext())));
  }
  // An empty array is treated like a missing one, so both are answered by the single 0 byte.
  if (data != nullptr && env->GetArrayLength(data) == 0) {
    env->DeleteLocalRef(data);
    data = nullptr;
  }
  if (data == nullptr || !appendJavaByteArray(*writer, env, data)) writer->writeByte(0);
}

// Java picks the events and leaves their data in the temporary file; the agent adds a tree of
// their call paths. The reply is the name, then 0 or the file's bytes with a leading 1 and the
// tree, and last the descriptors, which follow on every path, failures included.
void CpuProfilingSession::writeProbeEvents(DataWriter* writer, DataReader* reader, JNIEnv* env) {
  std::unique_ptr<char, decltype(&std::free)> name(reader->readString(), &std::free);
  writer->writeString(name.get());
  if (env == nullptr) {
    writer->writeByte(0);
    writeDescriptors(writer);
    return;
  }
  bindProbeHandlerDataMethods(env);
  // Collects the local references made below so that one pop releases them. A failed push leaves
  // an exception pending, which is cleared, and the pop at the end is then left out.
  const bool framePushed = env->PushLocalFrame(500) == 0;
  if (!framePushed) clearJavaException(env);
  jobject result = nullptr;
  if (createProbeTempFile(env)) {
    jobjectArray managers = getJavaThreadManagers(env);
    const std::int64_t now = currentTimeMicros();
    jstring probe = javaStringOf(env, name.get());
    if (probe != nullptr) {
      result = javaAnswer(env, env->CallStaticObjectMethod(annotationHandlerClass, getEventDataMethod,
                                                           writer->getContext(), probe, _probeFileNameBytes,
                                                           managers, static_cast<jlong>(now)));
      env->DeleteLocalRef(probe);
    }
    if (managers != nullptr) env->DeleteLocalRef(managers);
  }
  // The answer: the event ids (int[]) and the thread-record ids (long[]).
  jintArray eventIds = nullptr;
  jlongArray recordIds = nullptr;
  // The length is tested first, as reading an element beyond the end would throw.
  if (result != nullptr && env->GetArrayLength(static_cast<jobjectArray>(result)) >= 2) {
    jclass intArrayClass = env->FindClass("[I");
    jclass longArrayClass = env->FindClass("[J");
    jobject first = env->GetObjectArrayElement(static_cast<jobjectArray>(result), 0);
    jobject second = env->GetObjectArrayElement(static_cast<jobjectArray>(result), 1);
    // The elements arrive as plain objects; the type is tested before the cast because the JNI
    // array calls do not check it. One of another type counts as missing.
    if (first != nullptr && intArrayClass != nullptr && env->IsInstanceOf(first, intArrayClass)) {
      eventIds = static_cast<jintArray>(first);
    }
    if (second != nullptr && longArrayClass != nullptr && env->IsInstanceOf(second, longArrayClass)) {
      recordIds = static_cast<jlongArray>(second);
    }
    clearJavaException(env);
  }
  if (result == nullptr) {
    writer->writeByte(0);
  } else if (!hasBytes(_probeFileName) || !copyFile(writer, _probeFileName, true)) {
    writer->writeByte(0);
  } else {
    // Without event ids the set stays empty: no node matches, and the tree is sent with its root
    // alone.
    std::set<std::int32_t> ids;
    if (eventIds != nullptr) {
      const jsize n = env->GetArrayLength(eventIds);
      std::vector<jint> values(static_cast<std::size_t>(n));
      if (n > 0) env->GetIntArrayRegion(eventIds, 0, n, values.data());
      ids.insert(values.begin(), values.end());
    }
    std::vector<jlong> records;
    if (recordIds != nullptr) {
      const jsize n = env->GetArrayLength(recordIds);
      records.resize(static_cast<std::size_t>(n));
      if (n > 0) env->GetLongArrayRegion(recordIds, 0, n, records.data());
    }
    clearJavaException(env);
    CallStackTree* root = _pool.newNode();
    root->time.set(1);
    AnnotationMap payloads{0.75f};
    ProbeData::CSTProbeVisitor visitor(&_pool, root, ids, &payloads);
    {
      // Held over the whole loop, so that the record list and the trees stay in place between the
      // lookup and the walk.
      SessionLock lock(_session, static_cast<LockMask>(DEAD_THREADS_LOCK | THREAD_LOCK), env);
      const bool sampling = _session != nullptr && _session->getCpuMode() == CPU_MODE_SAMPLING;
      const std::vector<ThreadData*>& known = _viewSource.threadRecords();
      for (jlong id : records) {
        if (id == 0) continue;
        // Only records the agent handed out are followed.
        auto it = std::find_if(known.begin(), known.end(),
                               [id](const ThreadData* t) { return rawId(t) == static_cast<std::uint64_t>(id); });
        if (it == known.end()) continue;
        ThreadData* record = *it;
        if (record->_resetPending.load(std::memory_order_acquire)) continue;  // stands for the empty tree
        // A folded record is read back for the walk and dropped again right after it, within the
        // same lock.
        const bool readBack = _viewSource.isFolded(record);
        if (readBack) _viewSource.readBack(record);
        // The same split as in addProbeEvent: in sampling mode the marks lie in the probe-event
        // tree, otherwise in the CPU tree.
        CallStackTree* tree = sampling ? record->_probeEventRoot : record->_cpuRoot;
        if (tree != nullptr) accept(tree, visitor);
        if (readBack) _viewSource.dropReadBack(record);
      }
    }
    // Runs after the locks are released, since it reads the copied tree and not those of the
    // threads. The map's keys belong to these nodes, so the view is written before the map is
    // cleared and the nodes are recycled.
    root->writeView(*writer, 0, nullptr, 0, 0, -1, &payloads, true, false, false);
    clearAnnotationMap(payloads);
    root->recycle(&_pool);
  }
  // Frees the array objects as well, so eventIds and recordIds must not be used after this.
  if (framePushed) env->PopLocalFrame(nullptr);
  writeDescriptors(writer);
}

// A command without a case writes nothing at all, not even a 0 byte, so a new one needs its case
// here before it is routed to this function.
void handleProbeCommand(CpuProfilingSession& cpu, int command, DataWriter* writer, DataReader* reader, JNIEnv* env) {
  switch (command) {
    case 57: cpu.writePayloadHotspotView(writer, reader, env); break;
    case 85: cpu.writeProbeEvents(writer, reader, env); break;
    case 86: cpu.writeProbeTelemetryData(writer, env); break;
    case 92: cpu.writeControlObjectTag(writer, reader, env); break;
    case 105: cpu.writePayloadTree(writer, reader, env); break;
    case 106: cpu.writePayloadSubTree(writer, reader, env); break;
    case 108: cpu.writeCallTreeQuickInfo(writer, reader); break;
    case 109: cpu.writePayloadQuickInfo(writer, reader); break;
    case 111: cpu.writeRequestedProbeDescriptors(writer, reader, env); break;
    case 114: cpu.writeComplexityData(writer, env); break;
    default: break;
  }
}

} // namespace mervolant
