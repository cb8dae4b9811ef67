/*
 * Turns the raw text of a failed cloud transfer into a reason code and a sentence for the user,
 * then reports it. describe_cloud_failure picks the reason by fixed precedence: the caller's
 * missing-folder flag, a dead local daemon, a network error, then the phrase table; words_for maps
 * that reason to the message. The resulting CloudFault feeds the JSON builders and
 * emit_cloud_failure, which logs it and sends it to the host. remote_folder_gone asks the cloud
 * whether a folder still exists; its answer can serve as the flag, but the caller has to pass it
 * in.
 */
#include "vantrel/cloud_sync/faults.hpp"

#include <array>

#include "vantrel/cloud_sync/rules.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/project_lifecycle/cache.hpp"
#include "vantrel/rclone/calls.hpp"
#include "vantrel/rclone/client.hpp"

namespace vantrel::cloud_sync {

namespace {

// Phrases must be lower case, because they are searched for in lowered text. Unused slots hold
// nullptr, and a ninth phrase would not compile until the array size is raised.
struct Pattern {
    const char* reason;
    std::array<const char*, 8> phrases;
};

// Looked at in this order: the first reason with a phrase in the text wins.
constexpr Pattern kPatterns[] = {
    {"backupFailed", {"could not back up", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
    {"localWrite",
     {"could not put", "could not create destination", "could not create a folder beside", nullptr, nullptr, nullptr,
      nullptr, nullptr}},
    {"engine",
     {"daemon not started", "rclone not ready", "sync engine is not ready", "daemon not running",
      "stopped unexpectedly", "rcd startup timed out", "exited while it was starting", nullptr}},
    {"signIn",
     {"couldn't decrypt password", "is it obscured", "unauthorized", "invalid_grant", "token expired",
      "didn't find section in config file", "authentication", nullptr}},
    {"noSpace", {"quota", "insufficient storage", "no space left", "storage full", nullptr, nullptr, nullptr, nullptr}},
    {"permission",
     {"permission denied", "forbidden", "access denied", "read-only file system", nullptr, nullptr, nullptr, nullptr}},
    {"tooSlow", {"timed out after", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
    {"changedDuringTransfer",
     {"hash differ", "corrupted on transfer", "source file is being updated", "sizes differ", nullptr, nullptr, nullptr,
      nullptr}},
    {"notAProject",
     {"missing settings.json", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
    {"notFound",
     {"directory not found", "object not found", "not found", "no such file or directory", nullptr, nullptr, nullptr,
      nullptr}},
};

// A reason without a branch here, such as "failed", gets the general sentence at the end, so a new
// row in kPatterns needs its own line here to be explained.
std::string words_for(std::string_view reason) {
    if (reason == "offline") return "The cloud could not be reached. Check the internet connection; syncing resumes when it is back.";
    if (reason == "remoteFolderMissing")
        return "The project's folder on the cloud is gone: it was moved, renamed or deleted there. Upload the project to "
               "put it back, or restore it from where it went.";
    if (reason == "backupFailed")
        return "The project could not be backed up before the restore, so nothing was restored and the project is as "
               "it was.";
    if (reason == "localWrite") return "The files could not be written on this computer; the project is as it was.";
    if (reason == "signIn") return "The cloud refused the sign-in. Disconnect and connect the account again.";
    if (reason == "noSpace") return "There is not enough free space to finish the transfer.";
    if (reason == "permission") return "Access to a file or folder was refused, on the cloud or on this computer.";
    if (reason == "tooSlow") return "The transfer did not finish in time; it may still be running. Try again later.";
    if (reason == "engine") return "The sync engine (rclone) is not running. It starts again with the next cloud action.";
    if (reason == "changedDuringTransfer") return "A file changed while it was being transferred. Try again.";
    if (reason == "notAProject")
        return "The folder on the cloud holds no complete project: its settings.json is missing. Resolve the sync conflict "
               "on the computer that has a working copy, then try again.";
    if (reason == "notFound") return "A file or folder was not found on the cloud.";
    return "The cloud transfer failed.";
}

// A request to the local rclone daemon that found no one there: the daemon stopped (it was
// killed, it crashed), which no check of the internet connection would mend. A request that
// reached it and then waited too long is not one of these.
bool daemon_unreachable(std::string_view raw) {
    const std::string lower = project_lifecycle::unicode_lower(raw);
    // Both parts are required: the loopback address shows that the request was meant for the local
    // daemon, and one of the connection phrases below shows that it got no proper answer. A
    // timeout with this prefix but none of those phrases returns false.
    if (lower.find("error sending request for url (http://127.0.0.1:") == std::string::npos) return false;
    for (const char* phrase : {"connection refused", "couldn't connect to server", "failed to connect to",
                               "connection reset by peer", "empty reply from server", "recv failure", "send failure"})
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

}  // namespace

CloudFault describe_cloud_failure(std::string_view raw, bool remote_folder_missing) {
    CloudFault f;
    f.raw = std::string(raw);
    if (remote_folder_missing) {
        f.reason = "remoteFolderMissing";
    } else if (daemon_unreachable(raw)) {
        f.reason = "engine";
    } else if (classify_network_error(raw)) {
        f.reason = "offline";
    } else {
        const std::string lower = project_lifecycle::unicode_lower(raw);
        for (const auto& p : kPatterns) {
            for (const char* phrase : p.phrases)
                if (phrase && lower.find(phrase) != std::string::npos) {
                    f.reason = p.reason;
                    break;
                }
            // The break above leaves only the phrase loop; this one stops the table walk, so a
            // later row cannot overwrite the first match.
            if (!f.reason.empty()) break;
        }
        if (f.reason.empty()) f.reason = "failed";
    }
    f.message = words_for(f.reason);
    return f;
}

// True only when the parent folder was listed successfully and holds no directory of that name.
// Every doubtful case, such as a path without a colon, a bare remote or an rclone error, gives
// false, so a failed lookup is not mistaken for a deleted folder.
bool remote_folder_gone(const rclone::RcloneEngine& engine, const std::string& remote_path) {
    std::string path = remote_path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto colon = path.find(':');
    if (colon == std::string::npos) return false;
    const auto slash = path.rfind('/');
    // "drive:a/b/" loses its last slash and splits into parent "drive:a" and name "b"; "drive:b"
    // has no slash after the colon and splits into "drive:" and "b". "drive:" alone leaves an
    // empty name, and there is no parent to list.
    const std::string parent = slash == std::string::npos || slash < colon ? path.substr(0, colon + 1) : path.substr(0, slash);
    const std::string name = slash == std::string::npos || slash < colon ? path.substr(colon + 1) : path.substr(slash + 1);
    if (name.empty()) return false;
    try {
        rclone::RcClient client = rclone::RcClient::from_engine(engine);
        for (const auto& item : rclone::rc_list(client, parent))
            if (item.is_dir && item.name == name) return false;
        return true;
    } catch (const rclone::RcloneError&) {
        return false;
    }
}

nlohmann::ordered_json fault_details(const CloudFault& fault) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["reason"] = fault.reason;
    j["raw"] = fault.raw;
    return j;
}

nlohmann::ordered_json failure_status_json(const std::optional<std::string>& root, const CloudFault& fault) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = "error";
    // Without a root the key is still present, with a null value, so a reader need not test
    // whether it exists.
    j["projectRoot"] = root ? nlohmann::ordered_json(*root) : nlohmann::ordered_json(nullptr);
    j["message"] = fault.message;
    j["reason"] = fault.reason;
    // The raw text goes under "details" here but under "raw" in fault_details, so readers of the
    // two objects need different keys.
    j["details"] = fault.raw;
    return j;
}

void emit_cloud_failure(SyncHost& host, const std::optional<std::string>& root, const CloudFault& fault) {
    logging::warn(kLogTarget, "cloud-sync: {} failed ({}): {}", root.value_or("cloud action"), fault.reason, fault.raw);
    host.emit_event("cloud_sync_status", failure_status_json(root, fault));
}

}  // namespace vantrel::cloud_sync
