// A test-only JVMTI agent loaded beside the profiling agent: it rebinds the
// natives behind the instrumentation callbacks to counting functions, so that
// tests can check how often each instrumented method reported its entry,
// exit and exception handlers, net-I/O methods and parks their start and end,
// and which allocations reached AllocationCallee from where.
// The counts go to the file named by the agent options at VM death as "<kind> <class signature>.<name><descriptor> <n>".
// It also provides the native of the test program's InstrTarget.nativeAdd.

#include <jvmti.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

enum Kind { kEnter, kExit, kHandler, kNetEnter, kNetExit, kParkEnter, kParkExit, kAlloc, kKinds };
const char* const kKindNames[kKinds] = {"enter", "exit", "handler", "netio-enter", "netio-exit", "park-enter",
                                        "park-exit", "alloc"};

struct State {
  jvmtiEnv* jvmti = nullptr;
  std::string output;
  std::mutex lock;
  std::map<jmethodID, std::string> names;
  std::map<std::string, long> counts[kKinds];
  void* originals[kKinds] = {};
};

// Never destroyed: callbacks may run while the process ends.
State& state = *new State();

std::string nameOf(jmethodID method) {
  auto it = state.names.find(method);
  if (it != state.names.end()) return it->second;
  char* name = nullptr;
  char* signature = nullptr;
  char* classSignature = nullptr;
  jclass declaring = nullptr;
  std::string text = "?";
  if (state.jvmti->GetMethodName(method, &name, &signature, nullptr) == JVMTI_ERROR_NONE &&
      state.jvmti->GetMethodDeclaringClass(method, &declaring) == JVMTI_ERROR_NONE &&
      state.jvmti->GetClassSignature(declaring, &classSignature, nullptr) == JVMTI_ERROR_NONE) {
    text = std::string(classSignature) + "." + name + signature;
  }
  for (char* p : {name, signature, classSignature}) {
    if (p != nullptr) state.jvmti->Deallocate(reinterpret_cast<unsigned char*>(p));
  }
  state.names[method] = text;
  return text;
}

// Counts the instrumented method two frames up: native, callback, method.
void count(Kind kind) {
  jvmtiFrameInfo frame;
  jint n = 0;
  if (state.jvmti->GetStackTrace(nullptr, 2, 1, &frame, &n) != JVMTI_ERROR_NONE || n != 1) return;
  std::lock_guard<std::mutex> guard(state.lock);
  ++state.counts[kind][nameOf(frame.method)];
}

using EnterFn = void(JNICALL*)(JNIEnv*, jclass, jint, jint, jboolean, jlong, jboolean);
using ExitFn = void(JNICALL*)(JNIEnv*, jclass, jint, jlong);

void JNICALL countedEnter(JNIEnv* env, jclass c, jint id, jint line, jboolean a, jlong r, jboolean b) {
  count(kEnter);
  reinterpret_cast<EnterFn>(state.originals[kEnter])(env, c, id, line, a, r, b);
}

void JNICALL countedExit(JNIEnv* env, jclass c, jint id, jlong r) {
  count(kExit);
  reinterpret_cast<ExitFn>(state.originals[kExit])(env, c, id, r);
}

void JNICALL countedHandler(JNIEnv* env, jclass c, jint id, jlong r) {
  count(kHandler);
  reinterpret_cast<ExitFn>(state.originals[kHandler])(env, c, id, r);
}

// Net-I/O methods report entry (1) and exit (0) through one native.
void JNICALL countedNetIO(JNIEnv* env, jclass c, jint enter, jlong r) {
  count(enter != 0 ? kNetEnter : kNetExit);
  reinterpret_cast<ExitFn>(state.originals[kNetEnter])(env, c, enter, r);
}

// Park hooks: LockManager reports the start and the end of a park.
using WaitFn = void(JNICALL*)(JNIEnv*, jclass, jobject, jobject);
using FinishedFn = void(JNICALL*)(JNIEnv*, jclass, jobject);

void JNICALL countedWait(JNIEnv* env, jclass c, jobject thread, jobject monitor) {
  count(kParkEnter);
  reinterpret_cast<WaitFn>(state.originals[kParkEnter])(env, c, thread, monitor);
}

void JNICALL countedFinished(JNIEnv* env, jclass c, jobject thread) {
  count(kParkExit);
  reinterpret_cast<FinishedFn>(state.originals[kParkExit])(env, c, thread);
}

// Allocations: "<class signature of the object> <method that called the
// callback>" (Object.<init>, the allocating method, or String's forwarder).
using AllocFn = void(JNICALL*)(JNIEnv*, jclass, jobject, jclass);

