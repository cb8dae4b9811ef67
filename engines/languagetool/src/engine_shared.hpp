#pragma once
// The parts every copy of a LanguageToolEngine shares.
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "vantrel/languagetool/engine.hpp"

namespace vantrel::languagetool {

/// A server started by this process. Dropping the last reference ends it (its process group is
/// killed), so a server never outlives its record.
struct Server {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::mutex mu;
    bool ended = false;
    ~Server();
    /// Kills the process group and collects the child, once.
    void end();
    /// Whether the process has exited (collected here when it has).
    bool exited();
};

struct LanguageToolEngine::Shared {
    mutable std::shared_mutex config_mu;
    LtConfig config;

    mutable std::mutex mu;  // the status record below
    LtStatus status;
    std::optional<std::string> java_path;
    std::optional<std::uint16_t> port;
    bool using_system_java = false;

    /// Held for each whole start and stop.
    std::mutex lifecycle_mu;
    /// Guards only the pointer below, for short copies and swaps.
    mutable std::mutex slot_mu;
    std::shared_ptr<Server> server;

    std::atomic<bool> installing{false};
    std::atomic<bool> closing{false};
};

}  // namespace vantrel::languagetool
