/*
 * Gives the calling thread's probe events a call site and time totals. findCallSite numbers the
 * thread's current node, either per node or, through the process-wide tree, per call path, and
 * getProbeCallSite wraps that number in a Java object. fillPayloadInfo resolves the record and
 * passes it to addProbeEvent, which picks the node for the mark, through walkAnnotationStack in
 * sampling mode, and closes the time interval since the previous payload. Both entry points start
 * with callingRecord, so a record address from Java is compared and not followed. THREAD_LOCK
 * guards the shared tree and, in sampling mode, the record's trees.
 */
#include "cpu/ProbeCallSites.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/AgentOptions.h"
#include "core/ClassData.h"
#include "core/JavaBridge.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/LockMask.h"
#include "core/MethodDesc.h"
#include "core/SessionLock.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/LineNumbers.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ProfiledMethod.h"
#include "cpu/RawId.h"
#include "cpu/ThreadLifecycle.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

namespace {

// The process-wide call-site tree and counter, under THREAD_LOCK; never freed.
CallStackTreePool* gCallSitePool = nullptr;
// Null until getGlobalCallSiteNode first runs. In this tree a node's time field holds a call-site
// id, with 0 for none yet.
CallStackTree* gCallSiteRoot = nullptr;
// The last id handed out. Ids are the old value plus 1, so the first is 1 and 0 stays free to mean
// "no id".
std::atomic<std::uint32_t> gCallSiteCounter{0};

// The most frames fetched for one payload. A deeper stack loses its outermost frames, because
// JVMTI counts from the top.
constexpr jint kAnnotationFrames = 20000;

// Profiled, and not filtered by the view rule (or of a cumulated kind).
bool isViewedMethod(const MethodDesc* m) {
  if (m == nullptr || !isProfiledMethod(m)) return false;
  return m->getFilterState(false, false, false, false) == 0 || isCumulatedKind(m->_class);
}

// Reads m without a null check, so it has to follow isViewedMethod in a condition, which rejects
// null first.
bool isTrackingKind(const MethodDesc* m) {
  const std::uint32_t kind = m->_class->_kind;
  return kind == CLASS_KIND_ANNOTATION || kind == CLASS_KIND_SPLIT_FILTERED || kind == CLASS_KIND_SPLIT_SCRIPT;
}

// The node a payload's mark goes to, from the start node: none when no
// viewed method is on its path (the caller then picks the root).
CallStackTree* payloadTarget(CallStackTree* start) {
  // The first pass only asks whether the path holds a viewed method at all; methods of the
  // tracking kinds do not count for it.
  bool viewed = false;
  for (CallStackTree* n = start; n != nullptr && !viewed; n = n->parent) {
    viewed = isViewedMethod(n->method) && !isTrackingKind(n->method);
  }
  if (!viewed) return nullptr;
  // The second pass takes the nearest node that has no method, is filtered or is viewed. With A
  // viewed and a child B that is neither viewed nor filtered, a start at B skips B and returns A.
  // Tracking kinds are accepted here, unlike in the first pass.
  for (CallStackTree* n = start; n != nullptr; n = n->parent) {
    if (n->method == nullptr || n->method->_filterState != 0 || isViewedMethod(n->method)) return n;
  }
  return nullptr;
}

bool isCurrentRecord(const LiveThreadManager* r, jlong record) {
  return record == 0 || (r != nullptr && rawId(r) == static_cast<std::uint64_t>(record));
}

// The calling thread's record when `record` names it (or is 0); null for
// any other value, an excluded thread or a JVMTI error.
LiveThreadManager* callingRecord(jlong record) {
  LiveThreadManager* r = getCurrentThreadRecord();
  if (r == nullptr || !isCurrentRecord(r, record) || r->_excluded.load(std::memory_order_relaxed)) return nullptr;
  return r;
}

// Also true for filtered methods outside the cumulated kinds, so walkAnnotationStack folds runs of
// those as it does runs of the agent's own frames.
bool isAgentMethod(const MethodDesc* m) {
  if (m == nullptr || m->_class == nullptr) return false;
  const ClassData* cls = m->_class;
  if ((cls->_agentClass && !gAgentOptions.sampleAgent) || m->_ignored) return true;
  if (!isCumulatedKind(cls) && m->_filterState != 0) return true;
  const char* name = cls->_name != nullptr ? cls->_name : "";
  // 20 and 18 are the prefix lengths with the final dot, so a package that merely begins with the
  // same letters does not match. The sampleAgent option does not switch this test off.
  return std::strncmp(name, "com.mervolant.agent.", 20) == 0 || std::strncmp(name, "com.mervolant.api.", 18) == 0;
}

// The method records of the class registry, to check the addresses that a
// probe passes (the caller holds THREAD_LOCK; CLASS_LOCK comes after it).
std::unordered_set<const MethodDesc*> knownMethodRecords(JNIEnv* env) {
  std::unordered_set<const MethodDesc*> known;
  LiveClassProfilingSession* classes = gClassSession.load(std::memory_order_acquire);
  // Without a class session the set is empty, and the walk then skips every pair the probe passed.
  if (classes == nullptr) return known;
  SessionLock lock(gSession, CLASS_LOCK, env);
  known.insert(classes->methods().begin(), classes->methods().end());
  return known;
}

} // namespace

