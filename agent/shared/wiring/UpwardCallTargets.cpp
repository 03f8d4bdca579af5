// The functions that serve the upward calls of the lower folders.

#include "core/UpwardCalls.h"

#include "comm/LiveRequests.h"
#include "cpu/ProbePayloads.h"
#include "heap/LiveHeapProfilingSession.h"
#include "heap/ObjectTags.h"
#include "mervolant/AgentNatives.h"
#include "wiring/JvmtiEvents.h"
#include "wiring/LiveSamplerSession.h"
#include "wiring/Startup.h"

namespace mervolant {

namespace {

// Slot by slot by name: several slots share a signature.
constexpr UpwardCalls upwardCallTargets() {
  UpwardCalls calls{};
  calls.afterSessionInfo = &afterSessionInfo;
  calls.updateConfig = &callUpdateConfig;
  calls.probeHandlerReset = &callProbeHandlerReset;
  calls.triggerHprofDump = &triggerTempHprofDump;
  calls.resetDifferentialDataTransfer = &resetDifferentialDataTransfer;
  calls.objectTag = &getObjectTag;
  calls.classObjectAllocationTag = &classObjectAllocationTag;
  calls.allocationNode = &heapDumpAllocationNode;
  calls.remapTaggedObjects = &remapTaggedAllocations;
  calls.resetHeapTransferState = &resetHeapTransferState;
  calls.samplerCpuRecording = &setSamplerCpuRecording;
  calls.samplerAllocRecording = &setSamplerAllocRecording;
  calls.reportModeAndStartSampler = &reportModeAndStartSampler;
  calls.resetSamplerData = &resetSamplerData;
  calls.freeSamplerStackBuffers = &freeSamplerStackBuffers;
  calls.stopSampler = &stopSampler;
  calls.handleShutdownActions = &callHandleShutdownActions;
  calls.takeScriptFileName = &takeCurrentScriptFileName;
  return calls;
}

constexpr UpwardCalls kTargets = upwardCallTargets();

} // namespace

// Copied from a constant: constant initialisation, complete when the library
// is loaded.
UpwardCalls gUpwardCalls = kTargets;

} // namespace mervolant
