/*
 * Edits classes as they are loaded so that network methods, array allocations and sleeps call into
 * Java callee classes, and collects the Methodrefs of sleep and park calls. Bytecode edits share
 * one path: a Methodref for the callee is added to the constant pool, insertion points carrying
 * its index are built over the decoded instructions, and the merged list is stored back. Sleep
 * calls need no new bytecode, because the collected Methodrefs themselves are pointed at another
 * class. The only state kept between classes is the flag that tells whether String can forward
 * array allocations.
 */
#include "instrument/MethodHooks.h"

#include <atomic>
#include <cstring>

#include "core/StartupState.h"
#include "core/ClassNameRules.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/CodeInsertion_tf.h"
#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"
#include "tessaformc/bytecode/Opcodes_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"

namespace mervolant {

using namespace tessaform;

namespace {

// Includes the terminating zero, so names of up to 8191 bytes are handled; a class with a longer
// name is left uninstrumented.
constexpr std::size_t kNetIONameCapacity = 8192;
constexpr const char* kAllocationCallee = "com/mervolant/agent/AllocationCallee";
constexpr const char* kStringClass = "java/lang/String";

// Matters only in the early phase of Java 9 or later, until gVmLive is set.
std::atomic<bool> gStringHasArrayForwarder{false};

bool utf8Is(const ConstantUtf8Info* utf8, const char* text) {
  return utf8 != nullptr && utf8->equalsText(text, std::int32_t(std::strlen(text)));
}

} // namespace

void instrumentNetIOClass(InstrumentationContext& ctx, ClassFile* classFile, bool isRedefine) {
  ConstantUtf8Info* name = classFile->getClassNameUtf8(classFile->this_class);
  if (name == nullptr || name->length <= 0 || std::size_t(name->length) >= kNetIONameCapacity) return;
  char className[kNetIONameCapacity];
  // The constant's bytes are counted by length, while the name rules below take a C string, hence
  // the copy with its own zero.
  std::memcpy(className, name->_bytes, std::size_t(name->length));
  className[name->length] = '\0';
  instrumentNetIOMethods(ctx, classFile, className, isRedefine);
}

void instrumentNetIOMethods(InstrumentationContext& ctx, ClassFile* classFile, const char* className,
                            bool isRedefine) {
  // Methods appended while wrapping natives are not visited.
  std::size_t count = classFile->methods.size();
  // The status is tested again before each method, so a class refused while one method is changed
  // gets no further edits.
  for (std::size_t m = 0; m < count && classFile->getStatus() == STATUS_OK; ++m) {
    MethodInfo* method = classFile->methods[m];
    if (!isNetIOClassMethod(className, method->getName(), method->getNameLength(), method->getDescriptor(),
                            method->getDescriptorLength())) {
      continue;
    }
    CpuCalleeRefs refs;
    // Added only after a method has matched, so a class without listed methods gets no extra
    // constant. Entry and exit share the single callee, which is why all five refs hold the same
    // index.
    std::uint32_t ref = addCalleeRef(classFile, kInstrumentationCallee, "__vyk_netIOMethod", "(SS)V");
    refs.enterConstructor = refs.enterMethod = refs.exitMethod = ref;
    refs.filterEnterMethod = refs.filterExitMethod = ref;
    MethodRecord record = nullptr;
    instrumentMethodForCpu(ctx, className, classFile, method, refs, true, false, false, nullptr, nullptr, true,
                           isRedefine, &record);
  }
}

const char* arrayAllocationCallee() {
  // A null answer is meant to be passed on: instrumentArrayAllocations then leaves the method as
  // it is. Before Java 9, AllocationCallee is used from the start.
  if (gJava9Plus && !gVmLive.load()) {
    return gStringHasArrayForwarder.load(std::memory_order_acquire) ? kStringClass : nullptr;
  }
  return kAllocationCallee;
}

// The release store pairs with the acquire load in arrayAllocationCallee, as classes may be loaded
// on several threads.
void noteStringArrayForwarder(bool present) { gStringHasArrayForwarder.store(present, std::memory_order_release); }

InsertionPoint* buildArrayAllocationCall(std::int32_t instructionIndex, std::int32_t dimensions,
                                         std::uint32_t methodref) {
  // For new int[5] the operand stack goes from array to array, array (dup), then array, array, 1
  // (sipush); the call takes the upper two and leaves the array for the original code. A dimension
  // count is at most 255, so it fits sipush's signed short.
  InstructionList* after = gCodeListPool.get();
  after->push_back(SimpleInstruction::create(kDup));
  after->push_back(ImmediateShortInstruction::create(kSipush, dimensions & 0xFFFF));
  after->push_back(ImmediateShortInstruction::create(kInvokestatic, std::int32_t(methodref)));
  return InsertionPoint::create(instructionIndex, nullptr, after, false);
}

std::vector<InsertionPoint*>* buildArrayAllocationInsertions(const InstructionList& list, std::uint32_t methodref) {
  std::vector<InsertionPoint*>* points = gInsertionPointListPool.get();
  // Points refer to positions in the list, not byte offsets, and come out in ascending order.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const AbstractInstruction* insn = list[i];
    if (insn->opcode == kNewarray || insn->opcode == kAnewarray) {
      points->push_back(buildArrayAllocationCall(std::int32_t(i), 1, methodref));
    } else if (insn->opcode == kMultianewarray) {
      // This counts the dimensions allocated, not those of the type: new int[2][3][] reports 2. An
      // array of arrays made by anewarray, such as new int[4][], reports 1.
      auto* multi = static_cast<const MultianewarrayInstruction*>(insn);
      points->push_back(buildArrayAllocationCall(std::int32_t(i), multi->dimensions, methodref));
    }
  }
  return points;
}

