/*
 * Builds a snapshot in a temporary file and then hands it over, either as a path or as a byte
 * stream. writeSnapshot writes the header, reserves a zeroed section table, appends the sections
 * while noting offset, length and CRC of each, then seeks back to fill in the table. The Java half
 * writes its share into a second temporary file, begun before the header and copied in as the last
 * section. The lock set is held in two stretches, with the calls into the Java handler class kept
 * outside them. Failures are reported to the target as status 0.
 */
#include "comm/SnapshotWriter.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <jvmti.h>

#include "comm/CommState.h"
#include "comm/Communicator.h"
#include "comm/SnapshotFormat.h"
#include "comm/SnapshotSections.h"
#include "heap/Heapdump.h"
#include "core/AgentOptions.h"
#include "core/ClassProfilingSession.h"
#include "core/JavaBridge.h"
#include "core/LockSet.h"
#include "core/ProfilingSession.h"
#include "core/StartupState.h"
#include "cpu/CpuRecording.h"
#include "cpu/ThreadLifecycle.h"
#include "platform/Files.h"
#include "runtime/CheckedFileDataWriter.h"
#include "runtime/Clock.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

namespace mervolant {

namespace {

// Used for both lock and unlock, so the two always name the same set.
constexpr LockMask kSnapshotLocks = CLASS_LOCK | HEAP_LOCK | THREAD_LOCK | DEAD_THREADS_LOCK;
constexpr int kDeliveryChunk = 20480;
constexpr int kJavaPartBlock = 8192;
// A delivered path longer than this is refused: a cut path names another file.
constexpr std::size_t kMaxDeliveredPathBytes = 2048;

constexpr const char* kTempDirHint = "Please check your TMP and TMPDIR environment variables.";

// JNI forbids most calls while an exception is pending, so each call into the Java half is
// followed by this before the save goes on.
void describeAndClear(JNIEnv* env) {
  if (env != nullptr && env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
}

// The Java half's part of one save: the temporary file it writes into. Each
// save has its own, so two saves never share a path.
struct JavaSnapshotPart {
  std::string path;
};

// Gives the Java half the file to write into. If this stops early, the save still continues:
// finishJavaSnapshotPart writes the empty record when no content has arrived.
void startJavaSnapshotPart(JNIEnv* env, JavaSnapshotPart* part) {
  if (env == nullptr) return;
  bindProbeHandlerDataMethods(env);
  part->path = createTempFile("mvs", getTempDir(), false);
  if (part->path.empty()) {
    MessageUtil::printMessage("ERROR: Could not get temp file name. %s", kTempDirHint);
    return;
  }
  // The frame lets PopLocalFrame release the name, the manager array and whatever else was created
  // here in one go. A failed push leaves an OutOfMemoryError pending, which is cleared; the path
  // stays set so that finishJavaSnapshotPart removes the file.
  if (env->PushLocalFrame(500) != 0) {
    env->ExceptionClear();
    return;
  }
  jbyteArray name = wideStringToByteArray(env, part->path.c_str());
  jobjectArray managers = getJavaThreadManagers(env);
  env->CallStaticVoidMethod(annotationHandlerClass, startSaveMethod, name, managers,
                            static_cast<jlong>(currentTimeMicros()));
  describeAndClear(env);
  env->PopLocalFrame(nullptr);
}

void callSavePayloads(JNIEnv* env) {
  if (env == nullptr) return;
  bindProbeHandlerDataMethods(env);
  env->CallStaticVoidMethod(annotationHandlerClass, savePayloadsMethod);
  describeAndClear(env);
}

// Slot 6: long L and the L bytes the Java half wrote, or the empty record.
void finishJavaSnapshotPart(JNIEnv* env, DataWriter* writer, JavaSnapshotPart* part) {
  bool written = false;
  if (env != nullptr) {
    bindProbeHandlerDataMethods(env);
    written = env->CallStaticBooleanMethod(annotationHandlerClass, finishSaveMethod) != JNI_FALSE;
    // After an exception the returned boolean has no meaning, so the part counts as not written.
    if (env->ExceptionCheck()) {
      describeAndClear(env);
      written = false;
    }
  }
  bool done = false;
  if (written && !part->path.empty()) {
    long long length = platform::fileLength(part->path.c_str());
    // An empty file is treated like none and gets the empty record.
    if (length > 0) {
      std::FILE* file = std::fopen(part->path.c_str(), "rb");
      if (file == nullptr) {
        MessageUtil::printMessage("ERROR: Could not open annotation temp file.");
      } else {
        // The length goes out before the bytes, so from here on the record must be completed. With
        // 12000 bytes the copy makes blocks of 8192 and 3808; if the file turns out shorter, zeros
        // fill the gap and the empty record must not follow, hence done is set either way.
        writer->writeLong(length);
        if (copyStreamToWriter(file, writer, length, kJavaPartBlock) != length) {
          MessageUtil::printMessage("ERROR: Could not read annotation temp file.");
        }
        std::fclose(file);
        done = true;
      }
    }
  }
  if (!done) writeEmptyJavaSection(writer);
  // Removed on success and failure alike, whatever keepTempSnapshots says: that option covers only
  // the finished snapshot.
  if (!part->path.empty()) platform::removeFile(part->path.c_str());
  part->path.clear();
}

// Status 0 stands where a delivery has 1 (bytes follow) or 2 (a path follows). The flag is still
// false if the save failed before the classes section.
void deliverFailed(DataWriter* target, bool classesFlag) {
  target->writeInt(0);
  target->writeBoolean(classesFlag);
}

// The file is closed before it is removed, which Windows requires. Callers that have already
// closed it pass null.
void dropTempFile(std::FILE* file, const std::string& path) {
  if (file != nullptr) std::fclose(file);
  if (!gAgentOptions.keepTempSnapshots) platform::removeFile(path.c_str());
}

} // namespace

SnapshotMonitorHold::SnapshotMonitorHold() {
  jvmtiEnv* ti = jvmti();
  if (ti != nullptr && gLockSet.created.load(std::memory_order_acquire) && gLockSet.snapshot != nullptr) {
    // Remembers whether the enter succeeded, so the destructor exits only a monitor it owns. Raw
    // monitors belong to a thread, so the object must be destroyed on the thread that made it.
    _entered = ti->RawMonitorEnter(gLockSet.snapshot) == JVMTI_ERROR_NONE;
  }
}

SnapshotMonitorHold::~SnapshotMonitorHold() {
  if (_entered) jvmti()->RawMonitorExit(gLockSet.snapshot);
}

std::int64_t copyStreamToWriter(std::FILE* stream, DataWriter* writer, std::int64_t length, int chunk) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[static_cast<std::size_t>(chunk)]);
  std::int64_t copied = 0;
  bool ended = false;
  for (std::int64_t done = 0; done < length;) {
    std::int64_t left = length - done;
    int want = left < chunk ? static_cast<int>(left) : chunk;
    // Once the stream has come up short it is not read again. Example: length 50000 and chunk
    // 20480 give writes of 20480, 20480 and 9040; if the stream ends after 30000 bytes, the second
    // holds 9520 read bytes and 10960 zeros, the third only zeros, and the result is 30000.
    std::size_t n = ended ? 0 : std::fread(buffer.get(), 1, static_cast<std::size_t>(want), stream);
    if (n < static_cast<std::size_t>(want)) {
      ended = true;
      std::memset(buffer.get() + n, 0, static_cast<std::size_t>(want) - n);
    }
    writer->writeBytes(buffer.get(), want);
    // Counts bytes read, while done counts bytes written; callers compare the result with length
    // to notice a short stream. Write errors do not stop the loop and must be checked on the
    // writer.
    copied += static_cast<std::int64_t>(n);
    done += want;
  }
  return copied;
}

