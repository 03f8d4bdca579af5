#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "instrument/CpuInstrumentation.h"
#include "instrument/InstrumentationContext.h"
#include "tessaformc/bytecode/AbstractInstruction_tf.h"
#include "tessaformc/bytecode/InsertionPoint_tf.h"

namespace tessaform {
class ClassFile;
class ConstantUtf8Info;
class MethodInfo;
}  // namespace tessaform

namespace mervolant {

// Net I/O: the listed socket and channel methods report entry and exit
// through InstrumentationCallee.__vyk_netIOMethod. `isRedefine` is the
// transformer's flag: a retransformation must not add methods, so natives
// are then wrapped only as at the first load.
void instrumentNetIOClass(InstrumentationContext& ctx, tessaform::ClassFile* classFile, bool isRedefine);
void instrumentNetIOMethods(InstrumentationContext& ctx, tessaform::ClassFile* classFile, const char* className,
                            bool isRedefine);

// The class that receives array allocations of a class being loaded now, or
// null when no array hook may be inserted: before VM initialisation on Java 9
// or later only java/lang/String can be called, and only when it received its
// forwarding method.
const char* arrayAllocationCallee();
// java/lang/String received its __vyk_array_alloc forwarder.
void noteStringArrayForwarder(bool present = true);

// After every newarray, anewarray and multianewarray of the method: dup,
// sipush dimensions, invokestatic calleeClass.__vyk_array_alloc. The method
// keeps its code when the insertion fails.
void instrumentArrayAllocations(tessaform::ClassFile* classFile, tessaform::MethodInfo* method,
                                const char* calleeClass);
std::vector<tessaform::InsertionPoint*>* buildArrayAllocationInsertions(const tessaform::InstructionList& list,
                                                                        std::uint32_t methodref);
tessaform::InsertionPoint* buildArrayAllocationCall(std::int32_t instructionIndex, std::int32_t dimensions,
                                                    std::uint32_t methodref);

// Calls `visit` with the constant-pool index, the class, the name and the
// descriptor of every Methodref of the class whose names can be read, in
// pool order; stops when the class is refused.
void forEachMethodref(tessaform::ClassFile* classFile,
                      const std::function<void(std::uint32_t, const tessaform::ConstantUtf8Info*,
                                               const tessaform::ConstantUtf8Info*,
                                               const tessaform::ConstantUtf8Info*)>& visit);

// Collects the Methodrefs of Thread.sleep(J)V, of sleep(J)V of other classes
// (both only when both lists are given) and of Unsafe.park(ZJ)V.
// `className` is the class being transformed.
void findSleepAndParkMethodrefs(tessaform::ClassFile* classFile, const char* className,
                                ConstantIndexList* threadSleepRefs, ConstantIndexList* otherSleepRefs,
                                ConstantIndexList* unsafeParkRefs);
// Points every listed Methodref at LockManager.__vyk_sleep(J)V.
void redirectSleepMethodrefs(const ConstantIndexList& threadSleepRefs, tessaform::ClassFile* classFile);

} // namespace mervolant
