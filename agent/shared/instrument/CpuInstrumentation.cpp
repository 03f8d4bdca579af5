#include "instrument/CpuInstrumentation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "instrument/NativeWrapping.h"
#include "tessaformc/bytecode/BranchInstruction_tf.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/CodeInsertion_tf.h"
#include "tessaformc/bytecode/ImmediateIntInstruction_tf.h"
#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"
#include "tessaformc/bytecode/LookupSwitchInstruction_tf.h"
#include "tessaformc/bytecode/PaddedInstruction_tf.h"
#include "tessaformc/bytecode/Opcodes_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/bytecode/TableSwitchInstruction_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"
#include "tessaformc/structures/LineNumberTableAttribute_tf.h"
#include "tessaformc/structures/PrintMessage_tf.h"

namespace mervolant {

using namespace tessaform;

namespace {

constexpr std::size_t kScratchSize = 65536;
// Class names of call sites (dotted); used under CLASS_LOCK only.
char gClassNameScratch[kScratchSize];

// Copies the name of the Class constant into the scratch buffer, '/' turned
// into '.' when dotted; answers the copied length, or -1 for a bad constant.
std::int32_t copyClassName(ClassFile* classFile, std::uint32_t classIndex, bool dotted) {
  ConstantUtf8Info* name = classFile->getClassNameUtf8(classIndex);
  if (name == nullptr) return -1;
  std::int32_t n = std::min<std::int32_t>(name->length, std::int32_t(kScratchSize) - 1);
  for (std::int32_t i = 0; i < n; ++i) {
    char c = char(name->_bytes[i]);
    gClassNameScratch[i] = dotted && c == '/' ? '.' : c;
  }
  gClassNameScratch[n] = '\0';
  return n;
}

bool beginsWith(const std::uint8_t* bytes, std::int32_t length, const char* prefix) {
  std::int32_t n = std::int32_t(std::strlen(prefix));
  return bytes != nullptr && length >= n && std::memcmp(bytes, prefix, std::size_t(n)) == 0;
}

bool isConstructorName(MethodInfo* method) { return beginsWith(method->getName(), method->getNameLength(), "<i"); }

bool isReturn(std::int32_t op) { return op >= kIreturn && op <= kReturn; }

AbstractInstruction* sipush(std::int32_t value) { return ImmediateShortInstruction::create(kSipush, value & 0xFFFF); }
AbstractInstruction* invokestatic(std::uint32_t index) {
  return ImmediateShortInstruction::create(kInvokestatic, std::int32_t(index));
}

void appendCall2(InstructionList* list, std::uint32_t callee, std::int32_t lo, std::int32_t hi) {
  list->push_back(sipush(lo));
  list->push_back(sipush(hi));
  list->push_back(invokestatic(callee));
}

bool containsIndex(const ConstantIndexList* list, std::uint32_t index) {
  return list != nullptr && std::find(list->begin(), list->end(), index) != list->end();
}

// A method's code as the insertion points are built from it: its
// instructions behind the leading placeholder (index 0, pc 0), found by the
// scan of its bytes or decoded into a list.
struct OldCode {
  const CodeScan* scan = nullptr;
  const std::uint8_t* bytes = nullptr;
  const InstructionList* list = nullptr;

