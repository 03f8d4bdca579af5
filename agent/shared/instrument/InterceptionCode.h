#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "instrument/ClassHierarchy.h"
#include "instrument/InstrumentationContext.h"
#include "instrument/Interception.h"

namespace tessaform {
class ClassFile;
class CodeAttribute;
class MethodInfo;
}  // namespace tessaform

namespace mervolant {

// The generic callees of interceptions without a callee of their own.
constexpr const char* kProbeCallee = "com/mervolant/agent/ProbeCallee";
constexpr const char* kInterceptionCallee = "com/mervolant/agent/InterceptionCallee";
constexpr const char* kAnnotationCallee = "com/mervolant/agent/AnnotationCallee";
constexpr const char* kSplitCallee = "com/mervolant/agent/SplitCallee";
constexpr const char* kComplexityCallee = "com/mervolant/agent/ComplexityCallee";

// The Methodrefs one interception's code calls (0: none).
struct InterceptionCalleeRefs {
  std::uint32_t enterRef = 0;
  std::uint32_t exitRef = 0;
  std::uint32_t exceptionRef = 0;  // the exit method for split, complexity and handler-calls-exit records
};

// Constants of one pass over one class (0: not added yet).
struct InterceptionConstants {
  std::uint32_t classNameString = 0;  // the name the generic calls pass (another class's for inherited annotations)
  std::uint32_t thisClass = 0;
  std::uint32_t methodNameString = 0;
  std::uint32_t signatureString = 0;
  std::uint32_t objectClass = 0;
  std::uint32_t wrapMethodrefs[8] = {};  // PrimitiveWrapper.__vyk_wrap for B, C, D, F, I, J, S, Z
};

// The Methodrefs of a pass by callee and the descriptors built for the
// method, so that overloads of one callee method each get their own.
using InterceptionCalleeMap = std::map<std::string, InterceptionCalleeRefs>;

// The descriptors of a direct interception's callee methods for a method of
// descriptor `methodDescriptor`: parameters and return values of class or
// array type as Object, primitives by their letter.
struct DirectDescriptors {
  std::string enter;
  std::string exit;
  std::string exception;
};
DirectDescriptors buildDirectDescriptors(const Interception& record, const char* methodDescriptor);
// The enter descriptor of split and complexity callees by parameter count.
std::string splitEnterDescriptor(std::int32_t parameterCount);

// A public method with code of its own that is neither a constructor nor a
// static initialiser: what class-level interceptions and class annotations
// cover.
bool isPublicConcreteMethod(tessaform::MethodInfo* method);

// One pass over the class's methods: with pass bit 1 the registry's records
// without INTERCEPT_OUTER, with bit 2 those with it, then the Java half's
// records and the class-level matches (`matches`, may be null). Later
// interceptions surround earlier ones. `className` is the internal name.
void instrumentInterceptions(InstrumentationContext& ctx, ClassHierarchyNode* node, const char* className,
                             tessaform::ClassFile* classFile, bool isRedefine, int pass,
                             const InterceptionMatches* matches);

// One read, insert and write cycle of the method's code for one
// interception: the enter call in front, the exit call before every return
// and, except in constructors, a catch-all handler that reports the
// exception and rethrows it. `genericCallee` receives the calls of records
// without a callee of their own. Answers 0, or the failed insertion's status
// (the method then keeps its code).
std::int32_t instrumentMethodForInterception(InstrumentationContext& ctx, tessaform::CodeAttribute* code,
                                             tessaform::ClassFile* classFile, tessaform::MethodInfo* method,
                                             InterceptionCalleeMap& callees, InterceptionConstants& constants,
                                             const char* genericCallee, const Interception& record);

} // namespace mervolant