void JNICALL countedAllocation(JNIEnv* env, jclass c, jobject o, jclass type) {
  jvmtiFrameInfo frame;
  jint n = 0;
  char* signature = nullptr;
  if (type != nullptr && state.jvmti->GetStackTrace(nullptr, 2, 1, &frame, &n) == JVMTI_ERROR_NONE && n == 1 &&
      state.jvmti->GetClassSignature(type, &signature, nullptr) == JVMTI_ERROR_NONE) {
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.counts[kAlloc][std::string(signature) + " " + nameOf(frame.method)];
  }
  if (signature != nullptr) state.jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
  reinterpret_cast<AllocFn>(state.originals[kAlloc])(env, c, o, type);
}

void JNICALL onNativeMethodBind(jvmtiEnv* jvmti, JNIEnv*, jthread, jmethodID method, void* address,
                                void** newAddress) {
  char* name = nullptr;
  char* classSignature = nullptr;
  jclass declaring = nullptr;
  if (jvmti->GetMethodName(method, &name, nullptr, nullptr) != JVMTI_ERROR_NONE) return;
  if (jvmti->GetMethodDeclaringClass(method, &declaring) == JVMTI_ERROR_NONE &&
      jvmti->GetClassSignature(declaring, &classSignature, nullptr) == JVMTI_ERROR_NONE &&
      std::strcmp(classSignature, "Lcom/mervolant/agent/LockManager;") == 0) {
    std::lock_guard<std::mutex> guard(state.lock);
    if (std::strcmp(name, "registerWait") == 0) {
      state.originals[kParkEnter] = address;
      *newAddress = reinterpret_cast<void*>(&countedWait);
    } else if (std::strcmp(name, "finished") == 0) {
      state.originals[kParkExit] = address;
      *newAddress = reinterpret_cast<void*>(&countedFinished);
    }
  } else if (classSignature != nullptr && std::strcmp(classSignature, "Lcom/mervolant/agent/AllocationCallee;") == 0 &&
             std::strcmp(name, "registerAllocation0") == 0) {
    std::lock_guard<std::mutex> guard(state.lock);
    state.originals[kAlloc] = address;
    *newAddress = reinterpret_cast<void*>(&countedAllocation);
  } else if (classSignature != nullptr &&
             std::strcmp(classSignature, "Lcom/mervolant/agent/InstrumentationCallee;") == 0) {
    std::lock_guard<std::mutex> guard(state.lock);
    if (std::strcmp(name, "enterMethod") == 0) {
      state.originals[kEnter] = address;
      *newAddress = reinterpret_cast<void*>(&countedEnter);
    } else if (std::strcmp(name, "exitMethod") == 0) {
      state.originals[kExit] = address;
      *newAddress = reinterpret_cast<void*>(&countedExit);
    } else if (std::strcmp(name, "exceptionHandlerMethod") == 0) {
      state.originals[kHandler] = address;
      *newAddress = reinterpret_cast<void*>(&countedHandler);
    } else if (std::strcmp(name, "netIOMethod") == 0) {
      state.originals[kNetEnter] = address;
      *newAddress = reinterpret_cast<void*>(&countedNetIO);
    }
  }
  for (char* p : {name, classSignature}) {
    if (p != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(p));
  }
}

void JNICALL onVMDeath(jvmtiEnv*, JNIEnv*) {
  std::lock_guard<std::mutex> guard(state.lock);
  FILE* f = std::fopen(state.output.c_str(), "w");
  if (f == nullptr) return;
  for (int k = 0; k < kKinds; ++k) {
    for (const auto& e : state.counts[k]) std::fprintf(f, "%s %s %ld\n", kKindNames[k], e.first.c_str(), e.second);
  }
  std::fclose(f);
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  state.output = options != nullptr ? options : "callbacks.txt";
  if (vm->GetEnv(reinterpret_cast<void**>(&state.jvmti), JVMTI_VERSION_1_2) != JNI_OK) return JNI_ERR;
  jvmtiCapabilities caps;
  std::memset(&caps, 0, sizeof caps);
  caps.can_generate_native_method_bind_events = 1;
  if (state.jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return JNI_ERR;
  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.NativeMethodBind = &onNativeMethodBind;
  callbacks.VMDeath = &onVMDeath;
  if (state.jvmti->SetEventCallbacks(&callbacks, sizeof callbacks) != JVMTI_ERROR_NONE) return JNI_ERR;
  state.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_NATIVE_METHOD_BIND, nullptr);
  state.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);
  return JNI_OK;
}

// The test program's native method (bound through the wrapper's prefixed twin).
JNIEXPORT jint JNICALL Java_InstrTarget_nativeAdd(JNIEnv*, jclass, jint a, jint b) { return a + b; }

} // extern "C"
