#include "core/RecordingState.h"

namespace mervolant {

RecordingState gRecording;

} // namespace mervolant
