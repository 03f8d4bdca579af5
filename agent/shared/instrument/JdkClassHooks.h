#pragma once

#include <cstdint>
#include <set>

#include <jni.h>

#include "instrument/InstrumentationContext.h"

namespace tessaform {
class ClassFile;
struct InsertionPoint;
}

namespace mervolant {

// java/util/concurrent/locks/LockSupport: its park methods report the start
// and end of every park to LockManager (the blocker, or null, as argument).
// The end is reported before every return and, through an added catch-all
// handler, when the park ends in an exception, so no start goes without its
// end. A method whose code cannot be changed keeps it.
void instrumentLockSupport(InstrumentationContext& ctx, tessaform::ClassFile* classFile);

// The synchronizers of java/util/concurrent/locks (names starting with
// "AbstractQueued"): in their instance methods every static call of
// LockSupport's park methods, or of the class's own parkAndCheckInterrupt,
// reports its start and end with the synchronizer (this). `className` is the
// class's internal name.
void instrumentAbstractQueuedSynchronizer(tessaform::ClassFile* classFile, const char* className);

// Adds to `out` the constant-pool index of every Methodref of the class
// (internal name), name and descriptor (null: any descriptor). Nothing
// without a class or method name.
void findMethodrefs(std::set<std::uint32_t>* out, tessaform::ClassFile* classFile, const char* className,
                    const char* methodName, const char* descriptor);

// aload_0, invokestatic enter in front of the instruction; aload_0,
// invokestatic exit behind it. Branches to the instruction run the entry call.
tessaform::InsertionPoint* buildParkEnterExitCode(std::int32_t instructionIndex, std::uint32_t enter,
                                                  std::uint32_t exit);

// java/lang/Thread: the native sleep(long) becomes a prefixed native and a
// bytecode sleep that calls it (nothing where sleep is not native).
void instrumentThreadClass(InstrumentationContext& ctx, tessaform::ClassFile* classFile, const char* className);

// java/lang/Object: the constructor's code becomes a call of
// AllocationCallee.__vyk_alloc(this). `guarded`: only while
// String.mervolantCallAgent is set (the class then needs String to have the
// field). Without the constructor the class is left alone with a message.
void instrumentObjectConstructor(tessaform::ClassFile* classFile, bool guarded);

// java/lang/String: the static flag mervolantCallAgent and, with
// `withForwarder`, the method __vyk_array_alloc(Object, int) that passes
// array allocations on to AllocationCallee while the flag is set. Answers
// whether the forwarder was added.
bool instrumentStringClass(tessaform::ClassFile* classFile, bool withForwarder);

// java/io/ObjectStreamClass: computeDefaultSUID(Class) returns what
// InstrumentationCallee.__vyk_computeDefaultSUID computes (a default UID
// that does not see the members instrumentation added).
void instrumentObjectStreamClass(tessaform::ClassFile* classFile);

// A class loader's instance loadClass(String) and loadClass(String, boolean)
// first ask ClassLoaderCallee whether the agent's own classes are meant and,
// if so, answer them from the boot class path.
void instrumentClassLoader(tessaform::ClassFile* classFile);

// AllocationCallee.registerAllocation0 (Object, Class), the native that
// the allocation hooks call.
using RegisterAllocationNative = void(JNICALL*)(JNIEnv* env, jclass clazz, jobject object, jclass objectClass);

// Once the agent's Java half can take calls (VM initialisation, or at once
// when attached): binds AllocationCallee's native to `registerAllocation`,
// then sets String.mervolantCallAgent, so that the allocation hooks which
// test it start calling AllocationCallee. Nothing is set when String has no
// such field.
void prepareAllocationHooks(JNIEnv* env, RegisterAllocationNative registerAllocation);

} // namespace mervolant