  std::int32_t count() const { return scan != nullptr ? scan->count() : std::int32_t(list->size()); }
  std::int32_t opcode(std::int32_t i) const {
    return scan != nullptr ? scan->opcodes[std::size_t(i)] : (*list)[std::size_t(i)]->opcode;
  }
  std::int32_t pc(std::int32_t i) const {
    return scan != nullptr ? scan->offsets[std::size_t(i)] : (*list)[std::size_t(i)]->pc;
  }
  // The constant index of a call instruction.
  std::uint32_t callIndex(std::int32_t i) const {
    if (scan == nullptr) {
      return std::uint32_t(static_cast<const ImmediateShortInstruction*>((*list)[std::size_t(i)])->immediate);
    }
    const std::uint8_t* at = bytes + scan->offsets[std::size_t(i)];
    return (std::uint32_t(at[1]) << 8) | at[2];
  }
};

bool isSleepCall(const OldCode& old, std::int32_t i, const ConstantIndexList* otherSleepRefs,
                 const ConstantIndexList* unsafeParkRefs) {
  std::int32_t op = old.opcode(i);
  if (op != kInvokestatic && op != 182) return false;
  std::uint32_t index = old.callIndex(i);
  return op == kInvokestatic ? containsIndex(otherSleepRefs, index) : containsIndex(unsafeParkRefs, index);
}

bool containsMethodKey(const std::vector<MethodKey*>* entries, MethodInfo* method) {
  if (entries == nullptr) return false;
  for (const MethodKey* key : *entries) {
    if (key->nameLength == method->getNameLength() && key->signatureLength == method->getDescriptorLength() &&
        std::memcmp(key->name, method->getName(), std::size_t(key->nameLength)) == 0 &&
        std::memcmp(key->signature, method->getDescriptor(), std::size_t(key->signatureLength)) == 0) {
      return true;
    }
  }
  return false;
}

bool isJspServiceMethod(MethodInfo* method) {
  return (method->access_flags & ~0x20u) == 0x1u && method->nameEquals("_jspService") &&
         method->descriptorEquals("(Ljavax/servlet/http/HttpServletRequest;Ljavax/servlet/http/HttpServletResponse;)V");
}

// The methods the JVM needs untouched: the constructor of java/lang/Object
// and an empty finalize()V (whose bytes tell the JVM that a class has no
// finalizer).
bool mustStayUnchanged(ClassFile* classFile, MethodInfo* method, CodeAttribute* code) {
  if (classFile->super_class == 0 && method->nameEquals("<init>")) return true;
  return method->nameEquals("finalize") && method->descriptorEquals("()V") && code->getCodeLength() == 1 &&
         code->getCode()[0] == kReturn;
}

struct MethodIds {
  std::int32_t lo;
  std::int32_t hi;
};

// What the call-site step finds out about the method a Methodref names: its
// record (created when new, the calling class noted) and whether its calls
// are wrapped. It does not change while one class is instrumented, so the
// class pass keeps it per constant index.
struct CalleeFacts {
  bool known = false;
  bool unreadable = false;  // the constant names no method
  bool noted = false;  // the calling class was added to the callee's set
  MethodRecord callee = nullptr;
  bool tracked = false;
  bool skip = false;
  bool wrapped = false;  // a tracked call or a constructor call (not of java.lang.Object)
  std::int32_t lo = 0;
  std::int32_t hi = 0;
  ClassRecord classRecord = nullptr;  // at the index of a Class constant: the record of its class, once looked up
};

// The facts of the class that instrumentClassForCpu works on, by constant
// index; none open outside it (CLASS_LOCK).
std::vector<CalleeFacts>* gOpenCalleeFacts = nullptr;

// The record of the class of the Class constant at classIndex, whose dotted
// name copyClassName has just put into the scratch buffer: looked up once
// per class being instrumented (null outside instrumentClassForCpu).
ClassRecord openClassRecord(InstrumentationContext& ctx, std::uint32_t classIndex) {
  if (gOpenCalleeFacts == nullptr || classIndex >= gOpenCalleeFacts->size()) return nullptr;
  ClassRecord& record = (*gOpenCalleeFacts)[classIndex].classRecord;
  if (record == nullptr) record = ctx.records->lookupClass(gClassNameScratch, true);
  return record;
}

// A classIndex other than 0: className is in the scratch buffer, copied from
// that Class constant (its record is then looked up once per class).
MethodRecord lookupMethodDesc(InstrumentationContext& ctx, const char* className, MethodInfo* method, bool create,
                              std::uint32_t classIndex = 0) {
  const char* name = reinterpret_cast<const char*>(method->getName());
  const char* signature = reinterpret_cast<const char*>(method->getDescriptor());
  if (name == nullptr || signature == nullptr) return nullptr;
  if (method->nameEquals("__vyk_sleep")) {
    return ctx.records->lookupMethod("java.lang.Thread", "sleep", 5, signature, method->getDescriptorLength(), create);
  }
  ClassRecord owner = classIndex != 0 ? openClassRecord(ctx, classIndex) : nullptr;
  return ctx.records->lookupMethodOf(owner, className, name, method->getNameLength(), signature,
                                     method->getDescriptorLength(), create);
}

CalleeFacts findCalleeFacts(InstrumentationContext& ctx, ClassFile* classFile, std::uint32_t constantIndex) {
  CalleeFacts facts;
  facts.known = true;
  auto* ref = dynamic_cast<ConstantReference*>(classFile->getConstant(constantIndex));
  auto* nat = ref != nullptr ? dynamic_cast<ConstantNameAndTypeInfo*>(classFile->getConstant(ref->name_and_type_index))
                             : nullptr;
  ConstantUtf8Info* name = nat != nullptr ? classFile->getUtf8(nat->name_index) : nullptr;
  ConstantUtf8Info* descriptor = nat != nullptr ? classFile->getUtf8(nat->descriptor_index) : nullptr;
  if (name == nullptr || descriptor == nullptr || copyClassName(classFile, ref->class_index, true) < 0) {
    facts.unreadable = true;
    return facts;
  }
  const char* calleeName = reinterpret_cast<const char*>(name->_bytes);
  std::int32_t calleeNameLength = name->length;
  ClassRecord owner = nullptr;
  if (name->equalsText("__vyk_sleep", 11)) {
    std::strcpy(gClassNameScratch, "java.lang.Thread");
    calleeName = "sleep";
    calleeNameLength = 5;
  } else {
    owner = openClassRecord(ctx, ref->class_index);
  }
  MethodRecord callee = ctx.records->lookupMethodOf(owner, gClassNameScratch, calleeName, calleeNameLength,
                                                    reinterpret_cast<const char*>(descriptor->_bytes),
                                                    descriptor->length, true);
  if (callee == nullptr) return facts;
  facts.callee = callee;
  facts.tracked = ctx.records->isProfiledMethod(gClassNameScratch, calleeName, calleeNameLength,
                                                reinterpret_cast<const char*>(descriptor->_bytes),
                                                descriptor->length, &facts.skip);
  bool constructorCall = calleeNameLength >= 2 && std::memcmp(calleeName, "<i", 2) == 0;
  facts.wrapped = facts.tracked || (constructorCall && !ctx.records->isObjectClass(ctx.records->ownerClass(callee)));
  std::uint32_t id = ctx.records->methodId(callee);
  facts.lo = std::int32_t(id & 0xFFFF);
  facts.hi = std::int32_t(id >> 16);
  return facts;
}

// The call-site step for the call at index i.
InsertionPoint* buildCallSitePoint(InstrumentationContext& ctx, ClassFile* classFile, std::int32_t index,
                                   std::uint32_t constantIndex, const CpuCalleeRefs& refs, bool sleepCall,
                                   std::int32_t line, ClassRecord caller, bool interfaceCall) {
  bool skip = false;
  if (refs.filterEnterMethod != 0) {
    CalleeFacts local;
    CalleeFacts* facts = gOpenCalleeFacts != nullptr && constantIndex < gOpenCalleeFacts->size()
                             ? &(*gOpenCalleeFacts)[constantIndex]
                             : &local;
    if (!facts->known) *facts = findCalleeFacts(ctx, classFile, constantIndex);
    if (facts->unreadable) return nullptr;
    // The callee's set of calling classes: once per class (an interface call notes it again).
    if (facts->callee != nullptr && (!facts->noted || interfaceCall)) {
      ctx.records->noteCallSite(facts->callee, caller, interfaceCall);
      facts->noted = caller != nullptr;
    }
    skip = facts->skip;
    if (facts->wrapped) {
      InstructionList* before = gCodeListPool.get();
      before->push_back(sipush(facts->lo));
      before->push_back(sipush(facts->hi));
      before->push_back(sipush(line));
      before->push_back(invokestatic(facts->tracked ? refs.filterEnterMethod : refs.enterConstructor));
      if (sleepCall) before->push_back(invokestatic(refs.enterSleep));
      InstructionList* after = gCodeListPool.get();
      if (sleepCall) after->push_back(invokestatic(refs.exitSleep));
      appendCall2(after, facts->tracked ? refs.filterExitMethod : refs.exitMethod, facts->lo, facts->hi);
      return InsertionPoint::create(index, before, after, true);
    }
  }
  if (ctx.options.lineNumbers && refs.lineNumberHint != 0 && !skip) {
    InstructionList* before = gCodeListPool.get();
    before->push_back(sipush(line));
    before->push_back(invokestatic(refs.lineNumberHint));
    InstructionList* after = nullptr;
    if (sleepCall) {
      before->push_back(invokestatic(refs.enterSleep));
      after = gCodeListPool.get();
      after->push_back(invokestatic(refs.exitSleep));
    }
    return InsertionPoint::create(index, before, after, true);
  }
  if (sleepCall) {
    InstructionList* before = gCodeListPool.get();
    before->push_back(invokestatic(refs.enterSleep));
    InstructionList* after = gCodeListPool.get();
    after->push_back(invokestatic(refs.exitSleep));
    return InsertionPoint::create(index, before, after, true);
  }
  return nullptr;
}

InsertionPoint* buildExitCall(std::int32_t index, const CpuCalleeRefs& refs, bool hasSleepCalls, MethodIds ids) {
  InstructionList* before = gCodeListPool.get();
  if (hasSleepCalls) before->push_back(invokestatic(refs.exitSleep));
  if (refs.exitMethod != 0) appendCall2(before, refs.exitMethod, ids.lo, ids.hi);
  return InsertionPoint::create(index, before, nullptr, true);
}

InsertionPoint* buildExceptionHandlerCall(std::int32_t index, const CpuCalleeRefs& refs, bool hasSleepCalls,
                                          MethodIds ids) {
  InstructionList* before = gCodeListPool.get();
  if (hasSleepCalls) before->push_back(invokestatic(refs.exitSleep));
  if (refs.exceptionHandler != 0) appendCall2(before, refs.exceptionHandler, ids.lo, ids.hi);
  return InsertionPoint::create(index, before, nullptr, true);
}

InstructionList* buildCatchAllHandlerCode(const CpuCalleeRefs& refs, bool hasSleepCalls, MethodIds ids,
                                          std::int32_t* handlerLength) {
  InstructionList* code = gCodeListPool.get();
  *handlerLength = 0;
  if (hasSleepCalls) {
    code->push_back(invokestatic(refs.exitSleep));
    *handlerLength += 3;
  }
  if (refs.exitMethod != 0) {
    appendCall2(code, refs.exitMethod, ids.lo, ids.hi);
    *handlerLength += 9;
  }
  code->push_back(SimpleInstruction::create(kAthrow));
  *handlerLength += 1;
  return code;
}

bool buildCpuInstructionInsertions(InstrumentationContext& ctx, ClassRecord caller,
                                   std::vector<InsertionPoint*>* points, ClassFile* classFile, const OldCode& old,
                                   const CpuCalleeRefs& refs, MethodIds ids,
                                   CodeAttribute* code, bool special, const ConstantIndexList* otherSleepRefs,
                                   const ConstantIndexList* unsafeParkRefs, bool isConstructor) {
  bool hasSleepCalls = false;
  if (!isConstructor && (otherSleepRefs != nullptr || unsafeParkRefs != nullptr)) {
    for (std::int32_t i = 1; i < old.count(); ++i) {
      if (isSleepCall(old, i, otherSleepRefs, unsafeParkRefs)) {
        hasSleepCalls = true;
        break;
      }
    }
  }
  // The handler starts, in increasing order (reused between methods, CLASS_LOCK).
  static std::vector<std::int32_t>& handlerPcs = *new std::vector<std::int32_t>();
  handlerPcs.clear();
  if (refs.exceptionHandler != 0 || hasSleepCalls) {
    for (const ExceptionTableEntry* e : code->_exceptionTable) handlerPcs.push_back(std::int32_t(e->handler_pc));
    std::sort(handlerPcs.begin(), handlerPcs.end());
  }
  std::size_t nextHandler = 0;
  CpuCalleeRefs sleepOnly;
  sleepOnly.enterSleep = refs.enterSleep;
  sleepOnly.exitSleep = refs.exitSleep;
  for (std::int32_t index = 0; index < old.count(); ++index) {
    std::int32_t opcode = old.opcode(index);
    InsertionPoint* first = nullptr;
    if (isReturn(opcode)) {
      if ((!isConstructor && refs.exitMethod != 0) || hasSleepCalls) {
        first = buildExitCall(index, refs, hasSleepCalls, ids);
      }
    } else if (opcode >= 182 && opcode <= kInvokeinterface) {
      bool sleepCall = hasSleepCalls && isSleepCall(old, index, otherSleepRefs, unsafeParkRefs);
      std::uint32_t constant = old.callIndex(index);
      if (special || refs.filterEnterMethod == 0) {
        if (sleepCall) first = buildCallSitePoint(ctx, classFile, index, constant, sleepOnly, true, 0, caller, false);
      } else {
        std::int32_t line = ctx.options.lineNumbers ? getLineNumberForPc(code, old.pc(index)) : 0;
        first = buildCallSitePoint(ctx, classFile, index, constant, refs, sleepCall, line, caller,
                                   opcode == kInvokeinterface);
      }
    }
    InsertionPoint* handler = nullptr;
    if (nextHandler < handlerPcs.size() && index > 0) {
      // The instructions' pcs increase: the handler pcs are passed in order.
      std::int32_t pc = old.pc(index);
      while (nextHandler < handlerPcs.size() && handlerPcs[nextHandler] < pc) ++nextHandler;
      if (nextHandler < handlerPcs.size() && handlerPcs[nextHandler] == pc) {
        handler = buildExceptionHandlerCall(index, refs, hasSleepCalls, ids);
      }
    }
    if (first == nullptr && handler == nullptr) continue;
    points->push_back(mergeInsertionPoints(index, first, handler));
  }
  return hasSleepCalls;
}

// Builds the method's insertion points; the instrumentation flags the record
// gets when the insertion succeeds go to `flags`.
std::vector<InsertionPoint*>* buildCpuInsertionPoints(InstrumentationContext& ctx, ClassFile* classFile,
                                                      MethodInfo* method, CodeAttribute* code,
                                                      const OldCode& old, const CpuCalleeRefs& refs,
                                                      bool special, bool exceptional,
                                                      const ConstantIndexList* otherSleepRefs,
                                                      const ConstantIndexList* unsafeParkRefs, bool netIoMode,
                                                      MethodRecord record, std::int32_t* handlerLength,
                                                      std::uint8_t* flags) {
  std::vector<InsertionPoint*>* points = gInsertionPointListPool.get();
  *handlerLength = 0;
  *flags = 0;
  bool isConstructor = isConstructorName(method);
  MethodIds ids{0, 0};
  if (refs.enterMethod != 0 && record != nullptr) {
    std::uint32_t id = ctx.records->methodId(record);
    ids = MethodIds{std::int32_t(id & 0xFFFF), std::int32_t(id >> 16)};
    *flags = std::uint8_t((special ? 2 : 1) | (exceptional ? 0x10 : 0));
    if (!isConstructor) {
      InstructionList* entry = gCodeListPool.get();
      if (netIoMode) {
        entry->push_back(sipush(1));
        entry->push_back(sipush(0));
        for (int k = 0; k < 3; ++k) entry->push_back(SimpleInstruction::create(kNop));
        entry->push_back(invokestatic(refs.enterMethod));
      } else {
        entry->push_back(sipush(ids.lo));
        entry->push_back(sipush(ids.hi));
        entry->push_back(sipush(-1));
        entry->push_back(invokestatic(exceptional ? refs.enterExceptional : refs.enterMethod));
      }
      points->push_back(InsertionPoint::create(0, entry, nullptr, false));
    }
  }
  if (netIoMode) ids = MethodIds{0, 0};
  ClassRecord caller = record != nullptr ? ctx.records->ownerClass(record) : nullptr;
  bool hasSleepCalls = buildCpuInstructionInsertions(ctx, caller, points, classFile, old, refs, ids, code, special,
                                                     otherSleepRefs, unsafeParkRefs, isConstructor);
  if (!isConstructor && (hasSleepCalls || refs.exitMethod != 0)) {
    InstructionList* handlerCode = buildCatchAllHandlerCode(refs, hasSleepCalls, ids, handlerLength);
    std::int32_t last = old.count() - 1;
    InsertionPoint* p = InsertionPoint::create(last, nullptr, handlerCode, true);
    if (!points->empty() && points->back()->instructionIndex == last) {
      InsertionPoint* previous = points->back();
      points->pop_back();
      if (previous->codeBefore != nullptr) {
        InsertionPoint::setCodeBefore(p, concatCodeLists(previous->codeBefore, nullptr));
      }
      InsertionPoint::release(previous);
    }
    points->push_back(p);
  }
  return points;
}

// New code as the reachable-code analysis walks it, from a decoded list:
// the pc of every instruction (switch padding included) and the code length
// behind the last one.
class ListCode {
 public:
  explicit ListCode(const InstructionList& list) : list_(list) {
    // Reused between methods (CLASS_LOCK): no allocation per method once grown.
    static std::vector<std::int32_t>& pcs = *new std::vector<std::int32_t>();
    pcs.resize(list.size() + 1);
    std::int32_t pc = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      pcs[i] = pc;
      const AbstractInstruction* insn = list[i];
      pc += insn->getSize() + (insn->isSwitch() ? PaddedInstruction::paddingAt(pc) : 0);
    }
    pcs[list.size()] = pc;
    pcs_ = pcs.data();
  }
  std::int32_t count() const { return std::int32_t(list_.size()); }
  std::int32_t pc(std::int32_t i) const { return pcs_[i]; }
  std::int32_t opcode(std::int32_t i) const { return list_[std::size_t(i)]->opcode; }
  std::int32_t branchOffset(std::int32_t i) const {
    const AbstractInstruction* insn = list_[std::size_t(i)];
    return insn->opcode == kGotoW || insn->opcode == kJsrW ? static_cast<const ImmediateIntInstruction*>(insn)->offset
                                                           : static_cast<const BranchInstruction*>(insn)->offset;
  }
  template <class F>
  void forEachSwitchOffset(std::int32_t i, F&& f) const {
    const AbstractInstruction* insn = list_[std::size_t(i)];
    if (insn->opcode == kTableswitch) {
      auto* t = static_cast<const TableSwitchInstruction*>(insn);
      f(t->defaultOffset);
      for (std::int32_t o : t->jumpOffsets) f(o);
    } else {
      auto* l = static_cast<const LookupSwitchInstruction*>(insn);
      f(l->defaultOffset);
      for (const LookupSwitchPair* pair : *l->pairs) f(pair->offset);
    }
  }

