/*
 * Turns typed arguments into JSON bodies, posts them through an RcClient and checks the shape of
 * the replies it reads before handing out typed values. Long transfers go in two stages: rc_bisync
 * or rc_sync_copy yields a job id, and that id is what wait_job, rc_job_status, rc_core_stats and
 * rc_job_stop take. Defining a remote is a dialogue: the `state` of each ConfigQuestion goes back
 * to rc_config_continue together with the answer. Nothing is remembered here between calls, so the
 * caller keeps job ids and dialogue states.
 */
#include "vantrel/rclone/calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <thread>

#include "vantrel/logging/log.hpp"
#include "vantrel/platform/json.hpp"

namespace vantrel::rclone {

namespace {

constexpr const char* kLog = "rclone";

// Gives a malformed reply the Http kind, like a transport failure. Being [[noreturn]], it can end
// a function that returns a value, as the u64 lambda in parse_job_stats does.
[[noreturn]] void decode_fail(const std::string& what) {
    throw RcloneError::http("error decoding response body: " + what);
}

// The result refers into `obj`, so the reply must outlive it. A member that is present but null is
// returned, not refused; the type check is left to the caller.
const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) decode_fail("expected an object");
    auto it = obj.find(key);
    if (it == obj.end()) decode_fail(fmt::format("missing field `{}`", key));
    return *it;
}

std::uint64_t job_id_of(const nlohmann::json& reply) {
    const auto& v = member(reply, "jobid");
    // The unsigned test comes first so that ids above the signed range pass without a signed
    // conversion. A signed value passes when it is not negative: 42 is accepted, -1 and 42.0 are
    // refused.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        decode_fail("invalid type for `jobid`");
    return v.get<std::uint64_t>();
}

void add_filter(nlohmann::ordered_json& body, const std::vector<std::string>& rules) {
    FilterRules f = filter_rules_split(rules);
    // The test is on the split rules, not the raw list: a list holding only blank rules adds no
    // key.
    if (!f.empty()) body["_filter"] = to_json(f);
}

}  // namespace

nlohmann::ordered_json bisync_body(const BisyncRequest& r) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["path1"] = r.path1;
    b["path2"] = r.path2;
    b["resync"] = r.resync;
    // Optional settings are left out rather than sent as null, so the daemon's own defaults apply.
    // The tests below ask whether a value is present, so a max_delete of 0 is sent as 0.
    if (r.force) b["force"] = true;
    b["resilient"] = true;
    b["recover"] = true;
    b["checksum"] = true;
    if (r.max_delete) b["maxDelete"] = *r.max_delete;
    if (r.workdir) b["workdir"] = *r.workdir;
    if (r.max_lock) b["maxLock"] = *r.max_lock;
    // Makes the daemon reply at once with a `jobid` instead of when the sync ends; job_id_of
    // relies on that member.
    b["_async"] = true;
    add_filter(b, r.rules);
    return b;
}

nlohmann::ordered_json copy_body(const std::string& src, const std::string& dst, const std::vector<std::string>& rules) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["srcFs"] = src;
    b["dstFs"] = dst;
    b["_async"] = true;
    add_filter(b, rules);
    return b;
}

// A returned id only means the daemon accepted the job. Whether the sync worked shows later, in
// the JobStatus.
std::uint64_t rc_bisync(RcClient& client, const BisyncRequest& request) {
    auto id = job_id_of(client.post("sync/bisync", bisync_body(request)));
    logging::debug(kLog, "sync/bisync started: jobid={}", id);
    return id;
}

std::uint64_t rc_sync_copy(RcClient& client, const std::string& src, const std::string& dst,
                           const std::vector<std::string>& rules) {
    auto id = job_id_of(client.post("sync/copy", copy_body(src, dst, rules)));
    logging::debug(kLog, "sync/copy started: jobid={}", id);
    return id;
}

// Strict about the members every job reports, lenient about `output`: when it is absent or null,
// as for a job that yields no result, the optional stays empty.
JobStatus parse_job_status(const nlohmann::json& reply) {
    JobStatus s;
    const auto& id = member(reply, "id");
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0) decode_fail("invalid type for `id`");
    s.id = id.get<std::uint64_t>();
    const auto& fin = member(reply, "finished");
    const auto& ok = member(reply, "success");
    const auto& err = member(reply, "error");
    if (!fin.is_boolean()) decode_fail("invalid type for `finished`");
    if (!ok.is_boolean()) decode_fail("invalid type for `success`");
    if (!err.is_string()) decode_fail("invalid type for `error`");
    s.finished = fin.get<bool>();
    s.success = ok.get<bool>();
    // Only the error is stripped of escape sequences; the texts under `output` are kept as
    // received.
    s.error = strip_ansi(err.get<std::string>());
    auto it = reply.find("output");
    if (it != reply.end() && !it->is_null()) {
        if (!it->is_object()) decode_fail("invalid type for `output`");
        BisyncOutput o;
        // Leaves the field empty when the key is absent or null, but a value of another type still
        // fails the whole reply.
        auto text = [&](const char* key, std::string& into) {
            auto m = it->find(key);
            if (m == it->end() || m->is_null()) return;
            if (!m->is_string()) decode_fail(fmt::format("invalid type for `{}`", key));
            into = m->get<std::string>();
        };
        text("output", o.output);
        text("basePath", o.base_path);
        text("session", o.session);
        s.output = std::move(o);
    }
    return s;
}

