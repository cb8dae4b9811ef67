#pragma once
// One running application per data folder. The first start claims the folder (a lock file held
// for the life of the process) and listens on a local socket; a later start hands its request
// (the arguments it was given) to that one and ends. Only processes of the same user are heard.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::platform {

/// The claim of a data folder, held until destroyed (or the process ends or executes another
/// program: the descriptors close on exec, so a restart claims the folder again).
class InstanceClaim {
public:
    ~InstanceClaim();
    InstanceClaim(const InstanceClaim&) = delete;
    InstanceClaim& operator=(const InstanceClaim&) = delete;

    /// Serves requests on a thread of its own: each request's arguments go to `on_request`, whose
    /// answer says whether it was taken (false while the application is ending, so the sender
    /// waits for the folder instead). Called once.
    void serve(std::function<bool(const std::vector<std::string>&)> on_request);

    struct State;

private:
    friend std::unique_ptr<InstanceClaim> claim_instance(const std::filesystem::path& dir);
    explicit InstanceClaim(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

/// Claims `dir` (created when missing) for this process; none when another process holds it.
/// Throws PlatformError(Io) when the lock file or the socket cannot be made.
std::unique_ptr<InstanceClaim> claim_instance(const std::filesystem::path& dir);

/// Hands `args` to the application that holds `dir`. True once it took them; false when none
/// listens within `wait`, or the one that does refuses them (it is ending) or has not answered by
/// then. A request is sent at most once, so it is never acted on twice.
bool forward_to_instance(const std::filesystem::path& dir, const std::vector<std::string>& args,
                         std::chrono::milliseconds wait);

/// The start of an application on `dir`: claims the folder, or hands `args` to the one that holds
/// it, trying both until `wait` has passed (an application that is ending lets go of the folder
/// soon). Answers the claim, or none once the request was handed over. Throws PlatformError when
/// neither happened in time.
std::unique_ptr<InstanceClaim> claim_or_forward(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                                std::chrono::milliseconds wait);

}  // namespace vantrel::platform
