#include "instrument/InterceptionCode.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "instrument/CpuInstrumentation.h"
#include "instrument/InterceptionRegistry.h"
#include "runtime/MethodKey.h"
#include "instrument/NativeWrapping.h"
#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/CodeInsertion_tf.h"
#include "tessaformc/bytecode/ImmediateByteInstruction_tf.h"
#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"
#include "tessaformc/bytecode/Opcodes_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"

namespace mervolant {

using namespace tessaform;

namespace {

constexpr const char* kObject = "Ljava/lang/Object;";
constexpr const char* kWrapper = "com/mervolant/agent/util/PrimitiveWrapper";
constexpr const char* kEnterDescriptor =
    "(ILjava/lang/Class;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/Object;[Ljava/lang/Object;)V";
constexpr const char* kExitDescriptor =
    "(Ljava/lang/Object;ILjava/lang/Class;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";
constexpr const char* kExceptionDescriptor =
    "(Ljava/lang/Throwable;ILjava/lang/Class;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";
constexpr const char* kWrapTypes = "BCDFIJSZ";
constexpr std::int32_t kAconstNull = 1;
constexpr std::int32_t kAload0 = 42;
constexpr std::int32_t kLdcW = 19;
constexpr std::int32_t kDup2 = 92;
constexpr std::int32_t kAastore = 83;
constexpr std::int32_t kMaxParameters = 255;

bool isSplitOrComplexity(const Interception& r) { return r.id >= 10000; }
bool isDirect(const Interception& r) { return !isSplitOrComplexity(r) && r.calleeClass != nullptr; }
bool has(const Interception& r, std::uint32_t flag) { return (r.flags & flag) != 0; }
bool wide(char type) { return type == 'J' || type == 'D'; }

// The parameters of a method descriptor: their types ('L' for class and
// array types), local slots, and the return type.
struct Parameters {
  std::int32_t count = 0;
  char type[kMaxParameters + 1] = {};
  std::int32_t slot[kMaxParameters + 1] = {};
  char returnType = 0;
};

bool readParameters(const std::uint8_t* descriptor, std::int32_t length, bool isStatic, Parameters* out) {
  if (descriptor == nullptr || length < 3 || descriptor[0] != '(') return false;
  // The return type cannot hold a ')': the last one closes the parameters.
  const std::uint8_t* close = descriptor + length - 1;
  while (close > descriptor && *close != ')') --close;
  if (close == descriptor) return false;
  const std::uint8_t* cursor = descriptor + 1;
  std::int32_t slot = isStatic ? 0 : 1;
  std::int32_t n = 0;
  for (char t = nextDescriptorType(&cursor, close, nullptr, 0); t != 0; t = nextDescriptorType(&cursor, close, nullptr, 0)) {
    if (t == 'V' || n == kMaxParameters) return false;
    out->type[n] = t;
    out->slot[n] = slot;
    slot += wide(t) ? 2 : 1;
    ++n;
  }
  out->count = n;
  const std::uint8_t* rest = close + 1;
  out->returnType = nextDescriptorType(&rest, descriptor + length, nullptr, 0);
  return out->returnType != 0 && slot <= 256;
}

// Calls fn(i) for the parameters that the ascending positions select, in
// order; null positions select none here (the callers pass all of them as one
// array instead).
template <class Fn>
void forSelected(const std::int32_t* positions, std::int32_t count, const Parameters& params, Fn fn) {
  if (positions == nullptr) return;
  std::int32_t next = 0;
  for (std::int32_t i = 0; i < params.count && next < count; ++i) {
    if (positions[next] == i) {
      fn(i);
      ++next;
    }
  }
}

void appendType(std::string* out, char type) {
  if (type == 'L') {
    *out += kObject;
  } else {
    *out += type;
  }
}

void appendSelectedTypes(std::string* out, const std::int32_t* positions, std::int32_t count,
                         const Parameters& params) {
  if (positions == nullptr) {
    *out += kObject;
    return;
  }
  forSelected(positions, count, params, [&](std::int32_t i) { appendType(out, params.type[i]); });
}

DirectDescriptors directDescriptors(const Interception& r, const Parameters& params) {
  DirectDescriptors d;
  d.enter = "(Ljava/lang/Class;Ljava/lang/Object;";
  appendSelectedTypes(&d.enter, r.enterArgs, r.enterArgCount, params);
  d.enter += ")V";
  d.exit = "(";
  if (!has(r, INTERCEPT_NO_RETURN_VALUE) && params.returnType != 'V') appendType(&d.exit, params.returnType);
  d.exit += "Ljava/lang/Class;";
  if (has(r, INTERCEPT_PASS_THIS)) d.exit += kObject;
  appendSelectedTypes(&d.exit, r.exitArgs, r.exitArgCount, params);
  d.exit += ")V";
  d.exception = "(Ljava/lang/Throwable;Ljava/lang/Class;";
  if (has(r, INTERCEPT_PASS_THIS)) d.exception += kObject;
  appendSelectedTypes(&d.exception, r.exitArgs, r.exitArgCount, params);
  d.exception += ")V";
  return d;
}

std::uint32_t stringConstant(ClassFile* classFile, std::uint32_t utf8Index) {
  ConstantStringInfo* s = ConstantStringInfo::create();
  s->string_index = utf8Index;
  return classFile->addConstant(s);
}

// The Methodrefs of the record's callee, made on first use in the pass.
const InterceptionCalleeRefs& calleeRefs(InterceptionCalleeMap& callees, ClassFile* classFile,
                                         const char* genericCallee, const Interception& r,
                                         const Parameters& params) {
  std::string key;
  DirectDescriptors direct;
  if (isSplitOrComplexity(r)) {
    key = std::string(r.id < 20000 ? kSplitCallee : kComplexityCallee) + '\n' + splitEnterDescriptor(params.count);
  } else if (isDirect(r)) {
    direct = directDescriptors(r, params);
    key = std::string(r.calleeClass) + '\n' + r.calleeMethod + '\n' + direct.enter + '\n' + direct.exit + '\n' +
          direct.exception + '\n' + char('0' + int((r.flags >> 10) & 0x1F));
  }
  auto found = callees.find(key);
  if (found != callees.end()) return found->second;
  InterceptionCalleeRefs refs;
  if (isSplitOrComplexity(r)) {
    const char* callee = r.id < 20000 ? kSplitCallee : kComplexityCallee;
    refs.enterRef = addCalleeRef(classFile, callee, "__vyk_i_enter", splitEnterDescriptor(params.count).c_str());
    refs.exitRef = addCalleeRef(classFile, callee, "__vyk_i_exit", "()V");
    refs.exceptionRef = refs.exitRef;
  } else if (!isDirect(r)) {
    refs.enterRef = addCalleeRef(classFile, genericCallee, "__vyk_i_enter", kEnterDescriptor);
    refs.exitRef = addCalleeRef(classFile, genericCallee, "__vyk_i_exit", kExitDescriptor);
    refs.exceptionRef = addCalleeRef(classFile, genericCallee, "__vyk_i_exception", kExceptionDescriptor);
  } else {
    std::string method(r.calleeMethod);
    if (!has(r, INTERCEPT_NO_ENTER)) {
      refs.enterRef = addCalleeRef(classFile, r.calleeClass, ("__vyk_i_enter_" + method).c_str(), direct.enter.c_str());
    }
    if (!has(r, INTERCEPT_NO_EXIT)) {
      refs.exitRef = addCalleeRef(classFile, r.calleeClass, ("__vyk_i_exit_" + method).c_str(), direct.exit.c_str());
    }
    if (!has(r, INTERCEPT_NO_HANDLER)) {
      refs.exceptionRef = has(r, INTERCEPT_HANDLER_CALLS_EXIT)
                              ? (refs.exitRef != 0 ? refs.exitRef
                                                   : addCalleeRef(classFile, r.calleeClass,
                                                                  ("__vyk_i_exit_" + method).c_str(),
                                                                  direct.exit.c_str()))
                              : addCalleeRef(classFile, r.calleeClass, ("__vyk_i_exception_" + method).c_str(),
                                             direct.exception.c_str());
    }
  }
  return callees.emplace(key, refs).first->second;
}

// A code list being built, with the operand-stack depth it reaches.
struct Emitter {
  InstructionList* list;
  std::int32_t depth;
  std::int32_t peak;

