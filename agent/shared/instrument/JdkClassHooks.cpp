#include "instrument/JdkClassHooks.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "instrument/CpuInstrumentation.h"
#include "instrument/MethodHooks.h"
#include "instrument/NativeWrapping.h"
#include "runtime/MessageUtil.h"
#include "tessaformc/bytecode/BranchInstruction_tf.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/CodeInsertion_tf.h"
#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"
#include "tessaformc/bytecode/InsertionPoint_tf.h"
#include "tessaformc/bytecode/Opcodes_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/bytecode/StackMapTable_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"
#include "tessaformc/structures/LineNumberTableAttribute_tf.h"
#include "tessaformc/structures/LocalVariableTableAttribute_tf.h"

namespace mervolant {

using namespace tessaform;

namespace {

constexpr const char* kLockManager = "com/mervolant/agent/LockManager";
constexpr const char* kAllocationCallee = "com/mervolant/agent/AllocationCallee";
constexpr const char* kClassLoaderCallee = "com/mervolant/agent/ClassLoaderCallee";
constexpr const char* kLockSupport = "java/util/concurrent/locks/LockSupport";
constexpr const char* kParkDescriptor = "(Ljava/lang/Object;)V";
constexpr std::int32_t kAload0 = 42;
constexpr std::int32_t kAload1 = 43;
constexpr std::int32_t kIload1 = 27;
constexpr std::int32_t kAconstNull = 1;
constexpr std::int32_t kLreturn = 173;
constexpr std::int32_t kAreturn = 176;
constexpr std::uint32_t kAccStatic = 0x8;
// ACC_PUBLIC | ACC_STATIC | ACC_FINAL | ACC_SYNTHETIC
constexpr std::uint32_t kForwarderAccess = 0x1019;
// The class-loader prologue: its branch lands on the method's own code here.
constexpr std::int32_t kLoaderPrologueLength = 14;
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

InstructionList* codeOf(std::initializer_list<AbstractInstruction*> instructions) {
  InstructionList* list = gCodeListPool.get();
  for (AbstractInstruction* i : instructions) list->push_back(i);
  return list;
}

AbstractInstruction* op(std::int32_t opcode) { return SimpleInstruction::create(opcode); }
AbstractInstruction* withIndex(std::int32_t opcode, std::uint32_t index) {
  return ImmediateShortInstruction::create(opcode, std::int32_t(index));
}

InstructionList* parkCall(bool blocker, std::uint32_t callee, bool rethrow) {
  InstructionList* code = codeOf({op(blocker ? kAload0 : kAconstNull), withIndex(kInvokestatic, callee)});
  if (rethrow) code->push_back(op(kAthrow));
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

CodeAttribute* findCode(MethodInfo* method) {
  return method != nullptr ? static_cast<CodeAttribute*>(method->findAttribute("CodeAttribute")) : nullptr;
}

MethodInfo* findMethod(ClassFile* classFile, const char* name, const char* descriptor) {
  for (MethodInfo* m : classFile->methods) {
    if (m->nameEquals(name) && m->descriptorEquals(descriptor)) return m;
  }
  return nullptr;
}

bool isAttribute(const AttributeInfo* attribute, const char* className) {
  return std::strcmp(attribute->getClassName(), className) == 0;
}

template <class Table, class Entry>
void clearTable(AttributeInfo* attribute) {
  auto* table = static_cast<Table*>(attribute);
  for (std::size_t i = table->_entries.size(); i-- > 0;) Entry::release(table->_entries[i]);
  table->_entries.clear();
}

// Makes `list` the whole code of the method: the exception table, stack maps
// and the tables of lines and local variables described the old code and
// are emptied. Releases the list's instructions.
void replaceWholeCode(CodeAttribute* code, InstructionList* list, std::uint32_t maxStack, std::uint32_t maxLocals) {
  storeNewCode(code, list);
  releaseInstructionList(list);
  code->max_stack = maxStack;
  code->max_locals = maxLocals;
  for (std::size_t i = code->_exceptionTable.size(); i-- > 0;) ExceptionTableEntry::release(code->_exceptionTable[i]);
  code->_exceptionTable.clear();
  code->removeStackMapTables();
  for (AttributeInfo* attribute : code->attributes) {
    if (isAttribute(attribute, "LineNumberTableAttribute")) {
      clearTable<LineNumberTableAttribute, LineNumberTableEntry>(attribute);
    } else if (isAttribute(attribute, "LocalVariableTableAttribute")) {
      clearTable<LocalVariableTableAttribute, LocalVariableTableEntry>(attribute);
    } else if (isAttribute(attribute, "LocalVariableTypeTableAttribute")) {
      clearTable<LocalVariableTypeTableAttribute, LocalVariableTableEntry>(attribute);
    }
  }
}

// Inserts the points into the method's code (read with the placeholder);
// answers whether the method got the new code. The points are released.
bool insertIntoMethod(MethodInfo* method, CodeAttribute* code, InstructionList* list,
                      std::vector<InsertionPoint*>* points, std::int32_t extraFrameOffset) {
  bool done = false;
  if (points->empty()) {
    releaseInstructionList(list);
  } else {
    std::int32_t status = 0;
    InstructionList* newList = insertCode(list, points, code, method, 0, extraFrameOffset, &status, false, false);
    if (status == 0 && newList != nullptr) {
      storeNewCode(code, newList);
      releaseInstructionList(newList);
      done = true;
    }
    gInstructionListPool.release(list);
  }
  releaseInsertionPoints(points);
  return done;
}

} // namespace

void instrumentLockSupport(InstrumentationContext& ctx, ClassFile* classFile) {
  std::uint32_t enter = addCalleeRef(classFile, kLockManager, "__vyk_parkEnter", kParkDescriptor);
  std::uint32_t exit = addCalleeRef(classFile, kLockManager, "__vyk_parkExit", kParkDescriptor);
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

void findMethodrefs(std::set<std::uint32_t>* out, ClassFile* classFile, const char* className, const char* methodName,
                    const char* descriptor) {
  if (className == nullptr || methodName == nullptr) return;
  auto is = [](const ConstantUtf8Info* utf8, const char* text) {
    return utf8->equalsText(text, std::int32_t(std::strlen(text)));
  };
  forEachMethodref(classFile, [&](std::uint32_t index, const ConstantUtf8Info* owner, const ConstantUtf8Info* name,
                                  const ConstantUtf8Info* type) {
    if (is(owner, className) && is(name, methodName) && (descriptor == nullptr || is(type, descriptor))) {
      out->insert(index);
    }
  });
}

InsertionPoint* buildParkEnterExitCode(std::int32_t instructionIndex, std::uint32_t enter, std::uint32_t exit) {
  return InsertionPoint::create(instructionIndex, codeOf({op(kAload0), withIndex(kInvokestatic, enter)}),
                                codeOf({op(kAload0), withIndex(kInvokestatic, exit)}), true);
}

void instrumentAbstractQueuedSynchronizer(ClassFile* classFile, const char* className) {
  std::set<std::uint32_t> parks;
  findMethodrefs(&parks, classFile, className, "parkAndCheckInterrupt", "()Z");
  for (const char* name : {"park", "parkUntil", "parkNanos"}) findMethodrefs(&parks, classFile, kLockSupport, name, nullptr);
  if (classFile->getStatus() != STATUS_OK) return;
  std::uint32_t enter = addCalleeRef(classFile, kLockManager, "__vyk_parkEnter", kParkDescriptor);
  std::uint32_t exit = addCalleeRef(classFile, kLockManager, "__vyk_parkExit", kParkDescriptor);
  for (MethodInfo* method : classFile->methods) {
    if (classFile->getStatus() != STATUS_OK) return;
    CodeAttribute* code = findCode(method);
    if ((method->access_flags & kAccStatic) != 0 || code == nullptr) continue;
    InstructionList* list = readCodeWithPlaceholder(code);
    if (list == nullptr) continue;
    std::vector<InsertionPoint*>* points = gInsertionPointListPool.get();
    for (std::size_t i = 1; i < list->size(); ++i) {
      const AbstractInstruction* insn = (*list)[i];
      if (insn->opcode != kInvokestatic) continue;
      auto index = std::uint32_t(static_cast<const ImmediateShortInstruction*>(insn)->immediate);
      if (parks.count(index) != 0) points->push_back(buildParkEnterExitCode(std::int32_t(i), enter, exit));
    }
    if (insertIntoMethod(method, code, list, points, -1)) code->max_stack += 1;
  }
}

void instrumentThreadClass(InstrumentationContext& ctx, ClassFile* classFile, const char* className) {
  if (MethodInfo* sleep = findMethod(classFile, "sleep", "(J)V")) wrapNativeMethod(ctx, className, classFile, sleep, false);
}

void instrumentObjectConstructor(ClassFile* classFile, bool guarded) {
  std::uint32_t flag = classFile->addCallAgentFieldref();
  CodeAttribute* code = findCode(findMethod(classFile, "<init>", "()V"));
  if (code == nullptr) {
    MessageUtil::printMessage("ERROR: no constructor found in java.lang.Object");
    return;
  }
  std::uint32_t alloc = addCalleeRef(classFile, kAllocationCallee, "__vyk_alloc", kParkDescriptor);
  InstructionList* list = gCodeListPool.get();
  if (guarded) {
    // The branch lands on the return at offset 10.
    list->push_back(withIndex(kGetstatic, flag));
    list->push_back(BranchInstruction::createIfeq(7));
  }
  list->push_back(op(kAload0));
  list->push_back(withIndex(kInvokestatic, alloc));
  list->push_back(op(kReturn));
  replaceWholeCode(code, list, 1, 1);
  if (guarded) createDefaultStackMapTable(code);
}

bool instrumentStringClass(ClassFile* classFile, bool withForwarder) {
  classFile->fields.push_back(ClassFile::createCallAgentField(classFile));
  if (!withForwarder) return false;
  MethodInfo* forwarder =
      MethodInfo::createMethod(classFile, "__vyk_array_alloc", "(Ljava/lang/Object;I)V", kForwarderAccess);
  CodeAttribute* code = CodeAttribute::create();
  code->owner = classFile;
  code->name_index = classFile->addUtf8("Code");
  std::uint32_t callee = addCalleeRef(classFile, kAllocationCallee, "__vyk_array_alloc", "(Ljava/lang/Object;I)V");
  std::uint32_t flag = classFile->addCallAgentFieldref();
  // getstatic, ifeq to the return at offset 11, aload_0, iload_1, invokestatic, return.
  InstructionList* list = codeOf({withIndex(kGetstatic, flag), BranchInstruction::createIfeq(8), op(kAload0),
                                  op(kIload1), withIndex(kInvokestatic, callee), op(kReturn)});
  storeNewCode(code, list);
  releaseInstructionList(list);
  code->max_stack = 2;
  code->max_locals = 2;
  createDefaultStackMapTable(code, 11);
  forwarder->attributes.push_back(code);
  classFile->methods.push_back(forwarder);
  return true;
}

void instrumentObjectStreamClass(ClassFile* classFile) {
  CodeAttribute* code = findCode(findMethod(classFile, "computeDefaultSUID", "(Ljava/lang/Class;)J"));
  if (code == nullptr) {
    MessageUtil::printMessage("ERROR: no method computeDefaultSUID found in java.io.ObjectStreamClass");
    return;
  }
  std::uint32_t callee =
      addCalleeRef(classFile, kInstrumentationCallee, "__vyk_computeDefaultSUID", "(Ljava/lang/Class;)J");
  replaceWholeCode(code, codeOf({op(kAload0), withIndex(kInvokestatic, callee), op(kLreturn)}), 2, 1);
}

void instrumentClassLoader(ClassFile* classFile) {
  std::uint32_t useSystem = addCalleeRef(classFile, kClassLoaderCallee, "__vyk_useSystemClassLoader",
                                         "(Ljava/lang/Object;Ljava/lang/String;)Z");
  std::uint32_t load = addCalleeRef(classFile, kClassLoaderCallee, "__vyk_loadClass",
                                    "(Ljava/lang/Object;Ljava/lang/String;)Ljava/lang/Class;");
  for (MethodInfo* method : classFile->methods) {
    if (classFile->getStatus() != STATUS_OK) return;
    CodeAttribute* code = findCode(method);
    if ((method->access_flags & kAccStatic) != 0 || code == nullptr || !method->nameEquals("loadClass") ||
        !(method->descriptorEquals("(Ljava/lang/String;)Ljava/lang/Class;") ||
          method->descriptorEquals("(Ljava/lang/String;Z)Ljava/lang/Class;"))) {
      continue;
    }
    InstructionList* list = readCodeWithPlaceholder(code);
    if (list == nullptr) continue;
    // In front of the placeholder: a loop back to the method's first
    // instruction lands behind the prologue. The branch skips the prologue's
    // second half and lands on the placeholder at offset 14.
    std::vector<InsertionPoint*>* points = gInsertionPointListPool.get();
    points->push_back(InsertionPoint::create(
        0,
        codeOf({op(kAload0), op(kAload1), withIndex(kInvokestatic, useSystem), BranchInstruction::createIfeq(9),
                op(kAload0), op(kAload1), withIndex(kInvokestatic, load), op(kAreturn)}),
        nullptr, false));
    if (insertIntoMethod(method, code, list, points, kLoaderPrologueLength)) {
      code->max_stack = std::max<std::uint32_t>(code->max_stack, 2);
    }
  }
}

void prepareAllocationHooks(JNIEnv* env, RegisterAllocationNative registerAllocation) {
  jclass callee = env->FindClass(kAllocationCallee);
  if (callee == nullptr) {
    env->ExceptionClear();
    return;
  }
  // Bound now: binding it at its first call runs Java code of the class
  // loaders, whose allocations would call it again while it is unbound.
  JNINativeMethod record{const_cast<char*>("registerAllocation0"),
                         const_cast<char*>("(Ljava/lang/Object;Ljava/lang/Class;)V"),
                         reinterpret_cast<void*>(registerAllocation)};
  bool bound = env->RegisterNatives(callee, &record, 1) == JNI_OK;
  env->ExceptionClear();
  env->DeleteLocalRef(callee);
  jclass string = bound ? env->FindClass("java/lang/String") : nullptr;
  if (string == nullptr) {
    env->ExceptionClear();
    return;
  }
  jfieldID flag = env->GetStaticFieldID(string, "mervolantCallAgent", "Z");
  if (flag == nullptr) {
    env->ExceptionClear();  // String was not rewritten
  } else {
    env->SetStaticBooleanField(string, flag, JNI_TRUE);
  }
  env->DeleteLocalRef(string);
}

} // namespace mervolant
