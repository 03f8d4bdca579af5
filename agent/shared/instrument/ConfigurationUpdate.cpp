#include "instrument/ConfigurationUpdate.h"

namespace mervolant {

std::atomic<bool> gFirstConfiguration{true};

namespace {
std::atomic<SessionSettings*> gLastApplied{nullptr};
std::atomic<int> gAppliedCount{0};
} // namespace

bool applyConfiguration(ClassProfilingSession* classSession, SessionSettings* previous, SessionSettings* settings,
                        DataWriter* writer, JNIEnv* env) {
  // The instrumentation does not act on configurations yet: this only records
  // which configuration was applied, so that start-up and the session start
  // already call it where they will. It has not passed the configuration to
  // the Java half, so it answers false.
  (void)classSession;
  (void)previous;
  (void)writer;
  (void)env;
  gLastApplied.store(settings, std::memory_order_release);
  gAppliedCount.fetch_add(1, std::memory_order_acq_rel);
  gFirstConfiguration.store(false, std::memory_order_release);
  return false;
}

SessionSettings* lastAppliedConfiguration() { return gLastApplied.load(std::memory_order_acquire); }

int appliedConfigurationCount() { return gAppliedCount.load(std::memory_order_acquire); }

} // namespace mervolant