  explicit Emitter(std::int32_t startDepth) : list(gCodeListPool.get()), depth(startDepth), peak(startDepth) {}

  void add(AbstractInstruction* insn, std::int32_t delta) {
    list->push_back(insn);
    depth += delta;
    peak = std::max(peak, depth);
  }
  void simple(std::int32_t opcode, std::int32_t delta) { add(SimpleInstruction::create(opcode), delta); }
  void shortOperand(std::int32_t opcode, std::int32_t value, std::int32_t delta) {
    add(ImmediateShortInstruction::create(opcode, value & 0xFFFF), delta);
  }
  void sipush(std::int32_t value) { shortOperand(kSipush, value, 1); }
  // bipush where the value fits its signed byte, sipush above.
  void pushCount(std::int32_t value) {
    if (value <= 127) {
      add(ImmediateByteInstruction::create(kBipush, value), 1);
    } else {
      sipush(value);
    }
  }
  void ldc(std::uint32_t index) { shortOperand(kLdcW, std::int32_t(index), 1); }
  // invokestatic of a callee whose arguments were pushed from depth `base`.
  void call(std::uint32_t ref, std::int32_t base, std::int32_t resultSlots) {
    shortOperand(kInvokestatic, std::int32_t(ref), base + resultSlots - depth);
  }
  void load(const Parameters& params, std::int32_t i) {
    std::int32_t slots = 0;
    std::int32_t op = getLoadOpcode(params.type[i], &slots);
    add(ImmediateByteInstruction::create(op, params.slot[i]), slots);
  }
  std::int32_t size() const {
    std::int32_t n = 0;
    for (const AbstractInstruction* i : *list) n += i->getSize();
    return n;
  }
};

// What the code builders of one method share.
struct Builder {
  ClassFile* classFile;
  const Interception& r;
  const InterceptionCalleeRefs& refs;
  InterceptionConstants& constants;
  const Parameters& params;
  bool isStatic;
  bool isConstructor;
  char retType;  // 0: none