// A null buffer or a length of zero or less is written as length 0 with no bytes, which
// readHeaderTail turns back into an empty tail.
void writeHeaderTail(const SnapshotHeaderTail& tail, DataWriter* writer) {
  for (std::uint8_t flag : tail.flags) writer->writeByte(flag);
  std::int32_t n = tail.buffer != nullptr && tail.length > 0 ? tail.length : 0;
  writer->writeInt(n);
  if (n > 0) writer->writeBytes(tail.buffer, n);
}

void readHeaderTail(SnapshotHeaderTail* tail, DataReader* reader) {
  for (std::uint8_t& flag : tail->flags) flag = reader->readBoolean() ? 1 : 0;
  std::int32_t n = reader->readInt();
  // The tail owns its buffer, allocated with new[]. It is emptied before anything else is read, so
  // each early return leaves null and 0 rather than old data.
  delete[] tail->buffer;
  tail->buffer = nullptr;
  tail->length = 0;
  if (n <= 0 || reader->isFailed()) {
    // Zero is a valid empty tail; a negative length marks the reader as failed.
    if (n < 0) reader->setFailed();
    return;
  }
  // The bytes are read in steps, so a lying length costs no more memory than
  // the file holds.
  std::string bytes;
  unsigned char block[4096];
  while (static_cast<std::int32_t>(bytes.size()) < n) {
    int want = n - static_cast<std::int32_t>(bytes.size());
    // For n = 10000 the steps are 4096, 4096 and 1808 bytes.
    if (want > static_cast<int>(sizeof block)) want = sizeof block;
    if (reader->readFully(block, want) != want) return;
    bytes.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(want));
  }
  tail->buffer = new std::uint8_t[static_cast<std::size_t>(n)];
  std::memcpy(tail->buffer, bytes.data(), static_cast<std::size_t>(n));
  tail->length = n;
}