 private:
  const InstructionList& list_;
  const std::int32_t* pcs_ = nullptr;
};

// New code as the reachable-code analysis walks it, from the scan of its
// bytes (the scan's placeholder left out).
class ScannedCode {
 public:
  ScannedCode(const CodeScan& scan, const std::uint8_t* bytes) : scan_(scan), bytes_(bytes) {}
  std::int32_t count() const { return scan_.count() - 1; }
  std::int32_t pc(std::int32_t i) const {
    return i + 1 < scan_.count() ? scan_.offsets[std::size_t(i + 1)] : scan_.offsets[std::size_t(scan_.count())];
  }
  std::int32_t opcode(std::int32_t i) const { return scan_.opcodes[std::size_t(i + 1)]; }
  std::int32_t branchOffset(std::int32_t i) const {
    const std::uint8_t* at = bytes_ + pc(i);
    return at[0] == kGotoW || at[0] == kJsrW ? readS4At(at + 1) : std::int32_t(std::int16_t((at[1] << 8) | at[2]));
  }
  template <class F>
  void forEachSwitchOffset(std::int32_t i, F&& f) const {
    std::int32_t p = pc(i);
    const std::uint8_t* body = bytes_ + p + 1 + PaddedInstruction::paddingAt(p);
    f(readS4At(body));
    if (bytes_[p] == kTableswitch) {
      std::int32_t n = readS4At(body + 8) - readS4At(body + 4) + 1;
      for (std::int32_t k = 0; k < n; ++k) f(readS4At(body + 12 + 4 * k));
    } else {
      std::int32_t n = readS4At(body + 4);
      for (std::int32_t k = 0; k < n; ++k) f(readS4At(body + 12 + 8 * k));
    }
  }