  std::uint32_t wrapRef(char type) {
    if (type == 'L') return 0;
    const char* at = type != 0 ? std::strchr(kWrapTypes, type) : nullptr;
    MV_ASSERT(at != nullptr);
    std::size_t k = std::size_t(at - kWrapTypes);
    if (constants.wrapMethodrefs[k] == 0) {
      static const char* const kDescriptors[] = {"(B)Ljava/lang/Byte;",  "(C)Ljava/lang/Character;",
                                                 "(D)Ljava/lang/Double;", "(F)Ljava/lang/Float;",
                                                 "(I)Ljava/lang/Integer;", "(J)Ljava/lang/Long;",
                                                 "(S)Ljava/lang/Short;",  "(Z)Ljava/lang/Boolean;"};
      constants.wrapMethodrefs[k] = addCalleeRef(classFile, kWrapper, "__vyk_wrap", kDescriptors[k]);
    }
    return constants.wrapMethodrefs[k];
  }
  void box(Emitter& e, char type) {
    std::uint32_t ref = wrapRef(type);
    if (ref != 0) e.call(ref, e.depth - (wide(type) ? 2 : 1), 1);
  }
  void thisOrNull(Emitter& e, bool forEnter) {
    if (isStatic || (forEnter && isConstructor)) {
      e.simple(kAconstNull, 1);
    } else {
      e.simple(kAload0, 1);
    }
  }
  void argumentArray(Emitter& e) {
    if (params.count == 0) {
      e.simple(kAconstNull, 1);
      return;
    }
    e.pushCount(params.count);
    e.shortOperand(kAnewarray, std::int32_t(constants.objectClass), 0);
    for (std::int32_t i = 0; i < params.count; ++i) {
      e.simple(kDup, 1);
      e.pushCount(i);
      e.load(params, i);
      box(e, params.type[i]);
      e.simple(kAastore, -3);
    }
  }
  void selected(Emitter& e, const std::int32_t* positions, std::int32_t count) {
    if (positions == nullptr) {
      argumentArray(e);
      return;
    }
    forSelected(positions, count, params, [&](std::int32_t i) { e.load(params, i); });
  }
  // What every generic call passes after its first argument: the id, the
  // class, its name, the method's name and descriptor.
  void idClassAndNames(Emitter& e) {
    e.sipush(r.id);
    e.ldc(constants.thisClass);
    e.ldc(constants.classNameString);
    e.ldc(constants.methodNameString);
    e.ldc(constants.signatureString);
  }
  std::int32_t splitId() const { return r.id < 20000 ? r.id - 10000 : r.id - 20000; }

  Emitter enter() {
    Emitter e(0);
    if (isSplitOrComplexity(r)) {
      e.sipush(splitId());
      e.ldc(constants.thisClass);
      thisOrNull(e, true);
      if (params.count <= 5) {
        for (std::int32_t i = 0; i < params.count; ++i) {
          e.load(params, i);
          box(e, params.type[i]);
        }
      } else {
        argumentArray(e);
      }
    } else if (isDirect(r)) {
      e.ldc(constants.thisClass);
      thisOrNull(e, true);
      selected(e, r.enterArgs, r.enterArgCount);
    } else {
      idClassAndNames(e);
      thisOrNull(e, true);
      if (r.enterArgs != nullptr && r.enterArgCount == 0) {
        e.simple(kAconstNull, 1);
      } else {
        argumentArray(e);
      }
    }
    e.call(refs.enterRef, 0, 0);
    return e;
  }