void writeEmptyJavaSection(DataWriter* writer) {
  writer->writeLong(7);
  writer->writeInt(0);
  writer->writeInt(0);
}

void ProfilingSession::writeHeader(DataWriter* writer) {
  DataWriter& w = *writer;
  JNIEnv* env = w.getEnv();
  // The values that come from the settings are read under the locks under
  // which command 1 replaces and frees them: a save on a Java thread may
  // meet a new configuration.
  lock(THREAD_LOCK | CLASS_LOCK, env);
  // Copied into locals so that the locks are released before any byte is written.
  const std::int32_t allocTreeRecordingType = getAllocTreeRecordingType();
  const bool allUrls = isAllUrls();
  const std::int32_t cpuMode = getCpuMode();
  const std::int32_t exceptionalCap = getExceptionalCap();
  const std::int32_t exceptionalTimeType = getExceptionalTimeType();
  const bool threadResolvedCallSites = isThreadResolvedCallSites();
  unlock(THREAD_LOCK | CLASS_LOCK, env);
  // The fields carry no tags, so their order and widths are the format: a change here needs the
  // same change in the reader and a new version.
  w.writeInt(static_cast<std::int32_t>(kSnapshotMagic));
  w.writeInt(kSnapshotVersion);
  w.writeByte(0);
  w.writeBoolean(_fullJvmti11);
  w.writeBoolean(_jvmti11);
  w.writeString(_vmName);
  w.writeString(_versionString);
  w.writeInt(0);
  w.writeInt(allocTreeRecordingType);
  w.writeLong(currentTimeMicros());
  w.writeInt(kIdSize);
  w.writeByte(0);
  w.writeLong(_startTime.load());
  w.writeBoolean(allUrls);
  w.writeInt(cpuMode);
  w.writeInt(exceptionalCap);
  w.writeInt(exceptionalTimeType);
  w.writeBoolean(isArrayAllocRecording());
  w.writeBoolean(isAttachedWithClassSharing());
  w.writeLong(static_cast<std::int64_t>(std::time(nullptr)));
  w.writeLong(_wallClockStart.load());
  w.writeLong(getInstanceId(env));
  w.writeBoolean(threadResolvedCallSites);
  // Must come first, since writeHeaderTail only writes out what _headerTail holds at that moment.
  prepareHeaderTail(env);
  writeHeaderTail(_headerTail, writer);
}

