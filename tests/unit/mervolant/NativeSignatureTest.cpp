// The C++ parameter and result types of every native against the JVM
// descriptor that the Java half declares for it (read from agent.jar with
// javap), and the register0 groups' functions against their signatures. A
// native whose C++ types do not fit its descriptor would read its arguments
// wrongly without any error from the JVM.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mervolant/Natives.h"
#include "mervolant/RegisteredNatives.h"
#include "runtime/MessageUtil.h"

namespace {

// The descriptor token of a JNI type: "L" stands for any reference, "[L" for
// any array of references.
template <typename T>
struct Token;
#define MV_TOKEN(type, text)                            \
  template <>                                           \
  struct Token<type> {                                  \
    static constexpr const char* value = text;          \
  };
MV_TOKEN(void, "V")
MV_TOKEN(jboolean, "Z")
MV_TOKEN(jbyte, "B")
MV_TOKEN(jchar, "C")
MV_TOKEN(jshort, "S")
MV_TOKEN(jint, "I")
MV_TOKEN(jlong, "J")
MV_TOKEN(jfloat, "F")
MV_TOKEN(jdouble, "D")
MV_TOKEN(jobject, "L")
MV_TOKEN(jclass, "Ljava/lang/Class;")
MV_TOKEN(jstring, "Ljava/lang/String;")
MV_TOKEN(jthrowable, "Ljava/lang/Throwable;")
MV_TOKEN(jobjectArray, "[L")
MV_TOKEN(jbooleanArray, "[Z")
MV_TOKEN(jbyteArray, "[B")
MV_TOKEN(jcharArray, "[C")
MV_TOKEN(jshortArray, "[S")
MV_TOKEN(jintArray, "[I")
MV_TOKEN(jlongArray, "[J")
MV_TOKEN(jfloatArray, "[F")
MV_TOKEN(jdoubleArray, "[D")
#undef MV_TOKEN

struct Shape {
  std::string result;
  std::vector<std::string> arguments;
};

template <typename R, typename Self, typename... A>
Shape shapeOf(R (*)(JNIEnv*, Self, A...)) {
  return Shape{Token<R>::value, {Token<A>::value...}};
}

bool tokenFits(const std::string& cpp, const std::string& java) {
  if (cpp == "L") {
    return !java.empty() && (java[0] == 'L' || java[0] == '[');
  }
  if (cpp == "[L") {
    return java.size() > 1 && java[0] == '[' && (java[1] == 'L' || java[1] == '[');
  }
  return cpp == java;
}

// (arguments, result) of a method descriptor, one token per type.
std::pair<std::vector<std::string>, std::string> parseDescriptor(const std::string& descriptor) {
  std::vector<std::string> tokens;
  std::size_t close = descriptor.find(')');
  std::size_t i = 1;
  while (i < close) {
    std::size_t j = i;
    while (descriptor[j] == '[') ++j;
    if (descriptor[j] == 'L') j = descriptor.find(';', j);
    tokens.push_back(descriptor.substr(i, j + 1 - i));
    i = j + 1;
  }
  return {tokens, descriptor.substr(close + 1)};
}

std::string fitProblem(const Shape& shape, const std::string& descriptor) {
  auto parsed = parseDescriptor(descriptor);
  bool fits = tokenFits(shape.result, parsed.second) && shape.arguments.size() == parsed.first.size();
  for (std::size_t i = 0; fits && i < parsed.first.size(); ++i) {
    fits = tokenFits(shape.arguments[i], parsed.first[i]);
  }
  if (fits) {
    return std::string();
  }
  std::string cpp = "(";
  for (const std::string& a : shape.arguments) cpp += a + " ";
  return "C++ " + cpp + ")" + shape.result + " does not fit " + descriptor;
}

struct ExportedNative {
  const char* javaClass;
  const char* method;
  Shape shape;
};

#define MV_NATIVE(cls, method, symbol) ExportedNative{cls, method, shapeOf(&symbol)}

const char* const kAgent = "com.mervolant.agent.Agent";
const char* const kController = "com.mervolant.agent.ControllerImpl";
const char* const kCallee = "com.mervolant.agent.InstrumentationCallee";
const char* const kProbe = "com.mervolant.agent.probe.ProbeHandler";
const char* const kEvaluation = "com.mervolant.agent.util.Evaluation";

std::vector<ExportedNative> exportedNatives() {
  return {
      MV_NATIVE(kAgent, "updateVmStartTime0", Java_com_mervolant_agent_Agent_updateVmStartTime0),
      MV_NATIVE(kAgent, "getCounter", Java_com_mervolant_agent_Agent_getCounter),
      MV_NATIVE(kAgent, "isOffline", Java_com_mervolant_agent_Agent_isOffline),
      MV_NATIVE(kAgent, "getPort", Java_com_mervolant_agent_Agent_getPort),
      MV_NATIVE(kAgent, "setThreadName", Java_com_mervolant_agent_Agent_setThreadName),
      MV_NATIVE(kAgent, "hasStartupConfig", Java_com_mervolant_agent_Agent_hasStartupConfig),
      MV_NATIVE(kAgent, "retransform", Java_com_mervolant_agent_Agent_retransform),
      MV_NATIVE(kAgent, "retransformClasses", Java_com_mervolant_agent_Agent_retransformClasses),
      MV_NATIVE(kAgent, "addBookmark", Java_com_mervolant_agent_Agent_addBookmark),
      MV_NATIVE(kAgent, "getAgentPath0", Java_com_mervolant_agent_Agent_getAgentPath0),
      MV_NATIVE(kAgent, "setHasShutdownActions", Java_com_mervolant_agent_Agent_setHasShutdownActions),
      MV_NATIVE(kAgent, "setCurrentScriptFileName", Java_com_mervolant_agent_Agent_setCurrentScriptFileName),
      MV_NATIVE(kAgent, "runnableSleep", Java_com_mervolant_agent_Agent_runnableSleep),
      MV_NATIVE(kAgent, "isJvmti11", Java_com_mervolant_agent_Agent_isJvmti11),
      MV_NATIVE(kAgent, "setOverrideThreadStatus0", Java_com_mervolant_agent_Agent_setOverrideThreadStatus0),
      MV_NATIVE(kAgent, "resetOverrideThreadStatus0", Java_com_mervolant_agent_Agent_resetOverrideThreadStatus0),
      MV_NATIVE(kAgent, "registerComponentType", Java_com_mervolant_agent_Agent_registerComponentType),
      MV_NATIVE(kAgent, "registerDisplayName", Java_com_mervolant_agent_Agent_registerDisplayName),
      MV_NATIVE(kAgent, "setClassProbeRecording", Java_com_mervolant_agent_Agent_setClassProbeRecording),
      MV_NATIVE(kAgent, "registerThreadStart", Java_com_mervolant_agent_Agent_registerThreadStart),
      MV_NATIVE(kAgent, "setStoreThreadManagers", Java_com_mervolant_agent_Agent_setStoreThreadManagers),
      MV_NATIVE(kAgent, "getJavaThreadManagers0", Java_com_mervolant_agent_Agent_getJavaThreadManagers0),
      MV_NATIVE(kAgent, "getTag", Java_com_mervolant_agent_Agent_getTag),
      MV_NATIVE(kAgent, "hasHeapDump", Java_com_mervolant_agent_Agent_hasHeapDump),
      MV_NATIVE(kAgent, "runOfflineComm0", Java_com_mervolant_agent_Agent_runOfflineComm0),
      MV_NATIVE("com.mervolant.agent.AgentEnvironment", "getPid0", Java_com_mervolant_agent_AgentEnvironment_getPid0),
      MV_NATIVE(kController, "startCPURecording0", Java_com_mervolant_agent_ControllerImpl_startCPURecording0),
      MV_NATIVE(kController, "stopCPURecording0", Java_com_mervolant_agent_ControllerImpl_stopCPURecording0),
      MV_NATIVE(kController, "saveSnapshot0", Java_com_mervolant_agent_ControllerImpl_saveSnapshot0),
      MV_NATIVE(kController, "triggerThreadDump0", Java_com_mervolant_agent_ControllerImpl_triggerThreadDump0),
      MV_NATIVE(kController, "triggerHeapDump0", Java_com_mervolant_agent_ControllerImpl_triggerHeapDump0),
      MV_NATIVE(kController, "markHeap0", Java_com_mervolant_agent_ControllerImpl_markHeap0),
      MV_NATIVE(kController, "startCallTracer0", Java_com_mervolant_agent_ControllerImpl_startCallTracer0),
      MV_NATIVE(kController, "stopCallTracer0", Java_com_mervolant_agent_ControllerImpl_stopCallTracer0),
      MV_NATIVE(kController, "startMethodStatsRecording0",
                Java_com_mervolant_agent_ControllerImpl_startMethodStatsRecording0),
      MV_NATIVE(kController, "stopMethodStatsRecording0",
                Java_com_mervolant_agent_ControllerImpl_stopMethodStatsRecording0),
      MV_NATIVE(kController, "startAllocRecording0", Java_com_mervolant_agent_ControllerImpl_startAllocRecording0),
      MV_NATIVE(kController, "stopAllocRecording0", Java_com_mervolant_agent_ControllerImpl_stopAllocRecording0),
      MV_NATIVE(kController, "startThreadProfiling0", Java_com_mervolant_agent_ControllerImpl_startThreadProfiling0),
      MV_NATIVE(kController, "stopThreadProfiling0", Java_com_mervolant_agent_ControllerImpl_stopThreadProfiling0),
      MV_NATIVE(kController, "startMonitorRecording0",
                Java_com_mervolant_agent_ControllerImpl_startMonitorRecording0),
      MV_NATIVE(kController, "stopMonitorRecording0", Java_com_mervolant_agent_ControllerImpl_stopMonitorRecording0),
      MV_NATIVE(kController, "startVMTelemetryRecording0",
                Java_com_mervolant_agent_ControllerImpl_startVMTelemetryRecording0),
      MV_NATIVE(kController, "stopVMTelemetryRecording0",
                Java_com_mervolant_agent_ControllerImpl_stopVMTelemetryRecording0),
      MV_NATIVE(kCallee, "enterMethod", Java_com_mervolant_agent_InstrumentationCallee_enterMethod),
      MV_NATIVE(kCallee, "enterMethodLn", Java_com_mervolant_agent_InstrumentationCallee_enterMethodLn),
      MV_NATIVE(kCallee, "enterFilteredMethod", Java_com_mervolant_agent_InstrumentationCallee_enterFilteredMethod),
      MV_NATIVE(kCallee, "exitMethod", Java_com_mervolant_agent_InstrumentationCallee_exitMethod),
      MV_NATIVE(kCallee, "exitFilteredMethod", Java_com_mervolant_agent_InstrumentationCallee_exitFilteredMethod),
      MV_NATIVE(kCallee, "exceptionHandlerMethod",
                Java_com_mervolant_agent_InstrumentationCallee_exceptionHandlerMethod),
      MV_NATIVE(kCallee, "netIOMethod", Java_com_mervolant_agent_InstrumentationCallee_netIOMethod),
      MV_NATIVE(kProbe, "getCallSite0", Java_com_mervolant_agent_probe_ProbeHandler_getCallSite0),
      MV_NATIVE(kProbe, "fillPayloadInfo0", Java_com_mervolant_agent_probe_ProbeHandler_fillPayloadInfo0),
      MV_NATIVE(kProbe, "enterInterceptionMethod0",
                Java_com_mervolant_agent_probe_ProbeHandler_enterInterceptionMethod0),
      MV_NATIVE(kProbe, "exitInterceptionMethod0", Java_com_mervolant_agent_probe_ProbeHandler_exitInterceptionMethod0),
      MV_NATIVE(kProbe, "getSnapshotId0", Java_com_mervolant_agent_probe_ProbeHandler_getSnapshotId0),
      MV_NATIVE(kProbe, "addComplexityInterception",
                Java_com_mervolant_agent_probe_ProbeHandler_addComplexityInterception),
      MV_NATIVE(kProbe, "createInterceptionMethodId",
                Java_com_mervolant_agent_probe_ProbeHandler_createInterceptionMethodId),
      MV_NATIVE("com.mervolant.agent.sampler.Sampler", "initDescriptions",
                Java_com_mervolant_agent_sampler_Sampler_initDescriptions),
      MV_NATIVE("com.mervolant.agent.sampler.Sampler", "doSampling", Java_com_mervolant_agent_sampler_Sampler_doSampling),
      MV_NATIVE("com.mervolant.agent.ModuleHelper", "addOpens0", Java_com_mervolant_agent_ModuleHelper_addOpens0),
      MV_NATIVE("com.mervolant.agent.ModuleHelper", "addExports0", Java_com_mervolant_agent_ModuleHelper_addExports0),
      MV_NATIVE("com.mervolant.agent.AllocationCallee", "registerAllocation0",
                Java_com_mervolant_agent_AllocationCallee_registerAllocation0),
      MV_NATIVE("com.mervolant.agent.AllocationCallee", "registerClass0",
                Java_com_mervolant_agent_AllocationCallee_registerClass0),
      MV_NATIVE("com.mervolant.agent.AnnotationCallee", "addAnnotatedClassNames0",
                Java_com_mervolant_agent_AnnotationCallee_addAnnotatedClassNames0),
      MV_NATIVE("com.mervolant.agent.AnnotationCallee", "registerInterceptionAnnotations0",
                Java_com_mervolant_agent_AnnotationCallee_registerInterceptionAnnotations0),
      MV_NATIVE("com.mervolant.agent.InterceptionCallee", "addSubclassNames0",
                Java_com_mervolant_agent_InterceptionCallee_addSubclassNames0),
      MV_NATIVE("com.mervolant.agent.InterceptionCallee", "registerInterceptions0",
                Java_com_mervolant_agent_InterceptionCallee_registerInterceptions0),
      MV_NATIVE("com.mervolant.agent.ExceptionCallee", "setRecording", Java_com_mervolant_agent_ExceptionCallee_setRecording),
      MV_NATIVE("com.mervolant.agent.ExceptionCallee", "updateConfig", Java_com_mervolant_agent_ExceptionCallee_updateConfig),
      MV_NATIVE("com.mervolant.agent.LockManager", "registerContendedEnter",
                Java_com_mervolant_agent_LockManager_registerContendedEnter),
      MV_NATIVE("com.mervolant.agent.LockManager", "registerWait", Java_com_mervolant_agent_LockManager_registerWait),
      MV_NATIVE("com.mervolant.agent.LockManager", "handleSleep", Java_com_mervolant_agent_LockManager_handleSleep),
      MV_NATIVE("com.mervolant.agent.LockManager", "finished", Java_com_mervolant_agent_LockManager_finished),
      MV_NATIVE("com.mervolant.agent.MervolantThreadManager", "getCurrentMervolantThreadManager",
                Java_com_mervolant_agent_MervolantThreadManager_getCurrentMervolantThreadManager),
      MV_NATIVE(kEvaluation, "getBooleanField", Java_com_mervolant_agent_util_Evaluation_getBooleanField),
      MV_NATIVE(kEvaluation, "getByteField", Java_com_mervolant_agent_util_Evaluation_getByteField),
      MV_NATIVE(kEvaluation, "getCharField", Java_com_mervolant_agent_util_Evaluation_getCharField),
      MV_NATIVE(kEvaluation, "getShortField", Java_com_mervolant_agent_util_Evaluation_getShortField),
      MV_NATIVE(kEvaluation, "getIntField", Java_com_mervolant_agent_util_Evaluation_getIntField),
      MV_NATIVE(kEvaluation, "getFloatField", Java_com_mervolant_agent_util_Evaluation_getFloatField),
      MV_NATIVE(kEvaluation, "getLongField", Java_com_mervolant_agent_util_Evaluation_getLongField),
      MV_NATIVE(kEvaluation, "getDoubleField", Java_com_mervolant_agent_util_Evaluation_getDoubleField),
      MV_NATIVE("com.mervolant.agent.util.logging.MessageUtil", "debugOut0",
                Java_com_mervolant_agent_util_logging_MessageUtil_debugOut0),
      MV_NATIVE("com.mervolant.agent.util.logging.MessageUtil", "getDebugLevel0",
                Java_com_mervolant_agent_util_logging_MessageUtil_getDebugLevel0),
      MV_NATIVE("com.mervolant.agent.util.logging.MessageUtil", "getLoggedSubSystems0",
                Java_com_mervolant_agent_util_logging_MessageUtil_getLoggedSubSystems0),
      MV_NATIVE("com.mervolant.common.NativeMethods", "register0", Java_com_mervolant_common_NativeMethods_register0),
  };
}

// (class, method) -> descriptor of every native that agent.jar declares.
std::map<std::pair<std::string, std::string>, std::vector<std::string>> declaredNatives(
    const std::vector<std::string>& classes) {
  std::string jar = std::string(MERVOLANT_TEST_BUILD_DIR) + "/agent.jar";
  std::string out = std::string(MERVOLANT_TEST_BUILD_DIR) + "/native-signature-test.javap";
  std::string command = std::string(MERVOLANT_JAVA_HOME) + "/bin/javap -p -s -classpath " + jar;
  for (const std::string& c : classes) command += " " + c;
  command += " > " + out + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << "javap failed; is " << jar << " built?";

  std::map<std::pair<std::string, std::string>, std::vector<std::string>> natives;
  std::ifstream in(out);
  std::string line, current, pending;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') {
      std::size_t c = line.find("class ");
      if (c != std::string::npos) {
        std::istringstream words(line.substr(c + 6));
        words >> current;
      }
      continue;
    }
    std::size_t d = line.find("descriptor: ");
    if (d != std::string::npos) {
      if (!pending.empty()) natives[{current, pending}].push_back(line.substr(d + 12));
      pending.clear();
      continue;
    }
    std::size_t n = line.find(" native ");
    std::size_t paren = line.find('(');
    pending.clear();
    if (n != std::string::npos && paren != std::string::npos) {
      std::size_t start = line.rfind(' ', paren) + 1;
      pending = line.substr(start, paren - start);
    }
  }
  return natives;
}

