#include "core/LiveProfilingSession.h"

#include "core/JavaBridge.h"
#include "core/LockSet.h"
#include "core/StartupState.h"
#include "runtime/FatalAssert.h"

#include "core/SessionSettings.h"

namespace mervolant {

LiveProfilingSession* const gSession = new LiveProfilingSession();
std::atomic<bool> gAttachedWithClassSharing{false};

LiveProfilingSession::~LiveProfilingSession() {
  delete _settings;
}

void LiveProfilingSession::lock(LockMask mask, JNIEnv*) {
  jvmtiEnv* env = jvmti();
  if (env == nullptr) {
    lockorder::acquired(mask);
    return;
  }
  enterLockSet(env, mask);
}

void LiveProfilingSession::unlock(LockMask mask, JNIEnv*) {
  jvmtiEnv* env = jvmti();
  if (env == nullptr) {
    lockorder::released(mask);
    return;
  }
  exitLockSet(env, mask);
}

std::int32_t LiveProfilingSession::getAllocTreeRecordingType() { return _settings->allocTreeRecordingType; }
bool LiveProfilingSession::isAllUrls() { return _settings->allUrls; }
std::int32_t LiveProfilingSession::getCpuMode() {
  std::int32_t mode = _settings->instrumentationType;
  return mode == 2 ? 1 : mode;
}
std::int32_t LiveProfilingSession::getExceptionalCap() { return _settings->exceptionalCap; }
std::int32_t LiveProfilingSession::getExceptionalTimeType() { return _settings->exceptionalTimeType; }
bool LiveProfilingSession::isThreadResolvedCallSites() { return _settings->threadResolvedCallSites; }

std::int64_t LiveProfilingSession::getInstanceId(JNIEnv* env) {
  if (env == nullptr) return 0;
  resolveSessionJavaIds(env);
  return env->GetStaticLongField(agentClassSession, instanceIdField);
}

bool LiveProfilingSession::isArrayAllocRecording() { return gArrayAllocRecording.load(); }

bool LiveProfilingSession::isAttachedWithClassSharing() { return gAttachedWithClassSharing.load(); }

void LiveProfilingSession::prepareHeaderTail(JNIEnv* env) {
  _headerTail.flags[0] = 1;
  for (int i = 0; i < 7; ++i) _headerTail.flags[i + 1] = gHadData[i].load() ? 1 : 0;
  delete[] _headerTail.buffer;
  _headerTail.buffer = nullptr;
  _headerTail.length = 0;
  if (env == nullptr) return;
  bindProbeHandlerControlMethods(env);
  auto bytes =
      static_cast<jbyteArray>(env->CallStaticObjectMethod(annotationHandlerClass, getProbeRecordingMethod, JNI_TRUE));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return;
  }
  if (bytes == nullptr) return;
  jsize n = env->GetArrayLength(bytes);
  if (n > 0) {
    _headerTail.buffer = new std::uint8_t[static_cast<std::size_t>(n)];
    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(_headerTail.buffer));
    _headerTail.length = n;
  }
  env->DeleteLocalRef(bytes);
}

} // namespace mervolant
