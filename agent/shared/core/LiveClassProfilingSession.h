#pragma once

// The class part of the profiled VM and the registry through which every
// other part obtains its records: the loaded-class record of a jclass (by
// the class's JVMTI tag), the named record of a class name, the method
// record of a (class, name, signature) triple or of a jmethodID, and the
// package node of a class.

#include <atomic>
#include <cstdint>

#include <jni.h>

#include "core/ClassProfilingSession.h"

namespace mervolant {

class CallStackTree;
class ClassData;
class DataWriter;
class LiveProfilingSession;
class MethodDesc;

class LiveClassProfilingSession : public ClassProfilingSession {
 public:
  // Sets gClassSession and registers the pseudo-classes and pseudo-methods.
  explicit LiveClassProfilingSession(LiveProfilingSession* owner);

  // Registration gives an ordinary class its class node and package node;
  // the record and its nodes are registered under one hold of CLASS_LOCK.
  void addClass(ClassData* record) override;
  void addMethod(MethodDesc* method) override;

  ClassData* pseudoClass(std::uint32_t kind) const;
  LiveProfilingSession* liveSession() const;

 private:
  ClassData* _pseudoClasses[7] = {};
};

// The live class part; null until start-up builds it.
extern std::atomic<LiveClassProfilingSession*> gClassSession;

// The counter of plain object tags shared with the heap profiling; class
// tags take ++counter, so the first tag given is 11.
extern std::atomic<std::uint64_t> gTagCounter;

// The records of java.lang.Thread.sleep(J)V, java.lang.Object.wait(J)V and
// java.lang.Object.<init> once registered.
extern std::atomic<MethodDesc*> gThreadSleepMethod;
extern std::atomic<MethodDesc*> gObjectWaitMethod;
extern std::atomic<MethodDesc*> gObjectInitMethod;

// The loaded-class record of a class (null for a null class, a JVMTI error,
// or an unknown class without `create`). An allocation node makes the class
// object a recorded allocation at that node.
ClassData* getClassData(jclass clazz, JNIEnv* env, bool loadFields, bool create, CallStackTree* allocationNode);
// The loaded-class record of a JVMTI class tag, without a lock.
ClassData* findClassDataByTag(std::uint64_t tag);
// Maps a class tag to its record (kept when the tag has one); the caller
// holds CLASS_LOCK. Never called with a null record.
void registerClassTag(std::uint64_t tag, ClassData* record);
// Maps a jmethodID to its record and answers the record it maps to (an
// earlier one wins); the caller holds CLASS_LOCK.
MethodDesc* registerMethodId(jmethodID method, MethodDesc* record);
// A new loaded-class record for a JVM signature ("Ljava/lang/String;"),
// registered; with `count` the class-count telemetry counts it.
ClassData* createClassDataFromSignature(const char* signature, bool count);
// The named record of a class name; the caller holds CLASS_LOCK.
ClassData* findOrCreateClassData(const char* name, int length, bool create);
// The named record (created when absent) gets the kind.
void registerClassWithKind(const char* name, int kind);
// The package node of a class record ("[default package]" without a '.').
MethodDesc* getPackageMethodDesc(ClassData* record);
// The method record of (class name, name, signature); the caller holds
// CLASS_LOCK.
MethodDesc* findOrCreateMethodDesc(const char* className, const char* name, int nameLength, const char* signature,
                                   int signatureLength, bool create);
// The same for a class record at hand (from findOrCreateClassData).
MethodDesc* findOrCreateMethodDescOf(ClassData* record, const char* name, int nameLength, const char* signature,
                                     int signatureLength, bool create);
// The method record of a jmethodID: the map alone (lock-free) without an
// environment; otherwise resolved through JVMTI and registered.
MethodDesc* getMethodDesc(jmethodID method, JNIEnv* env, bool reportErrors);
// The smallest numeric suffix of the class's "lambda$" methods (-2 without).
void updateLambdaBaseIndex(ClassData* record, jclass clazz, JNIEnv* env);
// The record of an object's class (never created here).
ClassData* getClassDataOfObject(JNIEnv* env, jobject object);
// Makes sure that every loaded class has a tag and a record (before a heap walk).
void tagLoadedClasses(ProfilingSession* session, JNIEnv* env);
// Registers every class that the VM has loaded (those loaded before the
// class events were delivered), primitive classes and erroneous ones aside.
void registerLoadedClasses(JNIEnv* env);
// Queues a component kind for a class that has no record yet (dotted name);
// the caller holds CLASS_LOCK.
void addPendingComponentKind(const char* name, int kind);
// The class part of the load information (commands 76 and 77).
void writeClassLoadInfo(LiveClassProfilingSession* part, DataWriter* writer);

} // namespace mervolant