bool ProfilingSession::writeSnapshot(DataWriter* target, bool byPath, bool raw) {
  JNIEnv* env = target->getEnv();
  jobject context = target->getContext();
  bool classesFlag = false;
  MessageUtil::debug(DEBUG_SNAPSHOT, 1, "writing snapshot 1\n");
  // Tested before any file is created or the Java half is called, so a refused save leaves nothing
  // to undo.
  if (gSessionCleanedUp.load()) {
    MessageUtil::printMessage("Could not save snapshot. VM already terminated.");
    deliverFailed(target, classesFlag);
    return false;
  }
  // Method statistics end with the save; the front end learns it from the
  // status and the header tail.
  if (_cpuSession != nullptr) setMethodStatsRecording(_cpuSession, false, false, env);
  MessageUtil::debug(DEBUG_SNAPSHOT, 1, "writing snapshot 2\n");

  std::string path = createTempFile("mvs", getTempDir(), false);
  if (path.empty()) {
    MessageUtil::printMessage("Could not get temp file name. %s", kTempDirHint);
    deliverFailed(target, classesFlag);
    return false;
  }
  // Opened for writing and reading, because the same stream later copies the snapshot to the
  // target.
  std::FILE* file = std::fopen(path.c_str(), "w+b");
  if (file == nullptr) {
    MessageUtil::printMessage("Could not create temp file %s.  %s", path.c_str(), kTempDirHint);
    platform::removeFile(path.c_str());
    deliverFailed(target, classesFlag);
    return false;
  }

  SectionEntry entries[kSnapshotSections];
  long long tablePosition = -1;
  {
    CheckedFileDataWriter w(env, context, file);
    JavaSnapshotPart javaPart;
    MessageUtil::debug(DEBUG_SNAPSHOT, 1, "start java part\n");
    // Runs before the lock set is taken, like the other calls into the Java handler class.
    startJavaSnapshotPart(env, &javaPart);
    MessageUtil::debug(DEBUG_SNAPSHOT, 1, "write header\n");
    writeHeader(&w);
    MessageUtil::debug(DEBUG_SNAPSHOT, 1, "enter monitors\n");
    lock(kSnapshotLocks, env);
    MessageUtil::debug(DEBUG_SNAPSHOT, 1, "entered monitors\n");
    w.flush();
    // The header holds strings, so its size varies and the table's place has to be noted. The
    // flush comes first because bytes still buffered in the writer would not count in the stream
    // position.
    tablePosition = platform::streamPosition(file);
    static const unsigned char kZeroTable[kSectionTableSize] = {};
    // Reserves the room: offsets, lengths and CRCs are known only after the sections have been
    // written, and overwriting the zeros later moves nothing.
    w.writeBytes(kZeroTable, kSectionTableSize);

    // One section: its offset, the magic, the content with a CRC of its own,
    // its length.
    auto section = [&](int slot, const char* debugLine, auto&& content) {
      if (debugLine != nullptr) MessageUtil::debug(DEBUG_SNAPSHOT, 1, "%s", debugLine);
      w.flush();
      entries[slot].offset = platform::streamPosition(file);
      w.writeInt(static_cast<std::int32_t>(kSnapshotMagic));
      w.flush();
      // The magic has been flushed by now, so the CRC covers the content alone, the same bytes
      // that the length counts.
      w.restartCrc();
      content();
      entries[slot].crc = w.finish();
      w.flush();
      // The 4 bytes taken off are the magic. A section at offset 1000 with 250 bytes of content
      // ends at 1254, and 1254 - 1000 - 4 = 250. The flush before it is needed for a true end
      // position.
      entries[slot].length = platform::streamPosition(file) - entries[slot].offset - 4;
    };

    section(SLOT_ALLOCATIONS, "write live heap\n", [&] { writeAllocationSection(this, &w); });
    section(SLOT_HEAP_DUMP, "write allocation tree\n", [&] { writeHeapDumpTreeSection(this, &w); });
    // Released for the calls into the Java half that follow; the session may change before the
    // locks are taken again, so the sections on either side need not show the same moment.
    unlock(kSnapshotLocks, env);

    MessageUtil::debug(DEBUG_SNAPSHOT, 1, "write payloads\n");
    callSavePayloads(env);
    section(SLOT_CPU, "write cpu 1\n", [&] {
      collectCpuSectionMonitors(this, env);
      writeProbeMetaData(env, &w, true);
      MessageUtil::debug(DEBUG_SNAPSHOT, 1, "enter monitors\n");
      // Taken inside the CPU section, after the monitor collection and the metadata call, and held
      // beyond it: the classes and sampler sections rely on it until the unlock that follows them.
      lock(kSnapshotLocks, env);
      MessageUtil::debug(DEBUG_SNAPSHOT, 1, "write cpu 2\n");
      writeCpuSection(this, &w);
    });
    section(SLOT_CLASSES, "write classes\n", [&] {
      if (_classSession != nullptr) classesFlag = _classSession->writeSnapshotSection(&w);
    });
    // Only the magic, with length 0; it keeps its own table entry like the other slots.
    section(SLOT_EMPTY, nullptr, [] {});
    section(SLOT_SAMPLER, "write sampler\n", [&] { writeSamplerSection(this, &w); });
    unlock(kSnapshotLocks, env);
    section(SLOT_JAVA, "finish java part\n", [&] { finishJavaSnapshotPart(env, &w, &javaPart); });

    w.flush();
    // Read before seeking back to the table, while the position is still the end of the file;
    // delivery announces and copies this many bytes.
    long long fileLength = platform::streamPosition(file);
    // One check stands for all the writes so far. A negative position means that the stream could
    // not tell where it was, which would make the table useless.
    bool failed = w.isFailed() || tablePosition < 0 || fileLength < 0;
    MessageUtil::debug(DEBUG_SNAPSHOT, 1, "done %d %lld\n", failed ? 0 : 1, fileLength);
    if (failed) {
      MessageUtil::printMessage("Could not create temp file %s.  %s", path.c_str(), kTempDirHint);
      MessageUtil::printMessage("Your disk or partition might be full.");
      dropTempFile(file, path);
      deliverFailed(target, classesFlag);
      return false;
    }
    if (!platform::seekStream(file, tablePosition)) {
      MessageUtil::printMessage("Could not seek tmp file. %s", kTempDirHint);
      dropTempFile(file, path);
      deliverFailed(target, classesFlag);
      return false;
    }
    // Length, offset, CRC: 8 + 8 + 4 = 20 bytes per entry, in slot order, so the seven sections
    // fill 140 bytes over the reserved zeros.
    for (const SectionEntry& e : entries) {
      w.writeLong(e.length);
      w.writeLong(e.offset);
      w.writeInt(static_cast<std::int32_t>(e.crc));
    }
    w.flush();
    // Flushing the writer and then the C stream brings out late errors, such as a full disk,
    // before success is reported.
    if (w.isFailed() || std::fflush(file) != 0) {
      MessageUtil::printMessage("Could not write temp file.");
      MessageUtil::printMessage("Could not create temp file %s.  %s", path.c_str(), kTempDirHint);
      dropTempFile(file, path);
      deliverFailed(target, classesFlag);
      return false;
    }
    // The copy for delivery starts at the current position, which is now just behind the table.
    if (!platform::seekStream(file, 0)) {
      MessageUtil::printMessage("ERROR: Could not seek tmp file.");
      dropTempFile(file, path);
      deliverFailed(target, classesFlag);
      return false;
    }

    bool delivered = true;
    if (byPath) {
      // Closed before the path is sent, as the receiver may open or remove the file at once.
      std::fclose(file);
      if (path.size() > kMaxDeliveredPathBytes) {
        MessageUtil::printMessage("ERROR: the temp file path is longer than %d bytes.",
                                  static_cast<int>(kMaxDeliveredPathBytes));
        dropTempFile(nullptr, path);
        deliverFailed(target, classesFlag);
        return false;
      }
      target->writeInt(2);
      target->writeBoolean(classesFlag);
      target->writeString(path.c_str(), static_cast<int>(path.size()));
      target->writeBoolean(gAgentOptions.keepTempSnapshots);
      // The file stays: the front end reads it when it likes (or hands it
      // to another process) and removes it.
    } else {
      // In raw form the target gets the bare file image, so that it is itself a snapshot;
      // otherwise status, flag and length go first.
      if (!raw) {
        target->writeInt(1);
        target->writeBoolean(classesFlag);
        target->writeLong(fileLength);
      }
      // A short read has been padded with zeros to the announced length, so the bytes after it
      // still fall in the right place; only the result tells of the loss.
      if (copyStreamToWriter(file, target, fileLength, kDeliveryChunk) != fileLength) {
        MessageUtil::printMessage("ERROR: Could not read tmp file.");
        delivered = false;
      }
      dropTempFile(file, path);
    }
    if (gAgentOptions.keepTempSnapshots) MessageUtil::printMessage("Keeping temp snapshot %s", path.c_str());
    return delivered && !target->isFailed();
  }
}

void handleSaveSnapshotRequest(ProfilingSession* session, DataWriter* writer, DataReader* reader) {
  bool byPath = reader->readBoolean();
  int b2 = reader->readByte();
  int b3 = reader->readByte();
  session->writeSnapshot(writer, byPath, gAgentOptions.offline);
  // Echoed after a failed save as well, so the reply keeps one shape behind its status.
  writer->writeByte(b2);
  writer->writeByte(b3);
  Heapdump* heapdump = session->_heapdump;
  // The pending heap dump goes out only if b2 is set and a dump has not been sent yet; otherwise a
  // single byte 0 closes the reply.
  if (b2 != 0 && heapdump != nullptr && heapdump->hasUnsentDump()) {
    writer->writeByte(1);
    writer->writeLong(currentTimeMicros());
    writer->writeInt(0);
    heapdump->writeHeapDumpResult(byPath, false, writer);
  } else {
    writer->writeByte(0);
  }
}

} // namespace mervolant
