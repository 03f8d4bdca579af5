/*
 * Turns a native method into a bytecode method that passes its arguments to a newly added native
 * twin with a prefixed name, so that there is code to instrument. wrapNativeMethod decides whether
 * to wrap, adds the twin and its Methodref, and installs the body that buildNativeWrapperCode
 * derives from the descriptor. The JVM can link such a twin to the original native function when
 * the prefix is registered through JVMTI. The method is marked as wrapped only after its code is
 * in place, and later redefinitions depend on that mark.
 */
#include "instrument/NativeWrapping.h"

#include <cstdlib>
#include <cstring>

#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/CodeInsertion_tf.h"
#include "tessaformc/bytecode/ImmediateByteInstruction_tf.h"
#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"
#include "tessaformc/bytecode/Opcodes_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"
#include "tessaformc/structures/SimpleAttributes_tf.h"
#include "instrument/ClassNameTests.h"

namespace mervolant {

namespace {

constexpr std::uint32_t kAccPrivate = 0x2;
constexpr std::uint32_t kAccStatic = 0x8;
constexpr std::uint32_t kAccNative = 0x100;

// A zero-terminated copy of a member's name or descriptor bytes, with room
// for `prefix` in front.
char* copyWithPrefix(const char* prefix, const std::uint8_t* bytes, std::int32_t length) {
  std::size_t p = std::strlen(prefix);
  char* s = static_cast<char*>(std::malloc(p + std::size_t(length) + 1));
  // The caller owns the copy and hands it to std::free; null means that the allocation failed.
  if (s == nullptr) return nullptr;
  std::memcpy(s, prefix, p);
  std::memcpy(s + p, bytes, std::size_t(length));
  s[p + std::size_t(length)] = '\0';
  return s;
}

bool hasAnnotation(tessaform::MethodInfo* method, const char* type) {
  std::int32_t n = std::int32_t(std::strlen(type));
  for (tessaform::ConstantUtf8Info* name : method->_annotationNames) {
    if (name != nullptr && name->equalsText(type, n)) return true;
  }
  return false;
}

} // namespace

// `slots` is a running total: long and double add 2, the other types 1, and an unknown type leaves
// it unchanged. The small integer types and boolean load as int.
std::int32_t getLoadOpcode(char type, std::int32_t* slots) {
  switch (type) {
    case 'B': case 'C': case 'I': case 'S': case 'Z': *slots += 1; return 21;
    case 'F': *slots += 1; return 23;
    case 'J': *slots += 2; return 22;
    case 'D': *slots += 2; return 24;
    case 'L': *slots += 1; return 25;
    default: return -1;
  }
}

// Unlike getLoadOpcode, this overwrites the slot count instead of adding to it, and accepts null
// for it.
std::int32_t getReturnOpcode(char type, std::int32_t* stackSlots) {
  std::int32_t slots = 0;
  std::int32_t op = -1;
  switch (type) {
    case 'B': case 'C': case 'I': case 'S': case 'Z': slots = 1; op = 172; break;
    case 'F': slots = 1; op = 174; break;
    case 'J': slots = 2; op = 173; break;
    case 'D': slots = 2; op = 175; break;
    case 'L': slots = 1; op = 176; break;
    case 'V': slots = 0; op = 177; break;
    default: break;
  }
  if (stackSlots != nullptr) *stackSlots = slots;
  return op;
}

// Returns the size that serves as both max_stack and max_locals, or -1 for an unreadable
// descriptor. An instance method (IJ)V loads slots 0, 1 and 2, the long filling 2 and 3, which
// gives 4. A static ()J has no arguments but needs 2 for its result, hence the larger of the two
// at the end.
std::int32_t buildNativeWrapperCode(tessaform::ClassFile* classFile, tessaform::MethodInfo* method,
                                    std::uint32_t methodref, tessaform::InstructionList* list) {
  using namespace tessaform;
  std::int32_t n = countParameters(classFile, method);
  const std::uint8_t* cursor = method->getDescriptor();
  if (cursor == nullptr) return -1;
  const std::uint8_t* end = cursor + method->getDescriptorLength();
  bool isStatic = (method->access_flags & kAccStatic) != 0;
  std::int32_t slot = 0;
  if (!isStatic) {
    list->push_back(ImmediateByteInstruction::create(kAload, 0));
    slot = 1;
  }
  for (std::int32_t i = 0; i < n; ++i) {
    std::int32_t before = slot;
    std::int32_t op = getLoadOpcode(nextDescriptorType(&cursor, end, nullptr, 0), &slot);
    // Load instructions here carry a one-byte index, and the JVM allows at most 255 argument
    // slots, `this` included.
    if (op < 0 || slot > 255) return -1;
    list->push_back(ImmediateByteInstruction::create(op, before));
  }
  // Always the class's own prefixed native: invokespecial never dispatches
  // to a subclass's native of the same name.
  list->push_back(ImmediateShortInstruction::create(isStatic ? kInvokestatic : kInvokespecial,
                                                    std::int32_t(methodref)));
  std::int32_t returnSlots = 0;
  // The loop has consumed exactly the n parameters, so the next type read is the return type.
  std::int32_t ret = getReturnOpcode(nextDescriptorType(&cursor, end, nullptr, 0), &returnSlots);
  if (ret < 0) return -1;
  list->push_back(SimpleInstruction::create(ret));
  return returnSlots > slot ? returnSlots : slot;
}

bool isUnwrappableNative(const char* className, tessaform::MethodInfo* method) {
  std::int32_t nameLength = method->getNameLength();
  const std::uint8_t* name = method->getName();
  if (name == nullptr) return true;
  // A name that already carries the prefix belongs to a twin; wrapping it would create a twin of
  // the twin.
  if (nameLength > kNativeMethodPrefixLength && std::memcmp(name, kNativeMethodPrefix, kNativeMethodPrefixLength) == 0) {
    return true;
  }
  // Signature-polymorphic natives, natives that look at their caller's frame
  // and natives that the JVM replaces by intrinsics must stay as they are.
  static const char* const kKeepNative[] = {"Ljdk/internal/reflect/CallerSensitive;", "Lsun/reflect/CallerSensitive;",
                                            "Ljdk/internal/vm/annotation/IntrinsicCandidate;",
                                            "Ljdk/internal/HotSpotIntrinsicCandidate;"};
  if (isLambdaOrInvokeClass(className)) return true;
  for (const char* annotation : kKeepNative) {
    if (hasAnnotation(method, annotation)) return true;
  }
  return false;
}

tessaform::CodeAttribute* wrapNativeMethod(InstrumentationContext& ctx, const char* className,
                                           tessaform::ClassFile* classFile, tessaform::MethodInfo* method,
                                           bool onlyIfMarked) {
  using namespace tessaform;
  // Methods that already have code pass straight through, so a caller can use the result for any
  // method and treat null as nothing to instrument.
  if (auto* code = static_cast<CodeAttribute*>(method->findAttribute("CodeAttribute"))) return code;
  // A native wrapped at the first load is wrapped again in every
  // redefinition, also after a configuration switched wrapping off: the JVM
  // refuses a redefinition that drops its prefixed twin.
  if ((!ctx.options.nativeWrapping && !onlyIfMarked) || (method->access_flags & kAccNative) == 0) return nullptr;
  if (isUnwrappableNative(className, method)) return nullptr;
  const std::uint8_t* name = method->getName();
  const std::uint8_t* descriptor = method->getDescriptor();
  if (descriptor == nullptr) return nullptr;
  MethodRecord record =
      ctx.records->lookupMethod(className, reinterpret_cast<const char*>(name), method->getNameLength(),
                                reinterpret_cast<const char*>(descriptor), method->getDescriptorLength(), true);
  if (record == nullptr) return nullptr;
  // With `onlyIfMarked`, a native that was not wrapped before stays native, because its twin would
  // be a new method.
  if (onlyIfMarked && !ctx.records->isWrappedNative(record)) return nullptr;

  char* descriptorCopy = copyWithPrefix("", descriptor, method->getDescriptorLength());
  char* newName = copyWithPrefix(kNativeMethodPrefix, name, method->getNameLength());
  ConstantUtf8Info* thisName = classFile->getClassNameUtf8(classFile->this_class);
  char* ownName = thisName != nullptr ? copyWithPrefix("", thisName->_bytes, thisName->length) : nullptr;
  // Declared ahead of the first goto, because C++ forbids jumping into the scope of an initialised
  // variable; the block below keeps its own variables out of that scope for the same reason.
  CodeAttribute* code = nullptr;
  InstructionList* list = nullptr;
  if (descriptorCopy == nullptr || newName == nullptr || ownName == nullptr) goto done;
  {
    std::uint32_t methodref = 0;
    // Must run while the method still has its native flag, since the twin takes over the access
    // flags, static or not included.
    MethodInfo* prefixed = MethodInfo::createMethod(classFile, newName, descriptorCopy, method->access_flags);
    if (auto* exceptions = static_cast<ExceptionsAttribute*>(method->findAttribute("ExceptionsAttribute"))) {
      ExceptionsAttribute* copy = ExceptionsAttribute::create();
      copy->owner = classFile;
      copy->name_index = classFile->addUtf8("Exceptions");
      // The indices stay valid because both methods share one constant pool.
      copy->_exceptionIndexTable = exceptions->_exceptionIndexTable;
      prefixed->attributes.push_back(copy);
    }
    classFile->methods.push_back(prefixed);

    ConstantMethodrefInfo* ref = ConstantMethodrefInfo::create();
    ref->class_index = classFile->addClass(ownName);
    ref->name_and_type_index = classFile->addNameAndType(newName, descriptorCopy);
    methodref = classFile->addConstant(ref);

    list = gCodeListPool.get();
    std::int32_t size = buildNativeWrapperCode(classFile, method, methodref, list);
    if (size < 0) {
      // The twin is already among the methods at this point, so the whole class is refused instead
      // of just skipping this method. Skipping the prefix in newName yields the original name with
      // a terminating zero.
      classFile->refuseMalformed("unreadable descriptor of native method %s", newName + kNativeMethodPrefixLength);
      goto done;
    }
    std::uint8_t* bytes = nullptr;
    std::int32_t length = writeByteCode(&bytes, *list);
    code = CodeAttribute::create();
    code->owner = classFile;
    code->name_index = classFile->addUtf8("Code");
    code->max_stack = std::uint32_t(size);
    code->max_locals = std::uint32_t(size);
    code->setCode(bytes, length);
    // The flag and the Code attribute change together: the JVM rejects a native method with code,
    // and a method without code that is neither native nor abstract.
    method->access_flags &= ~kAccNative;
    method->attributes.push_back(code);
    ctx.marks->setWrapped(record);
  }
// Every path after the copies ends here; std::free accepts those that are null.
done:
  if (list != nullptr) releaseInstructionList(list);
  std::free(descriptorCopy);
  std::free(newName);
  std::free(ownName);
  return code;
}

} // namespace mervolant