  void optionalThis(Emitter& e) {
    if (has(r, INTERCEPT_PASS_THIS)) thisOrNull(e, false);
  }

  // Before a return: the return value (when passed) stays below what it pushes.
  Emitter exit() {
    Emitter e(0);
    bool value = retType != 0 && retType != 'V';
    if (isSplitOrComplexity(r)) {
      e.call(refs.exitRef, 0, 0);
    } else if (isDirect(r)) {
      if (value) e.simple(wide(retType) ? kDup2 : kDup, wide(retType) ? 2 : 1);
      std::int32_t base = e.depth - (value ? (wide(retType) ? 2 : 1) : 0);
      e.ldc(constants.thisClass);
      optionalThis(e);
      selected(e, r.exitArgs, r.exitArgCount);
      e.call(refs.exitRef, base, 0);
    } else {
      if (value) {
        e.simple(wide(retType) ? kDup2 : kDup, wide(retType) ? 2 : 1);
        box(e, retType);
      } else {
        e.simple(kAconstNull, 1);
      }
      idClassAndNames(e);
      e.call(refs.exitRef, 0, 0);
    }
    return e;
  }

  // The catch-all handler: the exception on the stack, reported and rethrown.
  Emitter handler() {
    Emitter e(1);
    if (isSplitOrComplexity(r)) {
      e.call(refs.exitRef, 1, 0);
    } else if (isDirect(r) && has(r, INTERCEPT_HANDLER_CALLS_EXIT)) {
      if (retType != 0 && retType != 'V') {
        switch (retType) {
          case 'J': e.simple(9, 2); break;    // lconst_0
          case 'D': e.simple(14, 2); break;   // dconst_0
          case 'F': e.simple(11, 1); break;   // fconst_0
          case 'L': e.simple(kAconstNull, 1); break;
          default: e.simple(kIconst0, 1); break;
        }
      }
      e.ldc(constants.thisClass);
      optionalThis(e);
      selected(e, r.exitArgs, r.exitArgCount);
      e.call(refs.exitRef, 1, 0);
    } else if (isDirect(r)) {
      e.simple(kDup, 1);
      e.ldc(constants.thisClass);
      optionalThis(e);
      selected(e, r.exitArgs, r.exitArgCount);
      e.call(refs.exceptionRef, 1, 0);
    } else {
      e.simple(kDup, 1);
      idClassAndNames(e);
      e.call(refs.exceptionRef, 1, 0);
    }
    e.simple(kAthrow, -1);
    return e;
  }
};

bool returnsReference(const Parameters& params) { return params.returnType == 'L'; }

// The insertion points of one cycle and the operand stack it needs on top of
// the method's own (through `stackNeed`), the handler's length (0: none) and
// the length of the enter code.
std::vector<InsertionPoint*>* buildInterceptionCode(Builder& b, const InstructionList& list, std::uint16_t maxStack,
                                                    std::int32_t* stackNeed, std::int32_t* handlerLength,
                                                    std::int32_t* enterLength) {
  std::vector<InsertionPoint*>* points = gInsertionPointListPool.get();
  *stackNeed = maxStack;
  *handlerLength = 0;
  *enterLength = 0;
  const Interception& r = b.r;
  if ((b.isStatic && has(r, INTERCEPT_SKIP_STATIC)) ||
      (has(r, INTERCEPT_REFERENCE_RETURN_ONLY) && !returnsReference(b.params))) {
    return points;
  }
  if (!has(r, INTERCEPT_NO_ENTER)) {
    Emitter e = b.enter();
    *stackNeed = std::max(*stackNeed, e.peak);
    *enterLength = e.size();
    points->push_back(InsertionPoint::create(0, e.list, nullptr, false));
  }
  if (!has(r, INTERCEPT_NO_EXIT)) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::int32_t op = list[i]->opcode;
      if (op < kIreturn || op > kReturn) continue;
      Emitter e = b.exit();
      *stackNeed = std::max(*stackNeed, maxStack + e.peak);
      points->push_back(InsertionPoint::create(std::int32_t(i), e.list, nullptr, true));
    }
  }
  if (!b.isConstructor && !has(r, INTERCEPT_NO_HANDLER)) {
    Emitter e = b.handler();
    *stackNeed = std::max(*stackNeed, e.peak);
    *handlerLength = e.size();
    auto last = std::int32_t(list.size()) - 1;
    InsertionPoint* p = InsertionPoint::create(last, nullptr, e.list, true);
    if (!points->empty() && points->back()->instructionIndex == last) {
      InsertionPoint* old = points->back();
      points->pop_back();
      if (old->codeBefore != nullptr && !old->codeBefore->empty()) {
        InsertionPoint::setCodeBefore(p, concatCodeLists(old->codeBefore, nullptr));
      }
      InsertionPoint::release(old);
    }
    points->push_back(p);
  }
  return points;
}