TEST(NativeSignatureTest, EveryExportFitsItsJavaDeclaration) {
  std::vector<ExportedNative> exported = exportedNatives();
  std::set<std::string> classes;
  for (const ExportedNative& e : exported) classes.insert(e.javaClass);
  auto declared = declaredNatives(std::vector<std::string>(classes.begin(), classes.end()));

  std::set<std::pair<std::string, std::string>> listed;
  for (const ExportedNative& e : exported) {
    std::pair<std::string, std::string> key{e.javaClass, e.method};
    listed.insert(key);
    auto found = declared.find(key);
    if (found == declared.end()) {
      ADD_FAILURE() << e.javaClass << "." << e.method << " is not a native of agent.jar";
      continue;
    }
    ASSERT_EQ(found->second.size(), 1u) << e.method << " is overloaded";
    EXPECT_EQ(fitProblem(e.shape, found->second[0]), "") << e.javaClass << "." << e.method;
  }
  for (const auto& entry : declared) {
    EXPECT_TRUE(listed.count(entry.first) == 1) << entry.first.first << "." << entry.first.second
                                                << " has no entry in this test";
  }
}

struct RegisteredNative {
  int group;
  const char* name;
  void* function;
  Shape shape;
};

template <typename F>
RegisteredNative registered(int group, const char* name, F* function) {
  return RegisteredNative{group, name, reinterpret_cast<void*>(function), shapeOf(function)};
}