void instrumentArrayAllocations(ClassFile* classFile, MethodInfo* method, const char* calleeClass) {
  auto* code = static_cast<CodeAttribute*>(method->findAttribute("CodeAttribute"));
  // Abstract and native methods have no code to change.
  if (code == nullptr || calleeClass == nullptr) return;
  std::uint32_t methodref = addCalleeRef(classFile, calleeClass, "__vyk_array_alloc", "(Ljava/lang/Object;I)V");
  InstructionList* list = readCodeWithPlaceholder(code);
  if (list == nullptr) return;
  std::vector<InsertionPoint*>* points = buildArrayAllocationInsertions(*list, methodref);
  if (!points->empty()) {
    std::int32_t status = 0;
    InstructionList* newList = insertCode(list, points, code, method, 0, -1, &status, false, false);
    if (status == 0 && newList != nullptr) {
      storeNewCode(code, newList);
      // The inserted code needs two slots above the new array. The limit is raised only with the
      // new code: 4 becomes 7.
      code->max_stack += 3;
      releaseInstructionList(newList);
    }
    // After insertCode only the list object goes back to its pool, unlike the branch without
    // insertions, which uses releaseInstructionList.
    gInstructionListPool.release(list);
  } else {
    releaseInstructionList(list);
  }
  releaseInsertionPoints(points);
}

void forEachMethodref(ClassFile* classFile,
                      const std::function<void(std::uint32_t, const ConstantUtf8Info*, const ConstantUtf8Info*,
                                               const ConstantUtf8Info*)>& visit) {
  // Index 0 is never a valid constant. The count is read once, so constants added by `visit` are
  // not visited themselves.
  std::int32_t count = classFile->getConstantPoolCount();
  for (std::int32_t index = 1; index < count && classFile->getStatus() == STATUS_OK; ++index) {
    auto* ref = dynamic_cast<ConstantMethodrefInfo*>(classFile->constant_pool[std::size_t(index)]);
    // Also skips empty entries, such as the second slot of a long or double, since dynamic_cast
    // turns null into null.
    if (ref == nullptr) continue;
    auto* nat = dynamic_cast<ConstantNameAndTypeInfo*>(classFile->getConstant(ref->name_and_type_index));
    if (nat == nullptr) continue;
    ConstantUtf8Info* owner = classFile->getClassNameUtf8(ref->class_index);
    ConstantUtf8Info* name = classFile->getUtf8(nat->name_index);
    ConstantUtf8Info* descriptor = classFile->getUtf8(nat->descriptor_index);
    if (name == nullptr || descriptor == nullptr || owner == nullptr) continue;
    visit(std::uint32_t(index), owner, name, descriptor);
  }
}

void findSleepAndParkMethodrefs(ClassFile* classFile, const char* className, ConstantIndexList* threadSleepRefs,
                                ConstantIndexList* otherSleepRefs, ConstantIndexList* unsafeParkRefs) {
  // Sleep calls are split by the class named in the Methodref, not the one declaring the method:
  // sleep(10) written in a Thread subclass Worker names Worker and lands in otherSleepRefs.
  bool wantSleep = threadSleepRefs != nullptr && otherSleepRefs != nullptr;
  // On newer Java, sun.misc.Unsafe.park itself calls the internal Unsafe. Collecting that inner
  // call too would cover one park at both levels.
  bool isUnsafeClass = className != nullptr && std::strcmp(className, "sun/misc/Unsafe") == 0;
  forEachMethodref(classFile, [&](std::uint32_t index, const ConstantUtf8Info* owner, const ConstantUtf8Info* name,
                                  const ConstantUtf8Info* descriptor) {
    if (utf8Is(name, "park") && utf8Is(descriptor, "(ZJ)V")) {
      if (unsafeParkRefs != nullptr &&
          (utf8Is(owner, "sun/misc/Unsafe") || (utf8Is(owner, "jdk/internal/misc/Unsafe") && !isUnsafeClass))) {
        unsafeParkRefs->push_back(index);
      }
    } else if (wantSleep && utf8Is(name, "sleep") && utf8Is(descriptor, "(J)V")) {
      (utf8Is(owner, "java/lang/Thread") ? threadSleepRefs : otherSleepRefs)->push_back(index);
    }
  });
}

void redirectSleepMethodrefs(const ConstantIndexList& threadSleepRefs, ClassFile* classFile) {
  std::uint32_t nameAndType = classFile->addNameAndType("__vyk_sleep", "(J)V");
  std::uint32_t lockManager = classFile->addClass("com/mervolant/agent/LockManager");
  for (std::uint32_t index : threadSleepRefs) {
    auto* ref = dynamic_cast<ConstantMethodrefInfo*>(classFile->getConstant(index));
    if (ref == nullptr) continue;
    // The Methodref is changed in place, so every instruction using its index now calls
    // LockManager. This works because both methods are static and take (J)V. The old NameAndType
    // is replaced rather than edited, as other references may share it.
    ref->class_index = lockManager;
    ref->name_and_type_index = nameAndType;
  }
}

} // namespace mervolant
