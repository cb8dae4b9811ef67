#pragma once
// The remote-control calls of the daemon used by cloud sync: asynchronous jobs and their status,
// single-file operations, remote configuration, and the daemon's version. Every call is one POST
// through RcClient::post and throws RcloneError as that function says, plus Http when a 2xx
// reply does not have the shape the call expects.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/rclone/client.hpp"

namespace vantrel::rclone {

// ---- asynchronous jobs ----

struct BisyncRequest {
    std::string path1;
    std::string path2;
    bool resync = false;
    bool force = false;
    std::optional<std::int64_t> max_delete;
    std::vector<std::string> rules;
    std::optional<std::string> workdir;
    std::optional<std::string> max_lock;
};
/// The body of "sync/bisync": path1, path2, resync, force (only when true), resilient, recover,
/// checksum (always true), maxDelete, workdir, maxLock (only when given), _async true, _filter
/// (only when a list is not empty).
nlohmann::ordered_json bisync_body(const BisyncRequest& request);
/// The body of "sync/copy": srcFs, dstFs, _async true, _filter when not empty.
nlohmann::ordered_json copy_body(const std::string& src, const std::string& dst, const std::vector<std::string>& rules);

std::uint64_t rc_bisync(RcClient& client, const BisyncRequest& request);
std::uint64_t rc_sync_copy(RcClient& client, const std::string& src, const std::string& dst,
                           const std::vector<std::string>& rules);

struct BisyncOutput {
    std::string output;
    std::string base_path;
    std::string session;
};

struct JobStatus {
    std::uint64_t id = 0;
    bool finished = false;
    bool success = false;
    /// Free of terminal escape sequences.
    std::string error;
    std::optional<BisyncOutput> output;
};
/// Reads a "job/status" reply. Throws RcloneError::http when a required member is missing or has
/// the wrong type.
JobStatus parse_job_status(const nlohmann::json& reply);

struct JobStats {
    std::uint64_t bytes = 0;
    std::uint64_t total_bytes = 0;
    std::optional<double> eta;
    std::string last_error;
};
JobStats parse_job_stats(const nlohmann::json& reply);

JobStatus rc_job_status(RcClient& client, std::uint64_t job_id);
void rc_job_stop(RcClient& client, std::uint64_t job_id);
JobStats rc_core_stats(RcClient& client, std::uint64_t job_id);

/// The pause before the next status poll of a job that has run for `elapsed`: a twentieth of
/// that time, 5 ms at least (or `poll` when shorter), `poll` at most. A job's end is then seen
/// within a twentieth of its running time, at the cost of about sixty requests to the local daemon
/// in a job's first minute.
std::chrono::milliseconds job_poll_pause(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds poll);

/// Polls "job/status" at once and then again after each job_poll_pause until the job reports
/// finished (answered whatever its success). Throws the status request's error, or JobFailed "job {} timed out after
/// {}s" (whole seconds of `timeout`) once the deadline has passed; the job is never stopped.
JobStatus wait_job(RcClient& client, std::uint64_t job_id, std::chrono::milliseconds poll,
                   std::chrono::milliseconds timeout);

// ---- single-file operations ----

struct RcItem {
    std::string name;
    bool is_dir = false;
};

/// The immediate entries of `fs`. A folder that does not exist lists as empty; every other
/// failure (a missing remote, a permission problem, the network) throws.
std::vector<RcItem> rc_list(RcClient& client, const std::string& fs);
/// Whether `remote` exists under `fs`.
bool rc_stat(RcClient& client, const std::string& fs, const std::string& remote);
/// The adapter used by cloud sync: builds its own client; answers whether the entry exists, or
/// the failure's display text.
struct StatAnswer {
    bool exists = false;
    std::optional<std::string> failure;
};
StatAnswer rc_stat(const RcloneEngine& engine, const std::string& fs, const std::string& remote);
void rc_copyfile(RcClient& client, const std::string& src_fs, const std::string& src_remote,
                 const std::string& dst_fs, const std::string& dst_remote);
void rc_mkdir(RcClient& client, const std::string& fs);

// ---- remote configuration ----

struct ConfigQuestion {
    std::string state;
    nlohmann::json option;  // null when there is no further question
    std::string error;
};
ConfigQuestion parse_config_question(const nlohmann::json& reply);
/// The first step of defining a remote. Asks every question of the remote type (not only the
/// ones after its configuration), so that a type's own parameters are stored.
ConfigQuestion rc_config_create(RcClient& client, const std::string& name, const std::string& type);
/// The next step with the writer's `answer` to the question of `state`. An answer to a password
/// question (an option of the type marked IsPassword) is sent obscured, as rclone stores it; an
/// empty answer is sent as it is.
ConfigQuestion rc_config_continue(RcClient& client, const std::string& name, const std::string& type,
                                  const std::string& state, const std::string& answer);
/// Whether `state` asks for one of the type's options that rclone marks as a password.
bool rc_config_asks_password(RcClient& client, const std::string& type, const std::string& state);
/// The obscured form of `clear` ("core/obscure"), as rclone.conf holds passwords.
std::string rc_obscure(RcClient& client, const std::string& clear);
void rc_config_delete(RcClient& client, const std::string& name);

// ---- the daemon's version ----

struct RcloneVersion {
    std::string text;  // as the daemon reports it, e.g. "v1.60.1-DEV"
    int major = 0;
    int minor = 0;
    int patch = 0;
    bool at_least(int maj, int min, int pat = 0) const;
};
/// Parses "v1.74.3", "1.60.1-DEV" and the like; none when no version number is found.
std::optional<RcloneVersion> parse_rclone_version(const std::string& text);
RcloneVersion rc_core_version(RcClient& client);

}  // namespace vantrel::rclone
