#pragma once

// Holds bits of a session's lock set for one scope (nothing for a null
// session: a part read from a snapshot does not lock).

#include <jni.h>

#include "core/ProfilingSession.h"

namespace mervolant {

class SessionLock {
 public:
  SessionLock(ProfilingSession* session, LockMask mask, JNIEnv* env) : _session(session), _mask(mask), _env(env) {
    if (_session != nullptr) _session->lock(_mask, _env);
  }
  ~SessionLock() {
    if (_session != nullptr) _session->unlock(_mask, _env);
  }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  ProfilingSession* _session;
  LockMask _mask;
  JNIEnv* _env;
};

} // namespace mervolant
