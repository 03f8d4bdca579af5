#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "instrument/InstrumentationContext.h"
#include "runtime/MethodKey.h"
#include "tessaformc/bytecode/AbstractInstruction_tf.h"
#include "tessaformc/bytecode/InsertionPoint_tf.h"

namespace tessaform {
class ClassFile;
class CodeAttribute;
class ExceptionTableEntry;
class MethodInfo;
}  // namespace tessaform

namespace mervolant {

// The class that receives the calls of CPU instrumentation.
constexpr const char* kInstrumentationCallee = "com/mervolant/agent/InstrumentationCallee";

// Constant-pool indexes of the callbacks one class's instrumentation calls;
// 0: not added, the code that would call it is not inserted.
struct CpuCalleeRefs {
  std::uint32_t enterConstructor = 0;
  std::uint32_t enterMethod = 0;
  std::uint32_t exitMethod = 0;
  std::uint32_t filterEnterMethod = 0;
  std::uint32_t filterExitMethod = 0;
  std::uint32_t lineNumberHint = 0;
  std::uint32_t exceptionHandler = 0;
  std::uint32_t enterSleep = 0;
  std::uint32_t exitSleep = 0;
  std::uint32_t enterExceptional = 0;
};

using ConstantIndexList = std::vector<std::uint32_t>;

// A Methodref to the callee (class, name, descriptor), de-duplicated.
std::uint32_t addCalleeRef(tessaform::ClassFile* classFile, const char* calleeClass, const char* name,
                           const char* descriptor);

// The method's code as instructions behind one leading placeholder nop;
// null (nothing left to release) when it cannot be read or holds no
// instruction of its own.
tessaform::InstructionList* readCodeWithPlaceholder(tessaform::CodeAttribute* code);
// Writes the instructions of an inserted list (giving them their pcs) into
// the Code attribute; the caller releases the list.
void storeNewCode(tessaform::CodeAttribute* code, tessaform::InstructionList* newList);
// Gives back an insertion's points and their vector.
void releaseInsertionPoints(std::vector<tessaform::InsertionPoint*>* points);

// Status of instrumentMethodForCpu: 0, or the insertCode failure.
constexpr std::int32_t kCpuTooLarge = 1;

// Instruments the methods of a class for CPU recording (instrumentMethods),
// or only its calls of sleep and park (the two lists). `className` is the
// internal name of the class.
void instrumentClassForCpu(InstrumentationContext& ctx, const char* className, bool instrumentMethods, bool special,
                           const std::vector<MethodKey*>* exceptionalEntries, const ConstantIndexList* otherSleepRefs,
                           const ConstantIndexList* unsafeParkRefs, tessaform::ClassFile* classFile, bool isRedefine);

bool shouldInstrumentMethod(InstrumentationContext& ctx, const char* className, bool special,
                            tessaform::ClassFile* classFile, tessaform::MethodInfo* method,
                            const std::vector<MethodKey*>* exceptionalEntries, bool* nativeOnly, bool* exceptional);

// One method; the record of the method through `out` (also on failure).
std::int32_t instrumentMethodForCpu(InstrumentationContext& ctx, const char* className,
                                    tessaform::ClassFile* classFile, tessaform::MethodInfo* method,
                                    const CpuCalleeRefs& refs, bool special, bool nativeOnly, bool exceptional,
                                    const ConstantIndexList* otherSleepRefs, const ConstantIndexList* unsafeParkRefs,
                                    bool netIoMode, bool isRedefine, MethodRecord* out);

// The reachable code of a method as merged [start, end) pc ranges; false when
// a branch leaves the code or lands inside an instruction.
bool findReachableRanges(std::vector<std::pair<std::int32_t, std::int32_t>>* ranges,
                         const tessaform::InstructionList& list,
                         const std::vector<tessaform::ExceptionTableEntry*>& exceptionTable);

// Appends the catch-all entries for the handler at the end of the code, over
// the reachable code from startPc.
void addCatchAllHandler(tessaform::CodeAttribute* code, const tessaform::InstructionList& newList,
                        std::int32_t startPc, std::int32_t handlerLength, bool disableReachableAnalysis);

// The source line of the instruction at `pc` (0 without line numbers).
std::int32_t getLineNumberForPc(tessaform::CodeAttribute* code, std::int32_t pc);

} // namespace mervolant