// Each listed code has its own single bit, so the flags of several events can be combined on one
// node: -5 and -3 give 16 and 4, together 20.
std::uint32_t eventCodeToFlag(std::int32_t code) {
  switch (code) {
    case -37: return 16384;
    case -36: return 8192;
    case -35: return 4096;
    case -33: return 2048;
    case -32: return 1024;
    case -19: return 512;
    case -14: return 256;
    case -12: return 128;
    case -11: return 64;
    case -10: return 32;
    case -5: return 16;
    case -3: return 4;
    case -2: return 2;
    case -1: return 1;
    default: return 0;
  }
}

CallStackTree* getGlobalCallSiteNode(const CallStackTree* node) {
  if (gCallSiteRoot == nullptr) {
    gCallSitePool = new CallStackTreePool();
    gCallSiteRoot = gCallSitePool->newNode();
  }
  std::vector<const CallStackTree*> path;
  // Stops before the node without parent, so a call with the root itself leaves the path empty and
  // returns the shared root.
  for (const CallStackTree* n = node; n != nullptr && n->parent != nullptr; n = n->parent) path.push_back(n);
  CallStackTree* cur = gCallSiteRoot;
  // The path was gathered from the leaf upwards and is replayed backwards from the outermost
  // level. Threads with equal methods and lines at every level therefore end at the same shared
  // node.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    cur = cur->findOrAddChild((*it)->method, (*it)->line, gCallSitePool);
  }
  return cur;
}

std::uint32_t lastCallSiteId() { return gCallSiteCounter.load(std::memory_order_relaxed); }

bool findCallSite(LiveThreadManager* r, JNIEnv* env, bool force, std::int32_t* idOut, MethodDesc** methodOut) {
  CallStackTree* node = r->_currentNode;
  if (node == nullptr || node == r->_cpuRoot) return false;
  TimingStatistics* t = node->getTiming();
  std::int32_t id = t != nullptr ? t->callSiteId.get() : 0;
  // A negative id is a number already assigned but not yet asked for; the first request turns it
  // positive and stores it that way, even without force.
  if (id < 0) {
    id = -id;
    node->setCallSiteId(id);
  }
  if (id < 1 && !force) return false;
  const CallStackTree* site = node;
  while (site != nullptr && site->method != nullptr && !isProfiledMethod(site->method)) site = site->parent;
  // Checked before an id is drawn, so a path without a profiled method uses up no number.
  if (site == nullptr || site->method == nullptr) return false;
  if (id == 0) {
    // getProbeCallSite already holds THREAD_LOCK here in sampling mode, so a second take by the
    // holding thread has to keep working.
    SessionLock lock(r->_session, THREAD_LOCK, env);
    // With thread-resolved call sites each node gets its own number, and equal paths in two
    // threads stay apart.
    if (r->_session != nullptr && r->_session->isThreadResolvedCallSites()) {
      id = static_cast<std::int32_t>(gCallSiteCounter.fetch_add(1, std::memory_order_relaxed) + 1);
    } else {
      CallStackTree* global = getGlobalCallSiteNode(node);
      // The first thread on a path draws the number and later ones reuse it: with the counter at 7
      // the shared node gets 8, and another thread on the same path reads 8 without moving the
      // counter.
      if (global->time.get() == 0) {
        global->time.set(gCallSiteCounter.fetch_add(1, std::memory_order_relaxed) + 1);
      }
      id = static_cast<std::int32_t>(global->time.get());
    }
  }
  node->setCallSiteId(id);
  *idOut = id;
  *methodOut = site->method;
  return true;
}