 private:
  const CodeScan& scan_;
  const std::uint8_t* bytes_;
};

// Hands every branch and switch target of instruction i (at pc p) to `f`;
// answers whether the instruction falls through to the next one.
template <class Code, class F>
bool forEachSuccessor(const Code& code, std::int32_t i, std::int32_t p, F&& f) {
  std::int32_t op = code.opcode(i);
  if (op == kTableswitch || op == kLookupswitch) {
    code.forEachSwitchOffset(i, [p, &f](std::int32_t o) { f(p + o); });
    return false;
  }
  if ((op >= kIfeq && op <= kJsr) || op == kIfnull || op == kIfnonnull || op == kGotoW || op == kJsrW) {
    f(p + code.branchOffset(i));
    return op != kGoto && op != kGotoW;
  }
  return !(op == kRet || isReturn(op) || op == kAthrow);
}

// Whether one forward walk shows every instruction reachable: each one is
// the start, a handler, the target of an earlier branch or follows one that
// falls through. False also where only the full analysis can tell.
template <class Code>
bool reachableInOrder(const Code& code, const std::vector<ExceptionTableEntry*>& exceptionTable) {
  // Reused between methods (CLASS_LOCK).
  static std::vector<std::uint8_t>& reached = *new std::vector<std::uint8_t>();
  std::int32_t n = code.count();
  std::int32_t codeLength = code.pc(n);
  reached.assign(std::size_t(codeLength) + 1, 0);
  std::uint8_t* mark = reached.data();
  mark[0] = 1;
  for (const ExceptionTableEntry* e : exceptionTable) {
    if (e->handler_pc <= std::uint32_t(codeLength)) mark[e->handler_pc] = 1;
  }
  bool fallsInto = true;
  for (std::int32_t i = 0; i < n; ++i) {
    std::int32_t p = code.pc(i);
    if (!fallsInto && mark[p] == 0) return false;
    fallsInto = forEachSuccessor(code, i, p, [mark, codeLength](std::int32_t target) {
      if (target >= 0 && target <= codeLength) mark[target] = 1;
    });
  }
  return true;
}

template <class Code>
bool reachableRanges(std::vector<std::pair<std::int32_t, std::int32_t>>* ranges, const Code& code,
                     const std::vector<ExceptionTableEntry*>& exceptionTable) {
  ranges->clear();
  // Reused between methods (CLASS_LOCK): no allocation per method once grown.
  static std::vector<std::int32_t>& indexOf = *new std::vector<std::int32_t>();
  static std::vector<std::int32_t>& work = *new std::vector<std::int32_t>();
  static std::vector<bool>& started = *new std::vector<bool>();
  static std::vector<std::pair<std::int32_t, std::int32_t>>& pairs =
      *new std::vector<std::pair<std::int32_t, std::int32_t>>();
  std::int32_t n = code.count();
  std::int32_t codeLength = code.pc(n);
  indexOf.assign(std::size_t(codeLength) + 1, -1);
  for (std::int32_t i = 0; i < n; ++i) indexOf[std::size_t(code.pc(i))] = i;
  work.assign(1, 0);
  for (const ExceptionTableEntry* e : exceptionTable) work.push_back(std::int32_t(e->handler_pc));
  started.assign(std::size_t(codeLength) + 1, false);
  pairs.clear();
  while (!work.empty()) {
    std::int32_t start = work.back();
    work.pop_back();
    if (start < 0 || start > codeLength) return false;
    if (started[std::size_t(start)]) continue;
    started[std::size_t(start)] = true;
    std::int32_t index = indexOf[std::size_t(start)];
    if (index < 0) return false;
    std::int32_t end = start;
    for (std::int32_t i = index; i < n; ++i) {
      std::int32_t p = code.pc(i);
      bool fallsThrough = forEachSuccessor(code, i, p, [](std::int32_t target) { work.push_back(target); });
      end += code.pc(i + 1) - p;
      if (!fallsThrough) break;
      // A run stops where another run already started.
      if (end <= codeLength && started[std::size_t(end)]) break;
    }
    pairs.emplace_back(start, end);
  }
  std::sort(pairs.begin(), pairs.end());
  std::size_t i = 0;
  while (i < pairs.size()) {
    std::int32_t s = pairs[i].first;
    std::int32_t e = pairs[i].second;
    std::size_t j = i + 1;
    while (j < pairs.size() && pairs[j].first <= e) {
      e = std::max(e, pairs[j].second);
      ++j;
    }
    if (s < 0 || e > codeLength) return false;
    ranges->emplace_back(s, e);
    i = j;
  }
  return true;
}

// Appends the catch-all entries for the handler at the end of the new code.
template <class Code>
void addCatchAllEntries(CodeAttribute* code, const Code& newCode, std::int32_t startPc, std::int32_t handlerLength,
                        bool disableReachableAnalysis) {
  std::int32_t handlerPc = code->getCodeLength() - handlerLength;
  std::uint32_t catchType = code->owner != nullptr ? static_cast<ClassFile*>(code->owner)->getThrowableClassIndex() : 0;
  if (catchType == 0xFFFFFFFFu && code->owner != nullptr) {
    catchType = static_cast<ClassFile*>(code->owner)->addClass("java/lang/Throwable");
  }
  static std::vector<std::pair<std::int32_t, std::int32_t>>& ranges =
      *new std::vector<std::pair<std::int32_t, std::int32_t>>();
  if (disableReachableAnalysis || !reachableRanges(&ranges, newCode, code->_exceptionTable)) {
    code->_exceptionTable.push_back(
        ExceptionTableEntry::create(std::uint32_t(startPc), std::uint32_t(handlerPc), std::uint32_t(handlerPc),
                                    catchType));
    return;
  }
  for (const auto& r : ranges) {
    std::int32_t end = std::min(r.second, handlerPc);
    std::int32_t start = std::max(startPc, r.first);
    if (end <= start) continue;
    code->_exceptionTable.push_back(ExceptionTableEntry::create(std::uint32_t(start), std::uint32_t(end),
                                                                std::uint32_t(handlerPc), catchType));
  }
}

} // namespace

