#pragma once
// The managed states of audio and speech: the ambient-sound engine, shared by handle with a
// running install, and the read-aloud export's cancel flag.
#include <atomic>
#include <memory>

#include "vantrel/ambient_sounds/bundle.hpp"

namespace vantrel::command_api {

struct FocusNoiseState {
    /// Built from the bundle this build pins (or the test hooks' replacement); its folder is set
    /// by the engines' start-up.
    std::shared_ptr<ambient_sounds::FocusNoiseEngine> engine =
        std::make_shared<ambient_sounds::FocusNoiseEngine>(ambient_sounds::bundle_descriptor_from_build());
};

/// Raised by read_aloud_export_cancel; every export clears it when it starts and checks it
/// between sentences.
struct ReadAloudExportState {
    std::atomic<bool> cancel{false};
};

}  // namespace vantrel::command_api