jobject getProbeCallSite(JNIEnv* env, jlong record, bool force) {
  LiveThreadManager* r = callingRecord(record);
  if (r == nullptr) return nullptr;
  std::int32_t id = 0;
  MethodDesc* method = nullptr;
  bool found;
  if (r->_session != nullptr && r->_session->getCpuMode() == CPU_MODE_SAMPLING) {
    // The sampler moves the current node of sampled threads under THREAD_LOCK.
    SessionLock lock(r->_session, THREAD_LOCK, env);
    found = findCallSite(r, env, force, &id, &method);
  } else {
    found = findCallSite(r, env, force, &id, &method);
  }
  if (!found) return nullptr;
  // The Java object is made with no lock held.
  bindCallSiteClass(env);
  // The method goes to Java as a bare address; walkAnnotationStack looks such addresses up among
  // the known records before it uses them.
  jobject callSite = env->NewObject(callSiteClass, callSiteInitMethod, id, static_cast<jlong>(rawId(method)));
  if (env->ExceptionCheck()) {
    clearJavaException(env);
    return nullptr;
  }
  return callSite;
}

void fillPayloadInfo(JNIEnv* env, jlong record, PayloadInfo& info, std::int32_t code, bool withCallSite,
                     std::int32_t stackLength, jlongArray stack) {
  LiveThreadManager* r = callingRecord(record);
  // The name itself may be replaced and freed by a renaming thread meanwhile:
  // the record's flag answers whether it is one of the agent's threads.
  if (r == nullptr || r->_threadInfo == nullptr || r->_agentThreadName) {
    info.values[6] = gThreadClock.now();
    return;
  }
  addProbeEvent(r, env, info, code, withCallSite, stackLength, stack);
}

void addProbeEvent(LiveThreadManager* r, JNIEnv* env, PayloadInfo& info, std::int32_t code, bool withCallSite,
                   std::int32_t stackLength, jlongArray stack) {
  // The amounts since the last payload go into the running totals here but are reset only at the
  // end, because the runnable time below still needs them.
  r->_payloadBlocked += r->_blockedSincePayload;
  r->_payloadWaiting += r->_waitingSincePayload;
  r->_payloadNetIo += r->_netIoSincePayload;
  const std::int64_t now = gThreadClock.now();
  std::uint32_t mark = 0;
  if (withCallSite) {
    const bool sampling = r->_session != nullptr && r->_session->getCpuMode() == CPU_MODE_SAMPLING;
    // In sampling mode the sampler changes the record's trees under THREAD_LOCK.
    std::unique_ptr<SessionLock> hold;
    if (sampling) hold = std::make_unique<SessionLock>(r->_session, THREAD_LOCK, env);
    CallStackTree* start = sampling ? walkAnnotationStack(r, env, stackLength, stack) : r->_currentNode;
    CallStackTree* target = payloadTarget(start);
    if (target == nullptr) {
      // Without a viewed method the mark falls to a root. Outside sampling mode that happens only
      // while instrumented recording is on; otherwise the target stays null.
      target = sampling ? r->_probeEventRoot : (gInstrumentedRecording.load() ? r->_cpuRoot : nullptr);
    }
    if (!sampling && target != nullptr) target->addFlags(eventCodeToFlag(code));
    // Ends the sampling-mode lock before the mark is assigned, so assignCallSiteMark is entered
    // without this hold.
    hold.reset();
    mark = assignCallSiteMark(env, target, r->_session);
  }
  info.values[0] = mark;
  info.values[1] = static_cast<std::int64_t>(rawId(r));
  info.values[3] = r->_payloadWaiting;
  info.values[4] = r->_payloadBlocked;
  info.values[5] = r->_payloadNetIo;
  info.values[6] = now;
  // The elapsed time less everything spent waiting, blocked or in net I/O. With now 1000, the last
  // payload at 400, waiting 100, blocked 50 and net I/O 150, 300 remain.
  std::int64_t runnable =
      now - r->_waitingSincePayload - r->_payloadTime - r->_netIoSincePayload - r->_blockedSincePayload;
  if (runnable < 0) runnable = 0;
  if (gThreadRecordSettings.timeType == 1) {
    r->_payloadCpuTime += runnable;
  } else {
    // Shares the time among the runnable threads: 300 with 3 of them adds 100. A count of 0 is
    // taken as 1 to avoid dividing by zero.
    const std::int32_t threads = gThreadClock.runnableThreads();
    r->_payloadCpuTime += runnable / (threads > 0 ? threads : 1);
  }
  info.values[2] = r->_payloadCpuTime;
  // Starts the next interval. Time and partial amounts must be reset together, or the next payload
  // would subtract waits that lie before its start.
  r->_payloadTime = now;
  r->_blockedSincePayload = 0;
  r->_waitingSincePayload = 0;
  r->_netIoSincePayload = 0;
}