InstructionList* readCodeWithPlaceholder(CodeAttribute* code) {
  AbstractInstruction* leading[] = {SimpleInstruction::create(kNop)};
  InstructionList* list = readByteCode(code->getCode(), code->getCodeLength(), leading, 1);
  if (list == nullptr) {
    leading[0]->release();
    return nullptr;
  }
  if (list->size() < 2) {
    releaseInstructionList(list);
    return nullptr;
  }
  return list;
}

void storeNewCode(CodeAttribute* code, InstructionList* newList) {
  std::uint8_t* bytes = nullptr;
  std::int32_t length = writeByteCode(&bytes, *newList);
  code->setCode(bytes, length);
}

void releaseInsertionPoints(std::vector<InsertionPoint*>* points) {
  for (InsertionPoint* p : *points) InsertionPoint::release(p);
  points->clear();
  gInsertionPointListPool.release(points);
}

std::uint32_t addCalleeRef(ClassFile* classFile, const char* calleeClass, const char* name, const char* descriptor) {
  ConstantMethodrefInfo* ref = ConstantMethodrefInfo::create();
  ref->class_index = classFile->addClass(calleeClass);
  ref->name_and_type_index = classFile->addNameAndType(name, descriptor);
  return classFile->addConstant(ref);
}

std::int32_t getLineNumberForPc(CodeAttribute* code, std::int32_t pc) {
  auto* table = static_cast<LineNumberTableAttribute*>(code->findAttribute("LineNumberTableAttribute"));
  if (table == nullptr || table->_entries.empty()) return 0;
  for (std::size_t i = 1; i < table->_entries.size(); ++i) {
    if (std::int32_t(table->_entries[i]->start_pc) > pc) return std::int32_t(table->_entries[i - 1]->line_number);
  }
  return std::int32_t(table->_entries.back()->line_number);
}