JobStats parse_job_stats(const nlohmann::json& reply) {
    if (!reply.is_object()) decode_fail("expected an object");
    JobStats s;
    // Absent or null counts as 0. A number written with an exponent or fraction parses as floating
    // point and is cut to a whole one: 1.5e3 gives 1500, 1536.7 gives 1536. Negative numbers and
    // other types throw.
    auto u64 = [&](const char* key) -> std::uint64_t {
        auto it = reply.find(key);
        if (it == reply.end() || it->is_null()) return 0;
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
        if (it->is_number_float() && it->get<double>() >= 0) return static_cast<std::uint64_t>(it->get<double>());
        decode_fail(fmt::format("invalid type for `{}`", key));
    };
    s.bytes = u64("bytes");
    s.total_bytes = u64("totalBytes");
    // Unlike the counters, `eta` and `lastError` are skipped when they have another type. A null
    // eta, sent while no estimate exists, thus leaves the optional empty.
    if (auto it = reply.find("eta"); it != reply.end() && it->is_number()) s.eta = it->get<double>();
    if (auto it = reply.find("lastError"); it != reply.end() && it->is_string()) s.last_error = it->get<std::string>();
    return s;
}

JobStatus rc_job_status(RcClient& client, std::uint64_t job_id) {
    // The nested braces make an object, not an array, because the inner pair starts with a string.
    nlohmann::ordered_json b = {{"jobid", job_id}};
    return parse_job_status(client.post("job/status", b));
}

// Needed by a caller that gives up on a job, since wait_job leaves it running after a time-out.
// The reply's content is ignored, but a failed request throws.
void rc_job_stop(RcClient& client, std::uint64_t job_id) {
    nlohmann::ordered_json b = {{"jobid", job_id}};
    (void)client.post("job/stop", b);
}

JobStats rc_core_stats(RcClient& client, std::uint64_t job_id) {
    // The daemon counts each job's transfers under the group "job/<id>", for example "job/42".
    // Without the group the figures would cover all its transfers together.
    nlohmann::ordered_json b = {{"group", "job/" + std::to_string(job_id)}};
    return parse_job_stats(client.post("core/stats", b));
}

JobStatus wait_job(RcClient& client, std::uint64_t job_id, std::chrono::milliseconds poll,
                   std::chrono::milliseconds timeout) {
    // The steady clock keeps the deadline unaffected by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        // Checked before each request, so a zero time-out throws without asking at all. The pause
        // below is not shortened to fit, so the error can come up to one pause and one request
        // after the deadline.
        if (now >= deadline)
            throw RcloneError::job_failed(fmt::format("job {} timed out after {}s", job_id,
                                                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
        JobStatus s = rc_job_status(client, job_id);
        if (s.finished) return s;
        // `now` was taken before the request, so the time the request itself took does not
        // lengthen this pause.
        std::this_thread::sleep_for(job_poll_pause(now - start, poll));
    }
}

std::chrono::milliseconds job_poll_pause(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds poll) {
    // With a `poll` of 1000 ms: 60 ms elapsed gives 3, raised to 5; 2 s gives 100; 60 s gives
    // 3000, cut to 1000.
    const auto part = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) / 20;
    // std::clamp requires the lower bound not to exceed the upper. Taking the smaller of `poll`
    // and 5 ms ensures this: a poll of 2 ms gives the range 2 to 2.
    return std::clamp(part, std::min(poll, std::chrono::milliseconds(5)), poll);
}