// Every early return gives the probe-event root (which may be null), so a payload without a usable
// stack is booked there. The caller must hold THREAD_LOCK, as nodes and method records may be
// created.
CallStackTree* walkAnnotationStack(LiveThreadManager* r, JNIEnv* env, std::int32_t stackLength, jlongArray stack) {
  CallStackTree* node = r->_probeEventRoot;
  const SessionSettings* settings = gSession != nullptr ? gSession->_settings : nullptr;
  if (node == nullptr || settings == nullptr || !settings->samplingPayloadCallStacks) return node;
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr) return node;
  std::unique_ptr<jvmtiFrameInfo[]> frames(new jvmtiFrameInfo[kAnnotationFrames]);
  jint count = 0;
  if (ti->GetStackTrace(nullptr, 0, kAnnotationFrames, frames.get(), &count) != JVMTI_ERROR_NONE) {
    MessageUtil::printMessage("error getting stack trace for annotation");
    return node;
  }
  std::vector<MethodDesc*> methods(static_cast<std::size_t>(count), nullptr);
  jint used = count;
  {
    // The caller holds THREAD_LOCK; method records are created under it.
    for (jint i = 0; i < count; ++i) {
      methods[static_cast<std::size_t>(i)] = getMethodDesc(frames[i].method, env, false);
      const MethodDesc* m = methods[static_cast<std::size_t>(i)];
      // Frame 0 is the top, and the test on used keeps the first match, the marker frame nearest
      // the top.
      if (used == count && m != nullptr && m->_name != nullptr && std::strncmp(m->_name, "__vyk_i_", 8) == 0) {
        used = i;  // frames above it (towards the top) are the agent's
      }
    }
  }
  // The probe's own pairs (method address, line) from the outermost level.
  if (stackLength > 0 && stack != nullptr) {
    jsize n = env->GetArrayLength(stack);
    std::vector<jlong> pairs(static_cast<std::size_t>(n));
    if (n > 0) env->GetLongArrayRegion(stack, 0, n, pairs.data());
    clearJavaException(env);
    const std::unordered_set<const MethodDesc*> known = knownMethodRecords(env);
    // Needs both halves of a pair within the stated length and the real array length; an odd last
    // element is ignored.
    for (jsize i = 0; i + 1 < stackLength && i + 1 < n; i += 2) {
      auto* m = reinterpret_cast<MethodDesc*>(static_cast<std::intptr_t>(pairs[static_cast<std::size_t>(i)]));
      if (known.count(m) == 0) continue;  // only the agent's own records
      node = node->findOrAddChild(m, static_cast<std::uint16_t>(pairs[static_cast<std::size_t>(i) + 1] & 0xFFFF),
                                  &r->_pool);
    }
  }
  // The frames below the agent's part, outermost first.
  const jint firstUsed = used < count ? used + 1 : 0;
  std::uint16_t previousLine = 0;
  for (jint i = count - 1; i >= firstUsed; --i) {
    MethodDesc* m = methods[static_cast<std::size_t>(i)];
    if (m == nullptr || m->_class == nullptr) continue;
    // Keeps the first of a run of agent or filtered frames. A skipped frame leaves previousLine
    // alone, so the next kept one still carries the line of its last kept caller.
    if (isAgentMethod(node->method) && isAgentMethod(m)) continue;
    const std::int32_t line = gThreadRecordSettings.lineNumbers ? getLineNumber(frames[i].method, frames[i].location) : 0;
    node = node->findOrAddChild(m, previousLine, &r->_pool);
    previousLine = static_cast<std::uint16_t>(line > 0 ? line : 0);
  }
  return node;
}

} // namespace mervolant