bool findReachableRanges(std::vector<std::pair<std::int32_t, std::int32_t>>* ranges, const InstructionList& list,
                         const std::vector<ExceptionTableEntry*>& exceptionTable) {
  return reachableRanges(ranges, ListCode(list), exceptionTable);
}

void addCatchAllHandler(CodeAttribute* code, const InstructionList& newList, std::int32_t startPc,
                        std::int32_t handlerLength, bool disableReachableAnalysis) {
  addCatchAllEntries(code, ListCode(newList), startPc, handlerLength, disableReachableAnalysis);
}

bool shouldInstrumentMethod(InstrumentationContext& ctx, const char* className, bool special, ClassFile*,
                            MethodInfo* method, const std::vector<MethodKey*>* exceptionalEntries, bool* nativeOnly,
                            bool* exceptional) {
  *nativeOnly = false;
  *exceptional = false;
  const char* name = reinterpret_cast<const char*>(method->getName());
  const char* signature = reinterpret_cast<const char*>(method->getDescriptor());
  if (name == nullptr || signature == nullptr) return false;
  if (ctx.records->ignoredMethodState(className, name, method->getNameLength(), signature,
                                      method->getDescriptorLength()) != 0) {
    return false;
  }
  if (containsMethodKey(exceptionalEntries, method)) {
    *exceptional = true;
    return true;
  }
  if (!special) return true;
  if (isJspServiceMethod(method)) return true;
  MethodRecord record = lookupMethodDesc(ctx, className, method, false);
  if (record == nullptr || !ctx.records->isWrappedNative(record)) return false;
  *nativeOnly = true;
  return true;
}

