#include "core/StartupState.h"

namespace mervolant {

std::atomic<jvmtiEnv*> gJvmtiEnv{nullptr};
bool gAttached = false;
bool gIbmVm = false;
bool gJvmtiThreadStates = true;
std::atomic<bool> gJRockitVm{false};
bool gJava9Plus = false;
bool gJvmti11 = false;
bool gJvmti123 = false;
bool gRestrictedJvmti = false;
std::atomic<bool> gVmLive{false};
std::atomic<bool> gHasStartupConfig{true};
std::atomic<bool> gArrayAllocRecording{false};
std::atomic<bool> gChronoHeap{false};
std::atomic<bool> gThreadCpuTime{false};
std::atomic<bool> gNativeMethodInstrumentation{false};
std::atomic<std::int64_t> gVmStartTime{0};
const std::u16string* gAgentJarPath = nullptr;

std::optional<std::string> jvmtiSystemProperty(jvmtiEnv* env, const char* name) {
  char* value = nullptr;
  std::optional<std::string> result;
  if (env->GetSystemProperty(name, &value) == JVMTI_ERROR_NONE && value != nullptr) result = std::string(value);
  if (value != nullptr) env->Deallocate(reinterpret_cast<unsigned char*>(value));
  return result;
}

} // namespace mervolant
