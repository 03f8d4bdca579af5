/*
 * Takes a heap dump by walking the JVM's heap into a temp file, which becomes the session's dump
 * only when every check at the end has passed. dumpHeap first drops the previous dump, writes a
 * header, lets HeapWalk write the heap under THREAD_LOCK and HEAP_LOCK, and then adds a table of
 * the methods the walk met. The _pending and _sent flags carry the outcome. The return value is
 * inverted: true means that no dump was made, false that one is waiting.
 */
#include "heap/LiveHeapdump.h"

#include <cstdio>
#include <jvmti.h>

#include "core/AgentOptions.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/MethodDesc.h"
#include "core/RecordingState.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "heap/AllocationTag.h"
#include "heap/HeapWalk.h"
#include "platform/Files.h"
#include "runtime/CheckedFileDataWriter.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

namespace mervolant {

namespace {

constexpr std::int32_t kIdSize = 8;

struct GenerationStart {
  ProfilingSession* session;
  JNIEnv* env;
};

// Handed to HeapWalk::walk as a plain function pointer, so the session and env travel through the
// context. That context lives on dumpHeap's stack and outlasts the walk.
std::uint32_t startDumpGeneration(void* context) {
  auto* g = static_cast<GenerationStart*>(context);
  return startTagGeneration(g->session, g->env, 2);
}

void printTempFileError(const std::string& path) {
  MessageUtil::printMessage("Could not create temp file %s.  Please check your TMP and TMPDIR environment variables.",
                            path.c_str());
}

} // namespace

// Answers true so that dumpHeap can return the call directly as its own failure result. Pass null
// once the stream is closed or was never opened, because closing a stream twice is undefined.
bool LiveHeapdump::failDump(std::FILE* file, const std::string& path) {
  if (file != nullptr) std::fclose(file);
  if (!gAgentOptions.keepTempSnapshots) platform::removeFile(path.c_str());
  _pending.store(false);
  return true;
}

bool LiveHeapdump::dumpHeap(const HeapDumpOptions& options, JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  std::lock_guard<std::mutex> one(_dumpMutex);
  setHeapDumpTaken();
  const bool nodes = gRecording.allocEver.load();
  const bool times = gChronoHeap.load();
  replaceDumpFile(std::string());
  // This pair of values means that nothing waits to be sent. It is set before the first possible
  // failure, because the early returns below leave without failDump.
  _pending.store(false);
  _sent.store(true);
  if (ti == nullptr || env == nullptr) {
    MessageUtil::printMessage("Could not take a heap dump: no JVMTI environment.");
    return true;
  }

  const std::string path = createTempFile("mhd", getTempDir(), true);
  if (path.empty()) {
    MessageUtil::printMessage("Could not get temp file name. Please check your TMP and TMPDIR environment variables.");
    return true;
  }
  std::FILE* file = std::fopen(path.c_str(), "w+b");
  if (file == nullptr) {
    printTempFileError(path);
    return failDump(nullptr, path);
  }
  CheckedFileDataWriter writer(env, nullptr, file);
  // The request is narrowed to what this JVM supports, and the narrowed value goes both into the
  // header and to the walk, so the two agree.
  _primitiveData = options.primitiveData && gJvmti11 && !gIbmVm;

  CallStackTree* unrecorded = nullptr;
  {
    // HEAP_LOCK is released again before THREAD_LOCK is taken below, which keeps the order
    // THREAD_LOCK first, HEAP_LOCK second.
    SessionLock hold(_session, HEAP_LOCK, env);
    unrecorded = unrecordedChild();
  }
  writer.writeInt(kIdSize);
  writer.writeBoolean(times);
  writer.writeBoolean(nodes);
  writer.writeBoolean(_primitiveData);
  // The flags carry no names in the file, so their position is the format: o8 comes before o6, and
  // a changed order would be read as different options.
  for (bool o : {options.o1, options.o2, options.o3, options.o4, options.o5, options.o8, options.o6}) {
    writer.writeBoolean(o);
  }
  writer.writeRawLong(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(unrecorded)));

  closeTempFile();
  if (!openTempFile()) return failDump(file, path);

  // THREAD_LOCK stays held from the class tagging to the end of the method table, HEAP_LOCK only
  // for the walk. The classes are tagged first so that the walk can find their records.
  _session->lock(THREAD_LOCK, env);
  tagLoadedClasses(_session, env);
  _session->lock(HEAP_LOCK, env);
  HeapWalk walk(this, &writer, env, times, nodes, _primitiveData, gJvmti11, gIbmVm, unrecorded);
  GenerationStart generation{_session, env};
  const bool walked = walk.walk(ti, &startDumpGeneration, &generation);
  _session->unlock(HEAP_LOCK, env);
  const auto& methods = walk.frameMethods();
  // The index runs over the table's slots, empty ones included. Each method becomes a 1 byte, its
  // id and the address of its description, and a 0 byte ends the list: two methods give 1, id,
  // address, 1, id, address, 0. Methods without a description are left out.
  for (std::uint32_t b = 0; b < methods.size(); ++b) {
    if (!methods.exists(b)) continue;
    auto method = reinterpret_cast<jmethodID>(static_cast<std::uintptr_t>(methods.key(b)));
    MethodDesc* desc = getMethodDesc(method, env, false);
    if (desc == nullptr) continue;
    writer.writeByte(1);
    writer.writeRawLong(static_cast<std::int64_t>(methods.key(b)));
    writer.writeRawLong(static_cast<std::int64_t>(desc->address()));
  }
  _session->unlock(THREAD_LOCK, env);
  writer.writeByte(0);
  const std::uint32_t crc = writer.finish();
  // Buffered data may reach the disk only at the close, so a full disk can show up here first; the
  // result counts as a write error below.
  const bool closed = std::fclose(file) == 0;
  file = nullptr;

  const HeapWalkReport& report = walk.report();
  if (report.placeholders > 0) {
    MessageUtil::printMessage("Heap dump: %lld objects of classes without a class record were written without their class.",
                              static_cast<long long>(report.placeholders));
  }
  if (report.unknownTypes > 0) {
    MessageUtil::printMessage("Heap dump: %lld values of an unknown type were left out.",
                              static_cast<long long>(report.unknownTypes));
  }
  if (writer.isFailed() || !closed) {
    printTempFileError(path);
    MessageUtil::printMessage("Your disk or partition might be full.");
    return failDump(nullptr, path);
  }
  // Static values that could not be kept concern the second temp file, so the message names
  // _blockFilePath while failDump removes the dump file.
  if (report.blockFailures > 0) {
    printTempFileError(_blockFilePath);
    MessageUtil::printMessage("Heap dump failed: %lld static values could not be kept.",
                              static_cast<long long>(report.blockFailures));
    return failDump(nullptr, path);
  }
  if (!walked) {
    // The file holds part of the heap only: it is no dump.
    MessageUtil::printMessage("Heap dump failed: the heap walk did not complete.");
    return failDump(nullptr, path);
  }
  _dumpPath = path;
  _crc = crc;
  _crcOfFile = true;
  _pending.store(true);
  _sent.store(false);
  return false;
}

} // namespace mervolant
