#pragma once

// Which method records get their own call-tree levels.

#include "core/AgentOptions.h"
#include "core/ClassData.h"
#include "core/MethodDesc.h"

namespace mervolant {

inline bool isCumulatedKind(const ClassData* cls) {
  return cls->_kind == CLASS_KIND_CUMULATED || cls->_kind == CLASS_KIND_UNRECORDED;
}

// A method of a class that is recorded: not of an agent class (unless
// "sample-agent"), not ignored, and unfiltered or of a cumulated class kind.
inline bool isProfiledMethod(const MethodDesc* m) {
  const ClassData* cls = m != nullptr ? m->_class : nullptr;
  if (cls == nullptr || (cls->_agentClass && !gAgentOptions.sampleAgent) || m->_ignored) return false;
  return isCumulatedKind(cls) || m->_filterState == 0;
}

// A caller below which a filtered method still gets one level of nodes.
inline bool isBoundaryMethod(const MethodDesc* m) {
  const ClassData* cls = m->_class;
  if (cls == nullptr || (cls->_agentClass && !gAgentOptions.sampleAgent) || m->_ignored) return false;
  if (isCumulatedKind(cls)) return true;
  const bool specialKind = cls->_kind == CLASS_KIND_ANNOTATION || cls->_kind == CLASS_KIND_SPLIT_FILTERED ||
                           cls->_kind == CLASS_KIND_SPLIT_SCRIPT;
  return !cls->_proxyClass && (m->_kind == METHOD_KIND_C1 || !specialKind) && m->_filterState == 0;
}

} // namespace mervolant
