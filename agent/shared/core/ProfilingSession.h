#pragma once

// The root object of everything the agent records: it owns the communicator
// and the session parts, carries the values that describe the profiled VM and
// the recording (those of a snapshot header), and gives every part the lock
// set that guards shared state.

#include <atomic>
#include <cstdint>
#include <string>

#include <jni.h>

#include "core/LockMask.h"

namespace mervolant {

class Communicator;
class CpuProfilingSession;
class CpuSnapshotData;
class HeapProfilingSession;
class ClassProfilingSession;
class SamplerSession;
class Heapdump;
class DataWriter;
class DataReader;
class GzFileDataReader;
class ProfilingSession;

// Base of every session part: holds the owner session, through which a part
// reaches the lock set and the other parts.
class ProfilingSessionPart {
 public:
  explicit ProfilingSessionPart(ProfilingSession* session) : _session(session) {}
  virtual ~ProfilingSessionPart() = default;
  ProfilingSessionPart(const ProfilingSessionPart&) = delete;
  ProfilingSessionPart& operator=(const ProfilingSessionPart&) = delete;

  ProfilingSession* session() const { return _session; }

 protected:
  ProfilingSession* _session;
};

// The tail of a snapshot header: eight flag bytes and the Java half's probe
// recording states.
struct SnapshotHeaderTail {
  std::uint8_t flags[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::uint8_t* buffer = nullptr;  // owned
  std::int32_t length = 0;
};

// CPU modes answered by getCpuMode: 1 dynamic instrumentation, 3 sampling,
// any other value full instrumentation.
enum CpuMode : std::int32_t {
  CPU_MODE_DYNAMIC_INSTRUMENTATION = 1,
  CPU_MODE_SAMPLING = 3,
};

class ProfilingSession {
 public:
  ProfilingSession() = default;
  virtual ~ProfilingSession();
  ProfilingSession(const ProfilingSession&) = delete;
  ProfilingSession& operator=(const ProfilingSession&) = delete;

  // Session information (command 44): reads the temporary-file flag from the
  // request and writes the session's description.
  virtual void writeSessionInfo(DataWriter* writer, DataReader* reader);
  // The lock set; the base takes no locks (a session read from a snapshot).
  virtual void lock(LockMask mask, JNIEnv* env);
  virtual void unlock(LockMask mask, JNIEnv* env);
  virtual std::int32_t getAllocTreeRecordingType();
  virtual std::int64_t getInstanceId(JNIEnv* env);
  virtual bool isAllUrls();
  virtual std::int32_t getCpuMode();
  virtual bool isArrayAllocRecording();
  virtual bool isAttachedWithClassSharing();
  virtual std::int32_t getExceptionalCap();
  virtual std::int32_t getExceptionalTimeType();
  virtual bool isThreadResolvedCallSites();
  virtual void prepareHeaderTail(JNIEnv* env);

  // Keeps the recording start: unless `force`, only the first call counts.
  void setStartTime(std::int64_t micros, bool force);
  // The wall-clock start, set to the current time first when still 0 (the
  // first caller's time wins).
  std::int64_t wallClockStartOrNow();

  // The session's communicator as the communication thread last published it.
  Communicator* currentCommunicator() const { return __atomic_load_n(&_communicator, __ATOMIC_ACQUIRE); }

  // Called by the communication thread when a new front end connects.
  void resetTransferState(JNIEnv* env);

  // Snapshots. writeSnapshot writes the whole container into a temporary
  // file and delivers it to `target` (by path, by content, or raw); false
  // when the save failed (the target then got the failed form, or, for a
  // raw delivery, incomplete bytes). readSnapshot answers the format
  // version or a negative SnapshotError; `probeDataPath` receives the file
  // that an old snapshot's probe data is copied to.
  bool writeSnapshot(DataWriter* target, bool byPath, bool raw);
  void writeHeader(DataWriter* writer);
  std::int32_t readHeader(DataReader* reader);
  std::int32_t readSnapshot(GzFileDataReader* reader, JNIEnv* env, jobject transformer, std::int32_t mask,
                            std::string* probeDataPath);
  // The CPU section of a snapshot being read (the reader after its magic);
  // the base keeps no CPU data.
  virtual void readCpuSection(DataReader* reader, std::int32_t version, bool metadataOnly, JNIEnv* env);
  // The CPU data a snapshot of this session writes; null for the section of
  // a session without CPU data.
  virtual CpuSnapshotData* cpuSnapshotData();

  // The communication thread replaces the communicator while other threads
  // poll it: they read it through currentCommunicator.
  Communicator* _communicator = nullptr;
  CpuProfilingSession* _cpuSession = nullptr;
  HeapProfilingSession* _heapSession = nullptr;
  ClassProfilingSession* _classSession = nullptr;
  // Set once by the first configured session; polled by Java threads waiting for it.
  std::atomic<SamplerSession*> _samplerSession{nullptr};
  Heapdump* _heapdump = nullptr;
  std::int32_t _sessionState = 1;
  std::int32_t _idSize = 0;
  bool _headerFlag = false;
  bool _fullJvmti11 = false;
  bool _jvmti11 = false;
  char* _vmName = nullptr;         // owned, may be null
  char* _versionString = nullptr;  // owned, may be null
  std::int32_t _reserved = 0;
  // Seconds since 1970 at the recording start; written by Java threads and
  // the communication thread.
  std::atomic<std::int64_t> _wallClockStart{0};
  SnapshotHeaderTail _headerTail;
  std::int32_t _allocTreeRecordingType = 0;
  bool _allUrls = true;
  std::int32_t _exceptionalCap = 5;
  std::int32_t _exceptionalTimeType = 4;
  bool _threadResolvedCallSites = false;
  std::int64_t _snapshotClock = 0;
  std::atomic<std::int64_t> _startTime{-1};
  std::int64_t _snapshotWallClockTime = 0;
  std::int32_t _version = 57;
  std::int32_t _cpuMode = 3;
  bool _arrayAllocRecording = false;
  bool _attachedWithClassSharing = false;
  std::int64_t _instanceId = 0;
};

// Replaces an owned C string of the session by a heap copy of `text` (null
// allowed).
void replaceSessionString(char*& field, const char* text);

// Seven had-data flags of the snapshot header tail, in tail order: CPU
// recording was switched on, allocations were recorded, monitor recording was
// switched on, method statistics were recorded, call traces were recorded, a
// thread dump was taken, a heap dump exists. Set by the recording code, never
// cleared.
extern std::atomic<bool> gHadData[7];

// The timed wait of the agent on "_mervolant_sleep" (through Thread.sleep
// where the library has no JVMTI). A wait of 0 lasts until the wake flag is
// set; the flag is not cleared by the wait itself, so a wake that comes before
// the wait begins is not lost: a waiter calls clearTimedWaitWake before it
// checks the condition it waits for.
void timedWait(ProfilingSession* session, std::int32_t ms, JNIEnv* env);
void clearTimedWaitWake();
// Sets the wake flag (a disconnect, or the status request releasing the VM).
void wakeTimedWait();
bool isTimedWaitWakeSet();

} // namespace mervolant
