#pragma once

// The recording switches of the live session, which the request handlers,
// the natives and the recorders set and the status reply reports.

#include <atomic>

namespace mervolant {

// Recording switches and the change flags that each status reports once.
struct RecordingState {
  std::atomic<bool> cpu{false};
  std::atomic<bool> alloc{false};
  std::atomic<bool> monitors{false};
  std::atomic<bool> methodStats{false};
  std::atomic<bool> cpuStarted{false};       // since the last status
  std::atomic<bool> cpuReset{false};         // since the last status
  std::atomic<bool> allocStarted{false};     // since the last status
  std::atomic<bool> allocEver{false};
  std::atomic<bool> monitorsStarted{false};  // since the last status
};
extern RecordingState gRecording;

} // namespace mervolant
