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
std::atomic<bool> gVmLive{false};
std::atomic<bool> gHasStartupConfig{true};
std::atomic<bool> gArrayAllocRecording{false};
std::atomic<bool> gChronoHeap{false};
std::atomic<bool> gThreadCpuTime{false};
const std::u16string* gAgentJarPath = nullptr;

} // namespace mervolant