std::int32_t instrumentMethodForCpu(InstrumentationContext& ctx, const char* className, ClassFile* classFile,
                                    MethodInfo* method, const CpuCalleeRefs& refs, bool special, bool nativeOnly,
                                    bool exceptional, const ConstantIndexList* otherSleepRefs,
                                    const ConstantIndexList* unsafeParkRefs, bool netIoMode, bool isRedefine,
                                    MethodRecord* out) {
  *out = nullptr;
  CodeAttribute* code = wrapNativeMethod(ctx, className, classFile, method, isRedefine);
  if (code == nullptr || nativeOnly || classFile->getStatus() != STATUS_OK) return 0;
  if (mustStayUnchanged(classFile, method, code)) return 0;
  // The code is changed on its bytes where the scan takes it apart, else
  // through the decoded instruction list; both give the same code.
  // Reused from one method to the next (CLASS_LOCK).
  static CodeScan& scan = *new CodeScan;
  OldCode old;
  InstructionList* list = nullptr;
  if (!ctx.options.decodeCode && scanCode(code->getCode(), code->getCodeLength(), scan)) {
    if (scan.count() < 2) return 0;
    old.scan = &scan;
    old.bytes = code->getCode();
  } else {
    list = readCodeWithPlaceholder(code);
    if (list == nullptr) return 0;
    old.list = list;
  }
  if (copyClassName(classFile, classFile->this_class, true) < 0) {
    if (list != nullptr) releaseInstructionList(list);
    return 0;
  }
  MethodRecord record = lookupMethodDesc(ctx, gClassNameScratch, method, true, classFile->this_class);
  *out = record;
  std::int32_t handlerLength = 0;
  std::uint8_t flags = 0;
  std::vector<InsertionPoint*>* points =
      buildCpuInsertionPoints(ctx, classFile, method, code, old, refs, special, exceptional, otherSleepRefs,
                              unsafeParkRefs, netIoMode, record, &handlerLength, &flags);
  std::int32_t status = 0;
  bool changed = false;
  std::int32_t startPc = refs.enterMethod != 0 ? 12 : 1;
  if (list == nullptr) {
    // When all old code is reachable, so is all new code in front of the
    // handler (every point but the entry's moves references onto its code,
    // and code behind an instruction follows only calls and the last
    // instruction): one entry covers it.
    bool allReachable = handlerLength != 0 && !ctx.options.disableReachableAnalysis &&
                        reachableInOrder(ScannedCode(scan, code->getCode()), code->_exceptionTable);
    changed = insertCodeOnBytes(code, scan, points, method, handlerLength, -1, &status, false, false) >= 0;
    if (changed && handlerLength != 0) {
      // Otherwise the entries follow the reachable code of the new bytes
      // (which the scan takes apart like the old ones; else one entry
      // covers it all).
      bool scanned = allReachable || scanCode(code->getCode(), code->getCodeLength(), scan);
      addCatchAllEntries(code, ScannedCode(scan, code->getCode()), startPc, handlerLength,
                         ctx.options.disableReachableAnalysis || allReachable || !scanned);
    }
  } else {
    InstructionList* newList = insertCode(list, points, code, method, handlerLength, -1, &status, false, false);
    changed = status == 0 && newList != nullptr;
    if (changed) {
      storeNewCode(code, newList);
      if (handlerLength != 0) {
        addCatchAllHandler(code, *newList, startPc, handlerLength, ctx.options.disableReachableAnalysis);
      }
      releaseInstructionList(newList);
    }
    gInstructionListPool.release(list);
  }
  if (changed) {
    code->max_stack += 3;
    if (flags != 0) ctx.marks->setFlags(record, flags);
  }
  releaseInsertionPoints(points);
  return status;
}