std::vector<RcItem> rc_list(RcClient& client, const std::string& fs) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["fs"] = fs;
    b["remote"] = "";
    // Uses post_raw because post throws on any status outside 2xx, while here one such failure has
    // to become an empty list.
    auto [status, body] = client.post_raw("operations/list", b.dump());
    if (status < 200 || status > 299) {
        // Only a folder that does not exist lists as empty. Any other failure is an error: taking
        // it for an empty folder could sync a project into another project's folder.
        std::string text = rc_error_text(body);
        // Depends on the wording of the daemon's error text. If that wording changed, a missing
        // folder would throw instead of listing as empty.
        if (text.find("directory not found") != std::string::npos) return {};
        throw RcloneError::rc("rc/operations/list HTTP error: " + text);
    }
    nlohmann::json reply;
    try {
        reply = platform::parse_json(body);
    } catch (const nlohmann::json::exception& e) {
        // post does this conversion for the other calls; here it must be done by hand so that
        // callers still meet only RcloneError for bad JSON.
        decode_fail(e.what());
    }
    const auto& list = member(reply, "list");
    if (!list.is_array()) decode_fail("invalid type for `list`");
    std::vector<RcItem> out;
    for (const auto& e : list) {
        const auto& name = member(e, "Name");
        const auto& dir = member(e, "IsDir");
        // One malformed entry fails the whole listing, so a caller never takes a partial list for
        // a complete one.
        if (!name.is_string() || !dir.is_boolean()) decode_fail("invalid list entry");
        out.push_back({name.get<std::string>(), dir.get<bool>()});
    }
    return out;
}

bool rc_stat(RcClient& client, const std::string& fs, const std::string& remote) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["fs"] = fs;
    b["remote"] = remote;
    auto reply = client.post("operations/stat", b);
    if (!reply.is_object()) decode_fail("expected an object");
    auto it = reply.find("item");
    // The daemon reports a missing entry as a null `item` in a successful reply. False therefore
    // means it looked and found nothing; failures throw.
    if (it == reply.end() || it->is_null()) return false;
    const auto& name = member(*it, "Name");
    const auto& dir = member(*it, "IsDir");
    if (!name.is_string() || !dir.is_boolean()) decode_fail("invalid item");
    return true;
}

// Check `failure` first: when it is set, `exists` is false only because the answer is unknown.
StatAnswer rc_stat(const RcloneEngine& engine, const std::string& fs, const std::string& remote) {
    try {
        // Built inside the try so that a daemon that is not running also ends up as failure text.
        RcClient client = RcClient::from_engine(engine);
        return {rc_stat(client, fs, remote), std::nullopt};
    } catch (const RcloneError& e) {
        return {false, std::string(e.what())};
    }
}

// Sent without `_async`, so the daemon replies only once the copy has ended, and the client's
// time-out covers the whole copy.
void rc_copyfile(RcClient& client, const std::string& src_fs, const std::string& src_remote, const std::string& dst_fs,
                 const std::string& dst_remote) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["srcFs"] = src_fs;
    b["srcRemote"] = src_remote;
    b["dstFs"] = dst_fs;
    b["dstRemote"] = dst_remote;
    (void)client.post("operations/copyfile", b);
}

void rc_mkdir(RcClient& client, const std::string& fs) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["fs"] = fs;
    // An empty `remote` means the folder that `fs` itself names.
    b["remote"] = "";
    (void)client.post("operations/mkdir", b);
}

// A non-empty `Error` is returned for the caller to show, not thrown; only a reply of the wrong
// shape throws.
ConfigQuestion parse_config_question(const nlohmann::json& reply) {
    ConfigQuestion q;
    const auto& state = member(reply, "State");
    const auto& error = member(reply, "Error");
    if (!state.is_string()) decode_fail("invalid type for `State`");
    if (!error.is_string()) decode_fail("invalid type for `Error`");
    q.state = state.get<std::string>();
    q.error = error.get<std::string>();
    auto it = reply.find("Option");
    q.option = it == reply.end() ? nlohmann::json(nullptr) : *it;
    return q;
}

ConfigQuestion rc_config_create(RcClient& client, const std::string& name, const std::string& type) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["name"] = name;
    b["type"] = type;
    b["parameters"] = nlohmann::ordered_json::object();
    // `nonInteractive` makes rclone hand each question back in the reply instead of asking on a
    // terminal.
    b["opt"] = {{"all", true}, {"nonInteractive", true}};
    return parse_config_question(client.post("config/create", b));
}

namespace {

// A step that asks for one of the type's own options carries the state "*all-set,<index>,...",
// where <index> counts the options as "config/providers" lists them.
std::optional<std::size_t> asked_option_index(const std::string& state) {
    constexpr std::string_view prefix = "*all-set,";
    if (!state.starts_with(prefix)) return std::nullopt;
    std::size_t i = prefix.size(), index = 0;
    const std::size_t start = i;
    while (i < state.size() && std::isdigit(static_cast<unsigned char>(state[i]))) {
        index = index * 10 + static_cast<std::size_t>(state[i] - '0');
        // Checked after each digit, so `index` is at most 100000 before the next multiplication
        // and cannot overflow, however long the digits run.
        if (index > 100000) return std::nullopt;
        ++i;
    }
    // The number must be non-empty and end at a comma or the end of the state: "*all-set,3,false"
    // and "*all-set,3" give 3, "*all-set,,x" and "*all-set,3x" give none.
    if (i == start || (i < state.size() && state[i] != ',')) return std::nullopt;
    return index;
}

}  // namespace

