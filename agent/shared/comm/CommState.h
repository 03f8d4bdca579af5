#pragma once

// Process-wide values of the connection to the front end. Each is written by
// one thread and polled by others, so all are atomic.

#include <atomic>
#include <cstdint>

namespace mervolant {

// A connection on which the front end had started a session has ended (read
// by the load information).
extern std::atomic<bool> gFrontEndConnected;
// Command 76 asked to keep the VM alive at its end.
extern std::atomic<bool> gKeepVmAliveWish;
// Set by the VM-death handler while it keeps the VM alive for the front end:
// the next disconnect (or releasing status) cleans the session up.
extern std::atomic<bool> gCleanUpOnDisconnect;
// The front end asked for the session information (returned by
// Sampler.doSampling); cleared when the recordings are torn down.
extern std::atomic<bool> gFrontEndAttached;
// cleanUpSession has run: saving a snapshot is refused from then on.
extern std::atomic<bool> gSessionCleanedUp;
// Some front end has sent command 1 in this process.
extern std::atomic<bool> gSessionWasStarted;
// The exit mode of command 118: 2 keeps the VM alive, 3 gives one final
// status and keeps it, any other value releases it after the next status.
extern std::atomic<std::int32_t> gExitMode;
// The port of the last constructed live communicator (Agent.getPort).
extern std::atomic<std::int32_t> gCommunicatorPort;
// The system property java.vm.info contains "sharing" (set by the load
// information).
extern std::atomic<bool> gClassSharing;


inline void markFrontEndConnected() { gFrontEndConnected.store(true); }
inline void setKeepVmAliveWish() { gKeepVmAliveWish.store(true); }

} // namespace mervolant
