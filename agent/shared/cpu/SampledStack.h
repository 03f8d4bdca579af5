#pragma once

// The sampled stack of one thread in sampling mode: each sampler tick moves
// the thread's call tree from the previous sample's stack to the new one,
// leaving and entering only the frames above the part the two share, and
// charges the tick's interval to the current node by the thread's state.

#include <cstdint>
#include <vector>

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

class LiveThreadManager;
class MethodDesc;

class SampledStack {
 public:
  static constexpr int kMaxExtraLongs = 20;

  // `depth` is the sampling stack depth (frames kept of a sample).
  SampledStack(LiveThreadManager* owner, int depth);

  // One sample: `frames` top first as JVMTI gives them; `extra` holds
  // `extraCount` longs, pairs (method record address, line in the low 16
  // bits) from the outermost, which the Java side reports below the sampled
  // frames (at most 20 are used). The caller holds THREAD_LOCK.
  void update(const jvmtiFrameInfo* frames, jint frameCount, std::int64_t interval, JNIEnv* env, jint extraCount,
              const jlong* extra);

  jint previousCount() const { return _previousCount; }
  // Whether the buffer was made for this record (and not for an earlier
  // one at the same address).
  bool belongsTo(const LiveThreadManager* record) const;
  jint commonDepth() const { return _commonDepth; }

 private:
  MethodDesc* resolve(jmethodID method, JNIEnv* env) const;

  LiveThreadManager* _owner;
  std::uint64_t _ownerSerial;
  jint _extraCount = 0;
  jlong _extra[kMaxExtraLongs] = {};
  std::vector<jvmtiFrameInfo> _previous;
  jint _previousCount = 0;
  jint _commonDepth = 0;
  std::uint16_t _lastLine = 0;
};

} // namespace mervolant
