/*
 * Turns each stack sample of a thread into moves on that thread's call tree: it leaves the frames
 * that are gone, enters the new ones and then charges the tick's interval once. The previous
 * frames, the extra longs and the last line persist between calls, so a thread's samples must come
 * in order. Leaving runs before entering because it sets the line that the next entered frame is
 * given.
 */
#include "cpu/SampledStack.h"

#include <algorithm>

#include "core/AgentOptions.h"
#include "core/LiveClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "cpu/LineNumbers.h"
#include "cpu/LiveThreadManager.h"

namespace mervolant {

SampledStack::SampledStack(LiveThreadManager* owner, int depth)
    : _owner(owner), _ownerSerial(owner->_serial), _previous(static_cast<std::size_t>(std::max(depth, 1))) {}

bool SampledStack::belongsTo(const LiveThreadManager* record) const {
  return _owner == record && _ownerSerial == record->_serial;
}

MethodDesc* SampledStack::resolve(jmethodID method, JNIEnv* env) const {
  return method != nullptr ? getMethodDesc(method, env, false) : nullptr;
}

void SampledStack::update(const jvmtiFrameInfo* frames, jint count, std::int64_t interval, JNIEnv* env,
                          jint extraCount, const jlong* extra) {
  LiveThreadManager* r = _owner;
  if (r->_stateCode.load(std::memory_order_relaxed) == THREAD_ENDED || !r->hasStack()) return;
  count = std::min<jint>(std::max<jint>(count, 0), static_cast<jint>(_previous.size()));
  extraCount = std::min<jint>(std::max<jint>(extra != nullptr ? extraCount : 0, 0), kMaxExtraLongs);

  // Frames come top first, so the comparison runs from the far end of both arrays. With 5 old and
  // 6 new frames and 4 shared, 1 is left and 2 are entered; a changed location ends the shared
  // part too.
  jint common = 0;
  while (common < count && common < _previousCount) {
    const jvmtiFrameInfo& now = frames[count - 1 - common];
    const jvmtiFrameInfo& before = _previous[static_cast<std::size_t>(_previousCount - 1 - common)];
    if (now.method != before.method || now.location != before.location) break;
    ++common;
  }
  bool extraChanged = extraCount != _extraCount;
  for (jint i = 0; i < extraCount && !extraChanged; ++i) extraChanged = extra[i] != _extra[i];
  // The extra records lie below the sampled frames, so a change there means the whole stack has to
  // be left and entered again.
  if (extraChanged) common = 0;
  _commonDepth = common;

  // Times come from the tick's interval alone: entries and exits here
  // account none.
  const bool recording = r->_recording;
  r->_recording = false;

  if (r->_netIoFromStack) {
    r->endNetIo();
    for (jint i = 0; i < count; ++i) {
      MethodDesc* m = resolve(frames[i].method, env);
      if (m != nullptr && m->_kind == METHOD_KIND_NET_IO) {
        r->setNetIo(true);
        r->_netIoFromStack = true;
        break;
      }
    }
  }

  for (jint i = 0; i < _previousCount - common; ++i) {
    MethodDesc* m = resolve(_previous[static_cast<std::size_t>(i)].method, env);
    if (m == nullptr) continue;
    std::int32_t line = r->exitMethod(env, m, 0, false);
    if (line >= 0) _lastLine = static_cast<std::uint16_t>(line);
  }

  if (extraChanged) {
    for (jint k = _extraCount / 2 - 1; k >= 0; --k) {
      auto* m = reinterpret_cast<MethodDesc*>(static_cast<std::intptr_t>(_extra[2 * k]));
      if (m != nullptr) r->exitMethod(env, m, 0, false);
    }
    for (jint k = 0; k + 1 < extraCount; k += 2) {
      auto* m = reinterpret_cast<MethodDesc*>(static_cast<std::intptr_t>(extra[k]));
      if (m == nullptr) continue;
      if (r->enterMethod(env, m, static_cast<std::int32_t>(extra[k + 1] & 0xFFFF), 0, false, false, false, false,
                         0) >= 0) {
        r->_currentNode->addCount(1, false);
      }
    }
    std::copy(extra, extra + extraCount, _extra);
  }
  _extraCount = extraCount;

  // With 6 frames and the agent's frame at index 2, this becomes 3 and frames 3 to 5 are stored,
  // so the next sample is compared with the part that was processed.
  jint kept = count;
  const bool lineNumbers = gThreadRecordSettings.lineNumbers;
  for (jint i = count - 1 - common; i >= 0; --i) {
    MethodDesc* m = resolve(frames[i].method, env);
    if (m == nullptr) continue;
    if (m->_kind == METHOD_KIND_INSTRUMENTATION && !gAgentOptions.sampleAgent) {
      // The agent's injected frame and everything above it stay out.
      kept = count - 1 - i;
      break;
    }
    const std::int32_t ownLine = lineNumbers ? getLineNumber(frames[i].method, frames[i].location) : 0;
    if (r->enterMethod(env, m, _lastLine, 0, false, false, false, false, 0) >= 0) {
      r->_currentNode->addCount(1, false);
      _lastLine = static_cast<std::uint16_t>(ownLine);
    }
  }
  r->_recording = recording;

  r->addSampleTime(interval);
  std::copy(frames + (count - kept), frames + count, _previous.begin());
  _previousCount = kept;
}

} // namespace mervolant