void instrumentClassForCpu(InstrumentationContext& ctx, const char* className, bool instrumentMethods, bool special,
                           const std::vector<MethodKey*>* exceptionalEntries, const ConstantIndexList* otherSleepRefs,
                           const ConstantIndexList* unsafeParkRefs, ClassFile* classFile, bool isRedefine) {
  CpuCalleeRefs refs;
  bool ln = ctx.options.lineNumbers;
  if (instrumentMethods || exceptionalEntries != nullptr) {
    refs.enterConstructor = addCalleeRef(classFile, kInstrumentationCallee,
                                         ln ? "__vyk_enterConstructorLn" : "__vyk_enterConstructor", "(SSS)V");
    refs.enterMethod =
        addCalleeRef(classFile, kInstrumentationCallee, ln ? "__vyk_enterMethodLn" : "__vyk_enterMethod", "(SSS)V");
    refs.exitMethod = addCalleeRef(classFile, kInstrumentationCallee, "__vyk_exitMethod", "(SS)V");
    refs.filterEnterMethod = addCalleeRef(classFile, kInstrumentationCallee, "__vyk_filter_enterMethod", "(SSS)V");
    refs.filterExitMethod = addCalleeRef(classFile, kInstrumentationCallee, "__vyk_filter_exitMethod", "(SS)V");
    refs.lineNumberHint = addCalleeRef(classFile, kInstrumentationCallee, "__vyk_linenumber_hint", "(S)V");
    refs.exceptionHandler = addCalleeRef(classFile, kInstrumentationCallee, "__vyk_exceptionHandlerMethod", "(SS)V");
    if (exceptionalEntries != nullptr) {
      refs.enterExceptional =
          addCalleeRef(classFile, kInstrumentationCallee,
                       ln ? "__vyk_enterExceptionalMethodLn" : "__vyk_enterExceptionalMethod", "(SSS)V");
    }
  }
  if (otherSleepRefs != nullptr || unsafeParkRefs != nullptr) {
    refs.enterSleep = addCalleeRef(classFile, kInstrumentationCallee, "__vyk_enterSleep", "()V");
    refs.exitSleep = addCalleeRef(classFile, kInstrumentationCallee, "__vyk_exitSleep", "()V");
  }
  // Reused from one class to the next (CLASS_LOCK); open while the methods are instrumented.
  static std::vector<CalleeFacts>& calleeFacts = *new std::vector<CalleeFacts>();
  calleeFacts.assign(std::size_t(classFile->getConstantPoolCount()), CalleeFacts());
  gOpenCalleeFacts = &calleeFacts;
  ClassRecord classRecord = nullptr;
  int lambdaBase = -1;
  // New methods (prefixed natives) are appended while walking: only the
  // class's own methods are visited.
  std::size_t methodCount = classFile->methods.size();
  for (std::size_t m = 0; m < methodCount && classFile->getStatus() == STATUS_OK; ++m) {
    MethodInfo* method = classFile->methods[m];
    if (instrumentMethods || exceptionalEntries != nullptr) {
      const std::uint8_t* name = method->getName();
      std::int32_t n = method->getNameLength();
      if (n > 7 && beginsWith(name, n, "lambda$")) {
        const char* rest = reinterpret_cast<const char*>(name) + 7;
        const char* dollar = static_cast<const char*>(std::memchr(rest, '$', std::size_t(n - 7)));
        if (dollar != nullptr && dollar + 1 < reinterpret_cast<const char*>(name) + n) {
          const char* digits = dollar + 1;
          const char* end = reinterpret_cast<const char*>(name) + n;
          long value = 0;
          bool ok = digits < end;
          for (const char* c = digits; c < end && ok; ++c) {
            ok = *c >= '0' && *c <= '9' && value < 100000000;
            value = value * 10 + (*c - '0');
          }
          if (ok && (lambdaBase == -1 || value < lambdaBase)) lambdaBase = int(value);
        }
      }
    }
    bool nativeOnly = false;
    bool exceptional = false;
    if (!shouldInstrumentMethod(ctx, className, special, classFile, method, exceptionalEntries, &nativeOnly,
                                &exceptional)) {
      continue;
    }
    MethodRecord record = nullptr;
    std::int32_t status = instrumentMethodForCpu(ctx, className, classFile, method, refs, special, nativeOnly,
                                                 exceptional, otherSleepRefs, unsafeParkRefs, false, isRedefine,
                                                 &record);
    if (status != 0) {
      std::string methodName(reinterpret_cast<const char*>(method->getName()), std::size_t(method->getNameLength()));
      copyClassName(classFile, classFile->this_class, false);
      if (status == kCpuTooLarge) {
        printWarningMessage(
            "Filtered calls in %s.%s \ncannot be instrumented due to excessive method size.\nIf needed, please "
            "switch to sampling or remove appropriate filters.",
            gClassNameScratch, methodName.c_str());
        instrumentMethodForCpu(ctx, className, classFile, method, refs, true, nativeOnly, exceptional,
                               otherSleepRefs, unsafeParkRefs, false, isRedefine, &record);
      } else if (status == kInsertionBadExceptionTable) {
        printWarningMessage(
            "The method %s.%s \ncannot be instrumented because its exception table is illegal.\nIf needed, please "
            "switch to sampling or remove appropriate filters.",
            gClassNameScratch, methodName.c_str());
      } else if (status != kInsertionBadStackMap) {
        printWarningMessage(
            "There was an error when instrumenting the method %s.%s.\nIf needed, please switch to sampling or "
            "remove appropriate filters.",
            gClassNameScratch, methodName.c_str());
      }
    }
    if (record != nullptr) classRecord = ctx.records->ownerClass(record);
  }
  gOpenCalleeFacts = nullptr;
  if (lambdaBase >= 0 && classRecord != nullptr) ctx.records->setLambdaBase(classRecord, lambdaBase);
}

} // namespace mervolant
