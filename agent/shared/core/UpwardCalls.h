#pragma once

// The calls by which a folder reaches code of a folder above it in the stack
// (the communication side, the heap part, the sampler and start-up of the
// wiring, the natives of the Java half). The lower code includes only this
// header; the wiring fills the table with the functions that serve each call
// (wiring/UpwardCallTargets.cpp). The table is constant-initialised, so it
// is complete before any code of the library runs: no entry point, callback
// or test finds a slot empty.
//
// None of these calls lies on a hot path (an instrumented entry or exit, a
// sample, an allocation): each is a rare event, where one indirect call costs
// nothing beside the work behind it.

#include <cstdint>
#include <string>

#include <jni.h>

namespace mervolant {

class CallStackTree;
class ClassData;
class LiveProfilingSession;
class ProfilingSession;

struct UpwardCalls {
  // comm: the live tail of the session information (command 44): the
  // reconnection message, thread profiling on, the front end attached, the
  // sampler's telemetry emptied.
  void (*afterSessionInfo)(LiveProfilingSession* session, JNIEnv* env);
  // comm: Agent.updateConfig with the session's settings; with
  // onlyWhenConfigured nothing happens unless they are configured.
  void (*updateConfig)(JNIEnv* env, LiveProfilingSession* session, bool onlyWhenConfigured);
  // comm: ProbeHandler.reset (): the Java half drops its recorded probe data.
  void (*probeHandlerReset)(JNIEnv* env);
  // comm: has the JVM write an HPROF dump into a new temporary file
  // (Agent.triggerHprofDump with no name); its path, empty when it failed.
  std::string (*triggerHprofDump)(JNIEnv* env, bool liveOnly, bool unused);

  // cpu: a new front end connects: the probe handler's differential
  // transfer starts over (ProbeHandler.resetDifferentialDataTransfer).
  void (*resetDifferentialDataTransfer)(JNIEnv* env);

  // heap: the JVMTI tag of an object; an untagged object gets a fresh tag
  // under HEAP_LOCK. 0 when the tag cannot be read or set.
  std::uint64_t (*objectTag)(ProfilingSession* session, JNIEnv* env, jobject object);
  // heap: the allocation tag of a class object recorded as an allocation at
  // `node` (the class's own record is `classRecord`), or 0 when it is not
  // recorded. The caller holds CLASS_LOCK and HEAP_LOCK.
  std::uint64_t (*classObjectAllocationTag)(JNIEnv* env, ClassData* classRecord, CallStackTree* node);
  // heap: the node of the heap dump's allocation tree with the same root
  // path as `node` (created when missing; null before the heap-dump part
  // exists). With `lock` HEAP_LOCK is taken (a caller may hold THREAD_LOCK);
  // otherwise the caller holds it.
  CallStackTree* (*allocationNode)(JNIEnv* env, const CallStackTree* node, bool lock);
  // heap: every recorded allocation's node moves into the heap dump's
  // allocation tree, so that no allocation points into a thread's call tree
  // (before thread trees are freed). Takes HEAP_LOCK.
  void (*remapTaggedObjects)(JNIEnv* env);
  // heap: the session's heap part forgets what it sent (a front end
  // (re)connects); nothing without a heap part.
  void (*resetHeapTransferState)(ProfilingSession* session, JNIEnv* env);

  // wiring: the sampler follows CPU recording in sampling mode (the next
  // stack sample starts every thread anew when neither CPU nor allocations
  // were sampled); nothing before the sampler exists. The caller holds
  // THREAD_LOCK.
  void (*samplerCpuRecording)(bool on);
  // wiring: the same for allocation recording.
  void (*samplerAllocRecording)(bool on);
  // wiring: prints the profiling mode and, once the settings are configured,
  // starts the sampler.
  void (*reportModeAndStartSampler)(LiveProfilingSession* session, JNIEnv* env);
  // wiring: empties the sampler's telemetry (when the sampler exists).
  void (*resetSamplerData)(JNIEnv* env);
  // wiring: frees the sampler's per-thread stack buffers (when the sampler
  // exists) under THREAD_LOCK.
  void (*freeSamplerStackBuffers)(JNIEnv* env);
  // wiring: the sampler thread leaves its loop after its current wait.
  void (*stopSampler)(JNIEnv* env);
  // wiring: runs the Java half's shutdown actions once, when it has any.
  void (*handleShutdownActions)(JNIEnv* env);

  // mervolant: takes the script file name that Agent.setCurrentScriptFileName
  // set (null when none is set); the caller holds CLASS_LOCK and owns it.
  std::u16string* (*takeScriptFileName)();
};

extern UpwardCalls gUpwardCalls;

} // namespace mervolant
