#pragma once

// The one session of the profiled VM, reached through gSession.

#include <cstdint>

#include "core/ProfilingSession.h"

namespace mervolant {

class SessionSettings;

class LiveProfilingSession : public ProfilingSession {
 public:
  LiveProfilingSession() = default;
  ~LiveProfilingSession() override;

  void writeSessionInfo(DataWriter* writer, DataReader* reader) override;
  void lock(LockMask mask, JNIEnv* env) override;
  void unlock(LockMask mask, JNIEnv* env) override;
  std::int32_t getAllocTreeRecordingType() override;
  std::int64_t getInstanceId(JNIEnv* env) override;
  bool isAllUrls() override;
  std::int32_t getCpuMode() override;
  bool isArrayAllocRecording() override;
  bool isAttachedWithClassSharing() override;
  std::int32_t getExceptionalCap() override;
  std::int32_t getExceptionalTimeType() override;
  bool isThreadResolvedCallSites() override;
  void prepareHeaderTail(JNIEnv* env) override;

  std::int32_t _port = 8849;  // 0 selects the in-process transport
  std::int32_t _stackSize = 10000;
  std::int32_t _samplingStackSize = 1000;
  SessionSettings* _settings = nullptr;  // owned
};

// The live session (built before the agent starts, never destroyed).
extern LiveProfilingSession* const gSession;

// Set by the load-information reply: attached and java.vm.info contains "sharing".
extern std::atomic<bool> gAttachedWithClassSharing;

} // namespace mervolant