bool rc_config_asks_password(RcClient& client, const std::string& type, const std::string& state) {
    const auto index = asked_option_index(state);
    // Decided from the state alone, which spares fetching the long provider list for questions
    // that are not about an option.
    if (!index) return false;
    const auto reply = client.post("config/providers", nlohmann::ordered_json::object());
    const auto& providers = member(reply, "providers");
    if (!providers.is_array()) decode_fail("invalid type for `providers`");
    for (const auto& p : providers) {
        if (!p.is_object()) continue;
        // The `contains` tests are required: operator[] on a const JSON object has undefined
        // behaviour for a missing key.
        const bool named = (p.contains("Prefix") && p["Prefix"] == type) || (p.contains("Name") && p["Name"] == type);
        if (!named) continue;
        const auto& options = member(p, "Options");
        // The index counts from 0, so one equal to the list's size is already past the end.
        if (!options.is_array() || *index >= options.size()) return false;
        const auto& option = options[*index];
        return option.is_object() && option.value("IsPassword", false);
    }
    return false;
}

// Obscuring is reversible and only hides the text from a casual glance. A failure throws, which
// stops rc_config_continue before it sends anything to "config/create".
std::string rc_obscure(RcClient& client, const std::string& clear) {
    nlohmann::ordered_json b = {{"clear", clear}};
    const auto reply = client.post("core/obscure", b);
    const auto& v = member(reply, "obscured");
    if (!v.is_string()) decode_fail("invalid type for `obscured`");
    return v.get<std::string>();
}

ConfigQuestion rc_config_continue(RcClient& client, const std::string& name, const std::string& type,
                                  const std::string& state, const std::string& answer) {
    // rclone keeps a password only in its obscured form and reads it back that way: a clear
    // answer would sit readable in rclone.conf and make the remote unusable.
    const std::string result =
        !answer.empty() && rc_config_asks_password(client, type, state) ? rc_obscure(client, answer) : answer;
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["name"] = name;
    b["type"] = type;
    // Stays empty because the answer travels in `opt` as `result`, matched to its question by
    // `state`.
    b["parameters"] = nlohmann::ordered_json::object();
    nlohmann::ordered_json opt = nlohmann::ordered_json::object();
    opt["all"] = true;
    opt["continue"] = true;
    opt["nonInteractive"] = true;
    opt["result"] = result;
    opt["state"] = state;
    b["opt"] = std::move(opt);
    return parse_config_question(client.post("config/create", b));
}

void rc_config_delete(RcClient& client, const std::string& name) {
    nlohmann::ordered_json b = {{"name", name}};
    (void)client.post("config/delete", b);
}

// The first part that differs decides: 1.74.3 is at least 1.60.5 because 74 exceeds 60, whatever
// the patch. 1.60.1 is not at least 1.60.2.
bool RcloneVersion::at_least(int maj, int min, int pat) const {
    if (major != maj) return major > maj;
    if (minor != min) return minor > min;
    return patch >= pat;
}

// Skips to the first digit, then reads up to three numbers joined by dots. "v1.60.1-DEV" gives 1,
// 60, 1 and keeps the full text; "v1.74" gives patch 0.
std::optional<RcloneVersion> parse_rclone_version(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    int parts[3] = {0, 0, 0};
    int n = 0;
    while (n < 3 && i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        int v = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            v = v * 10 + (text[i] - '0');
            // Keeps `v` far below the limit of int; a longer number makes the whole text
            // unreadable rather than wrapping round.
            if (v > 100000) return std::nullopt;
            ++i;
        }
        parts[n++] = v;
        if (i < text.size() && text[i] == '.') ++i;
        else break;
    }
    // A major number alone, as in "v2", is not accepted as a version.
    if (n < 2) return std::nullopt;
    return RcloneVersion{text, parts[0], parts[1], parts[2]};
}

RcloneVersion rc_core_version(RcClient& client) {
    auto reply = client.post("core/version", nlohmann::ordered_json::object());
    const auto& v = member(reply, "version");
    if (!v.is_string()) decode_fail("invalid type for `version`");
    auto parsed = parse_rclone_version(v.get<std::string>());
    // Throws rather than returning 0.0.0, which at_least would treat as a very old daemon.
    if (!parsed) decode_fail("unreadable version " + v.get<std::string>());
    return *parsed;
}

}  // namespace vantrel::rclone
