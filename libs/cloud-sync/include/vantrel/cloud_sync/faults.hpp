#pragma once
// Cloud failures as the writer reads them: rclone's own text names what failed inside rclone, not
// what happened to the writer's project (a moved remote folder surfaces as a hash mismatch, for
// one). Each failure gets a reason, a sentence in the writer's words, and keeps rclone's text for
// the details and the log.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vantrel/cloud_sync/host.hpp"
#include "vantrel/rclone/engine.hpp"

namespace vantrel::cloud_sync {

struct CloudFault {
    /// "offline", "remoteFolderMissing", "signIn", "noSpace", "permission", "notFound", "tooSlow",
    /// "engine", "changedDuringTransfer", "notAProject", "backupFailed", "localWrite" or "failed".
    std::string reason;
    /// What happened, in the writer's words (English; the window shows its own translation of
    /// the reason).
    std::string message;
    /// rclone's text as it came.
    std::string raw;
};

/// The reason and words for a failure text; `remote_folder_missing` when the caller found the
/// project's folder gone from the remote, which explains any text. Never fails.
CloudFault describe_cloud_failure(std::string_view raw, bool remote_folder_missing = false);

/// True only when the remote answers that the folder `remote_path` ("name:base/folder") is not
/// there; false when it is, or when the remote cannot be asked. Never throws.
bool remote_folder_gone(const rclone::RcloneEngine& engine, const std::string& remote_path);

/// {"reason", "raw"}: the details of a command error or status.
nlohmann::ordered_json fault_details(const CloudFault& fault);

/// The "error" status of `root` in the writer's words: {"kind", "projectRoot", "message",
/// "reason", "details"} (details: rclone's text).
nlohmann::ordered_json failure_status_json(const std::optional<std::string>& root, const CloudFault& fault);

/// Sends the "error" status of `root` in the writer's words, with "reason" and "details" (rclone's
/// text), and logs rclone's text.
void emit_cloud_failure(SyncHost& host, const std::optional<std::string>& root, const CloudFault& fault);

}  // namespace vantrel::cloud_sync