// Gives back points whose code never reached an insertion, with their
// instructions.
void releaseUnusedPoints(std::vector<InsertionPoint*>* points) {
  for (InsertionPoint* p : *points) {
    for (InstructionList* l : {p->codeBefore, p->codeAfter}) {
      if (l == nullptr) continue;
      for (AbstractInstruction* i : *l) i->release();
      l->clear();
    }
  }
  releaseInsertionPoints(points);
}

std::string memberText(const std::uint8_t* bytes, std::int32_t length) {
  return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes), std::size_t(length)) : std::string();
}

struct Pass {
  InstrumentationContext& ctx;
  ClassHierarchyNode* node;
  const char* className;
  ClassFile* classFile;
  bool isRedefine;
  int pass;
  InterceptionCalleeMap probeCallees;
  InterceptionCalleeMap javaCallees;
  InterceptionConstants constants;
  std::vector<const Interception*> javaList;
  bool reportMissingBody = false;

  void methodInterceptions(MethodInfo* method, const InterceptionList* list) {
    if (list == nullptr) return;
    for (const Interception* r : *list) {
      if ((pass & (has(*r, INTERCEPT_OUTER) ? 2 : 1)) == 0) continue;
      bool probeGoverned = false;
      const char* pending = nullptr;
      if (!r->matches(node, className, &probeGoverned, &pending) || pending != nullptr) continue;
      if (has(*r, INTERCEPT_JAVA)) {
        javaList.push_back(r);
        continue;
      }
      if (r->targetClass != nullptr && r->id > 0) reportMissingBody = true;
      CodeAttribute* code = wrapNativeMethod(ctx, className, classFile, method, isRedefine);
      if (code != nullptr) {
        instrumentMethodForInterception(ctx, code, classFile, method, probeCallees, constants, kProbeCallee, *r);
      } else if (reportMissingBody) {
        std::string name = memberText(method->getName(), method->getNameLength());
        const char* stars = "*******************************************************************";
        MessageUtil::printMessage("%s", stars);
        MessageUtil::printMessage("WARNING: %s.%s", className, name.c_str());
        MessageUtil::printMessage("could not be instrumented because it contains no method body.");
        MessageUtil::printMessage("Triggers and probes are not available for this method.");
        MessageUtil::printMessage("%s", stars);
      }
    }
  }

  void method(MethodInfo* method, const InterceptionMatches* matches) {
    javaList.clear();
    if (pass != 0) {
      methodInterceptions(method, findInterceptionList(method, true));
      methodInterceptions(method, findInterceptionList(method, false));
    }
    if (matches != nullptr) {
      for (const auto& m : *matches) {
        const Interception* r = m.second;
        if ((r->flags & INTERCEPT_ANY_SUBTYPES) == 0) {
          if (isPublicConcreteMethod(method)) javaList.push_back(r);
        } else if (r->methodKeys != nullptr) {
          MethodKey key;
          key.name = reinterpret_cast<const char*>(method->getName());
          key.nameLength = method->getNameLength();
          key.signature = reinterpret_cast<const char*>(method->getDescriptor());
          key.signatureLength = method->getDescriptorLength();
          if (key.name != nullptr && key.signature != nullptr && r->methodKeys->containsKey(&key)) {
            javaList.push_back(r);
          }
        }
      }
    }
    for (const Interception* r : javaList) {
      CodeAttribute* code = wrapNativeMethod(ctx, className, classFile, method, isRedefine);
      if (code != nullptr) {
        instrumentMethodForInterception(ctx, code, classFile, method, javaCallees, constants, kInterceptionCallee,
                                        *r);
      }
    }
  }
};

} // namespace

