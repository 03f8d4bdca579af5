#include "wiring/StartupConfig.h"

#include <cstdio>

#include "core/AgentOptions.h"
#include "core/LiveProfilingSession.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "instrument/ConfigurationUpdate.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

std::atomic<bool> gStartupConfigApplied{false};
std::atomic<bool> gVmTelemetryRecording{true};

namespace {

// Where the user finds the file, after the first lines of each message.
void printConfigFileLocation() {
  MessageUtil::printMessage("If you are running Mervolant's frontend on a different");
  MessageUtil::printMessage("machine you have to copy the file config.xml to this");
  MessageUtil::printMessage("computer. The file is located in $HOME/.mervolant10 or");
  MessageUtil::printMessage("in C:\\Documents and Settings\\[username]\\.mervolant10.");
}

bool canOpenForReading(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  std::fclose(file);
  return true;
}

} // namespace

std::string defaultConfigFilePath(const std::string& profileDirectory) {
  if (profileDirectory.empty()) {
    return std::string();
  }
  return profileDirectory + "/.mervolant10/config.xml";
}

StartupConfigResult readStartupConfig(SessionSettings& settings, const StartupConfigOptions& options) {
  if (!options.offline && !options.nowait) {
    return StartupConfigResult::FromFrontEnd;
  }
  std::string path = options.configPath;
  if (path.empty()) {
    path = defaultConfigFilePath(options.profileDirectory);
    if (!path.empty() && !canOpenForReading(path)) {
      path.clear();
    }
    if (path.empty() && options.required) {
      MessageUtil::printMessage("Could not locate the config file.");
      MessageUtil::printMessage("Please specify config=[config filename].");
      printConfigFileLocation();
      platform::exitProcessNow(-1);
    }
  }
  if (options.wantedId != -1) {
    MessageUtil::printMessage("Using config file %s (id: %d)", path.c_str(), options.wantedId);
    settings.readConfigFile(path, options.wantedId);
    return StartupConfigResult::Read;
  }
  if (options.required) {
    MessageUtil::printMessage("Please specify id=[config id]");
    printConfigFileLocation();
    platform::exitProcessNow(-1);
  }
  MessageUtil::printMessage("Starting up without initial configuration.");
  return StartupConfigResult::NoConfiguration;
}

void loadStartupConfig(LiveProfilingSession* session) {
  const AgentOptions& agentOptions = gAgentOptions;
  gVmTelemetryRecording = !agentOptions.nowait;

  StartupConfigOptions options;
  options.offline = agentOptions.offline;
  options.nowait = agentOptions.nowait;
  options.required = agentOptions.offline || !gJvmti11 || gIbmVm;
  options.configPath = agentOptions.configPath;
  options.wantedId = agentOptions.wantedSessionId;
  options.profileDirectory = platform::userProfileDirectory();

  switch (readStartupConfig(*session->_settings, options)) {
  case StartupConfigResult::Read:
    // On attach the attach road applies it (offline only).
    if (!gAttached) {
      applyConfiguration(session->_classSession, nullptr, session->_settings, nullptr, nullptr);
      gStartupConfigApplied = true;
    }
    break;
  case StartupConfigResult::NoConfiguration:
    gHasStartupConfig = false;
    break;
  case StartupConfigResult::FromFrontEnd:
    break;
  }
}

} // namespace mervolant