TEST(NativeSignatureTest, RegisterGroupsBindFunctionsThatFitTheirSignatures) {
  using namespace mervolant;
  const std::vector<RegisteredNative> expected = {
      registered(1, "loadSnapshot", &loadSnapshotNative),
      registered(1, "setDebugLevel", &setDebugLevelNative),
      registered(2, "unmap0", &unmapNative),
      registered(2, "map0", &mapNative),
      registered(3, "sort", &sortNative),
      registered(3, "sortDesc", &sortDescNative),
      registered(3, "binarySearch", &binarySearchNative),
      registered(4, "createNative0", &createSizeTableNative),
      registered(4, "freeNative0", &freeSizeTableNative),
      registered(4, "getLongValues", &getLongValuesNative),
      registered(5, "calculateRetainedSizes0", &calculateRetainedSizesNative),
      registered(5, "writeDominatorTree0", &writeDominatorTreeNative),
      registered(6, "createNative0", &createIndexArrayNative),
      registered(6, "freeNative0", &freeIndexArrayNative),
      registered(7, "createNative0", &createWideIndexArrayNative),
      registered(7, "freeNative0", &freeIndexArrayNative),
      registered(8, "readFromFile", &readFromFileNative),
      registered(8, "writeToFile", &writeToFileNative),
  };
  for (int group = 1; group <= 8; ++group) {
    NativeGroup natives = nativeGroup(group);
    std::vector<const RegisteredNative*> wanted;
    for (const RegisteredNative& r : expected) {
      if (r.group == group) wanted.push_back(&r);
    }
    ASSERT_EQ(static_cast<std::size_t>(natives.count), wanted.size()) << "group " << group;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const JNINativeMethod& m = natives.methods[i];
      EXPECT_STREQ(m.name, wanted[i]->name) << "group " << group;
      EXPECT_EQ(m.fnPtr, wanted[i]->function) << "group " << group << " " << m.name;
      EXPECT_EQ(fitProblem(wanted[i]->shape, m.signature), "") << "group " << group << " " << m.name;
    }
  }
  for (int unknown : {0, 9, -1}) {
    EXPECT_EQ(nativeGroup(unknown).methods, nullptr) << unknown;
  }
}

TEST(NativeSignatureTest, ShapeFitsTellReferencesAndPrimitivesApart) {
  Shape shape{"Z", {"L", "[L", "[B", "J", "Ljava/lang/String;"}};
  EXPECT_EQ(fitProblem(shape, "(Ljava/lang/Thread;[Ljava/lang/String;[BJLjava/lang/String;)Z"), "");
  EXPECT_EQ(fitProblem(shape, "([I[[IJ[BLjava/lang/String;)Z").empty(), false);  // [B against J
  EXPECT_EQ(fitProblem(shape, "(Ljava/lang/Object;[Ljava/lang/Object;[BILjava/lang/String;)Z").empty(), false);
  EXPECT_EQ(fitProblem(shape, "(Ljava/lang/Object;[Ljava/lang/Object;[BJLjava/lang/String;)V").empty(), false);
  EXPECT_EQ(fitProblem(shape, "(Ljava/lang/Object;[I[BJLjava/lang/String;)Z").empty(), false);
}

} // namespace
