#include "instrument/ConfigurationUpdate.h"

#include "core/ClassProfilingSession.h"
#include "core/SessionSettings.h"

namespace mervolant {

std::atomic<bool> gFirstConfiguration{true};

namespace {
std::atomic<SessionSettings*> gLastApplied{nullptr};
std::atomic<int> gAppliedCount{0};
} // namespace

bool applyConfiguration(ClassProfilingSession* classSession, SessionSettings* previous, SessionSettings* settings,
                        DataWriter* writer, JNIEnv* env) {
  // The class filters decide what the class-load transformer instruments.
  // Retransforming loaded classes and handing the configuration to the Java
  // half are not done here yet, so this answers false.
  if (classSession != nullptr && settings != nullptr) classSession->setFilters(settings->filterStrings, env);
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