bool isPublicConcreteMethod(MethodInfo* m) {
  return (m->access_flags & 0x400) == 0 && (m->access_flags & 0x1) != 0 && m->getNameLength() > 0 &&
         m->getName()[0] != '<';
}

std::string splitEnterDescriptor(std::int32_t parameterCount) {
  if (parameterCount > 5) return "(ILjava/lang/Class;Ljava/lang/Object;[Ljava/lang/Object;)V";
  std::string d = "(ILjava/lang/Class;Ljava/lang/Object;";
  for (std::int32_t i = 0; i < parameterCount; ++i) d += kObject;
  return d + ")V";
}

DirectDescriptors buildDirectDescriptors(const Interception& record, const char* methodDescriptor) {
  Parameters params;
  if (!readParameters(reinterpret_cast<const std::uint8_t*>(methodDescriptor), std::int32_t(std::strlen(methodDescriptor)),
                      true, &params)) {
    return DirectDescriptors{};
  }
  return directDescriptors(record, params);
}

std::int32_t instrumentMethodForInterception(InstrumentationContext& ctx, CodeAttribute* code, ClassFile* classFile,
                                             MethodInfo* method, InterceptionCalleeMap& callees,
                                             InterceptionConstants& constants, const char* genericCallee,
                                             const Interception& record) {
  if (code == nullptr || classFile->getStatus() != STATUS_OK) return 0;
  bool isStatic = (method->access_flags & 0x8) != 0;
  Parameters params;
  if (!readParameters(method->getDescriptor(), method->getDescriptorLength(), isStatic, &params)) return 0;
  const InterceptionCalleeRefs& refs = calleeRefs(callees, classFile, genericCallee, record, params);
  InstructionList* list = readCodeWithPlaceholder(code);
  if (list == nullptr) return 0;
  bool isConstructor = method->nameEquals("<init>");
  // Constants of the method and the class.
  constants.methodNameString = stringConstant(classFile, method->name_index);
  constants.signatureString = stringConstant(classFile, method->descriptor_index);
  if (classFile->major_version < 49) {
    // ldc_w of a Class constant needs version 49.
    classFile->major_version = 49;
    classFile->minor_version = 0;
  }
  constants.thisClass = classFile->this_class;
  if (constants.classNameString == 0) {
    auto* self = dynamic_cast<ConstantClassInfo*>(classFile->getConstant(classFile->this_class));
    if (self != nullptr) constants.classNameString = stringConstant(classFile, self->name_index);
  }
  if (constants.objectClass == 0) constants.objectClass = classFile->addClass("java/lang/Object");
  char retType = has(record, INTERCEPT_NO_RETURN_VALUE) ? 0 : params.returnType;
  Builder builder{classFile, record, refs, constants, params, isStatic, isConstructor, retType};
  std::int32_t stackNeed = 0;
  std::int32_t handlerLength = 0;
  std::int32_t enterLength = 0;
  std::vector<InsertionPoint*>* points =
      buildInterceptionCode(builder, *list, std::uint16_t(code->max_stack), &stackNeed, &handlerLength, &enterLength);
  if (points->empty()) {
    releaseInstructionList(list);
    releaseUnusedPoints(points);
    return 0;
  }
  std::int32_t status = 0;
  InstructionList* newList = insertCode(list, points, code, method, handlerLength, -1, &status,
                                        has(record, INTERCEPT_PASS_THIS),
                                        record.exitArgs == nullptr || record.exitArgCount != 0);
  if (status == 0 && newList != nullptr) {
    storeNewCode(code, newList);
    code->max_stack = std::uint32_t(std::min(stackNeed, 0xFFFF));
    if (handlerLength != 0) {
      addCatchAllHandler(code, *newList, enterLength, handlerLength, ctx.options.disableReachableAnalysis);
    }
    releaseInstructionList(newList);
  }
  gInstructionListPool.release(list);
  releaseInsertionPoints(points);
  return status;
}

void instrumentInterceptions(InstrumentationContext& ctx, ClassHierarchyNode* node, const char* className,
                             ClassFile* classFile, bool isRedefine, int pass, const InterceptionMatches* matches) {
  Pass p{ctx, node, className, classFile, isRedefine, pass, {}, {}, {}, {}, false};
  // Wrapped natives are appended while walking: only the class's own methods.
  std::size_t count = classFile->methods.size();
  for (std::size_t m = 0; m < count && classFile->getStatus() == STATUS_OK; ++m) {
    p.method(classFile->methods[m], matches);
  }
}

} // namespace mervolant
