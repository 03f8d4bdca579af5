#include "instrument/JdkClassHooks.h"

#include <algorithm>
#include <cstring>

#include "instrument/CpuInstrumentation.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/CodeInsertion_tf.h"
#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"
#include "tessaformc/bytecode/InsertionPoint_tf.h"
#include "tessaformc/bytecode/Opcodes_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"

namespace mervolant {

using namespace tessaform;

namespace {

constexpr const char* kLockManager = "com/mervolant/agent/LockManager";
constexpr std::int32_t kAload0 = 42;
constexpr std::int32_t kAconstNull = 1;
// The entry call: the argument and invokestatic.
constexpr std::int32_t kParkEntryLength = 4;
// The handler: the argument, invokestatic, athrow.
constexpr std::int32_t kParkHandlerLength = 5;

struct ParkMethod {
  const char* name;
  const char* descriptor;
  bool blocker;  // the first parameter is the blocker
};

const ParkMethod kParkMethods[] = {
    {"parkNanos", "(Ljava/lang/Object;J)V", true}, {"parkUntil", "(Ljava/lang/Object;J)V", true},
    {"park", "(Ljava/lang/Object;)V", true},       {"parkNanos", "(J)V", false},
    {"parkUntil", "(J)V", false},                  {"park", "()V", false},
};

bool isReturnOpcode(std::int32_t op) { return op >= kIreturn && op <= kReturn; }

InstructionList* parkCall(bool blocker, std::uint32_t callee, bool rethrow) {
  InstructionList* code = gCodeListPool.get();
  code->push_back(SimpleInstruction::create(blocker ? kAload0 : kAconstNull));
  code->push_back(ImmediateShortInstruction::create(kInvokestatic, std::int32_t(callee)));
  if (rethrow) code->push_back(SimpleInstruction::create(kAthrow));
  return code;
}

void instrumentParkMethod(InstrumentationContext& ctx, MethodInfo* method, CodeAttribute* code, bool blocker,
                          std::uint32_t enter, std::uint32_t exit) {
  InstructionList* list = readCodeWithPlaceholder(code);
  if (list == nullptr) return;
  std::vector<InsertionPoint*>* points = gInsertionPointListPool.get();
  // In front of the placeholder: a branch back to the first instruction
  // does not report a second start.
  points->push_back(InsertionPoint::create(0, parkCall(blocker, enter, false), nullptr, false));
  auto last = std::int32_t(list->size()) - 1;
  InstructionList* lastBefore = nullptr;
  for (std::int32_t i = 1; i <= last; ++i) {
    if (!isReturnOpcode((*list)[std::size_t(i)]->opcode)) continue;
    if (i == last) {
      lastBefore = parkCall(blocker, exit, false);
    } else {
      points->push_back(InsertionPoint::create(i, parkCall(blocker, exit, false), nullptr, true));
    }
  }
  // The catch-all handler behind the last instruction reports the end of a
  // park that ends in an exception, then rethrows. Its frame holds no
  // locals, so it passes null (the exit callback does not use the blocker).
  points->push_back(InsertionPoint::create(last, lastBefore, parkCall(false, exit, true), true));
  std::int32_t status = 0;
  InstructionList* newList = insertCode(list, points, code, method, kParkHandlerLength, -1, &status, false, false);
  if (status == 0 && newList != nullptr) {
    storeNewCode(code, newList);
    code->max_stack = std::max<std::uint32_t>(code->max_stack + 1, 2);
    addCatchAllHandler(code, *newList, kParkEntryLength, kParkHandlerLength, ctx.options.disableReachableAnalysis);
    releaseInstructionList(newList);
  }
  gInstructionListPool.release(list);
  releaseInsertionPoints(points);
}

} // namespace

void instrumentLockSupport(InstrumentationContext& ctx, ClassFile* classFile) {
  std::uint32_t enter = addCalleeRef(classFile, kLockManager, "__vyk_parkEnter", "(Ljava/lang/Object;)V");
  std::uint32_t exit = addCalleeRef(classFile, kLockManager, "__vyk_parkExit", "(Ljava/lang/Object;)V");
  for (MethodInfo* method : classFile->methods) {
    if (classFile->getStatus() != STATUS_OK) return;
    for (const ParkMethod& park : kParkMethods) {
      if (!method->nameEquals(park.name) || !method->descriptorEquals(park.descriptor)) continue;
      auto* code = static_cast<CodeAttribute*>(method->findAttribute("CodeAttribute"));
      if (code != nullptr) instrumentParkMethod(ctx, method, code, park.blocker, enter, exit);
      break;
    }
  }
}

} // namespace mervolant
