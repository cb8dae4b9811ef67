// A stand-in for an rclone 1.74 remote-control daemon, for the tests: it answers the
// remote-control calls the application makes (with the request and reply shapes and the log
// texts of that version) on 127.0.0.1, over `local`/`alias` remotes of its configuration file.
// Started as `rclone rcd --rc-addr 127.0.0.1:<port> --config <file>` with the credentials in
// RCLONE_RC_USER / RCLONE_RC_PASS, like the real program. Jobs run to their end before the start
// call answers.
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <functional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string g_config;
std::string g_user, g_pass;
// The request handler holds this around dispatch, so job numbers, stored jobs, the configuration
// file and the synced folders are touched by one call at a time.
std::mutex g_mu;
std::uint64_t g_next_job = 1;
std::map<std::uint64_t, json> g_jobs;

// Encodes the credentials for the Basic header. bits tracks how many unread bits remain, offset by
// 6. For "M" (77) the loop emits 77 >> 2 = 19, "T", leaving bits at -4; the tail shifts in zeros
// and emits 16, "Q"; padding gives "TQ==".
std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -6;
    for (unsigned char c : in) {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out.push_back(t[(val >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    if (bits > -6) out.push_back(t[((val << 8) >> (bits + 8)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return out;
}

// Thrown by dispatch and its helpers to answer with a given HTTP status. A job that fails is
// different: it answers 200 with a job id, and the failure is stored in the job's status.
struct RcFailure {
    int status;
    std::string error;
};

// A file that cannot be opened reads as an empty string, so a configuration file that does not
// exist yet yields no remotes.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// [name] sections of the configuration file: key = value pairs.
std::map<std::string, std::map<std::string, std::string>> read_config() {
    std::map<std::string, std::map<std::string, std::string>> out;
    std::istringstream in(read(g_config));
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            // Creates the entry even if no keys follow, so an empty section still counts as a
            // known remote.
            out[section];
            continue;
        }
        // The separator must be exactly " = ", as write_config puts it. Lines without it, or
        // before the first section, are skipped.
        auto eq = line.find(" = ");
        if (eq != std::string::npos && !section.empty()) out[section][line.substr(0, eq)] = line.substr(eq + 3);
    }
    return out;
}

// Rewrites the whole file from the map, so callers read, change one section and write back.
// Anything read_config skipped, such as comment lines, is lost in the process.
void write_config(const std::map<std::string, std::map<std::string, std::string>>& cfg) {
    std::string s;
    for (const auto& [name, keys] : cfg) {
        s += "[" + name + "]\n";
        for (const auto& [k, v] : keys) s += k + " = " + v + "\n";
        s += "\n";
    }
    write(g_config, s);
}

// Maps "name:path" to a local folder. With an alias "drive" pointing at /tmp/r, "drive:Books/A"
// becomes /tmp/r/Books/A; a remote of another type starts from "/". Text with no colon or with a
// leading "/" is taken as a local path, so an absolute path may itself contain colons.
fs::path resolve(const std::string& fs_text) {
    auto colon = fs_text.find(':');
    if (colon == std::string::npos || fs_text.starts_with("/")) return fs::path(fs_text);
    const std::string name = fs_text.substr(0, colon), rest = fs_text.substr(colon + 1);
    auto cfg = read_config();
    auto it = cfg.find(name);
    if (it == cfg.end()) throw RcFailure{500, "didn't find section in config file"};
    std::string base = it->second["type"] == "alias" ? it->second["remote"] : std::string("/");
    fs::path p = fs::path(base) / rest;
    return p.lexically_normal();
}

// rclone's filter patterns: without a leading "/" a pattern matches at any folder level; "*" stays
// within a name, "**" crosses folders.
bool glob(const std::string& pat, std::size_t pi, const std::string& s, std::size_t si) {
    // Matches pat from pi against s from si and succeeds only if both are used up. "**" is tested
    // before "*", which would otherwise take its first star and stop at a slash.
    while (pi < pat.size()) {
        if (pat.compare(pi, 2, "**") == 0) {
            for (std::size_t k = si; k <= s.size(); ++k)
                if (glob(pat, pi + 2, s, k)) return true;
            return false;
        }
        if (pat[pi] == '*') {
            for (std::size_t k = si; k <= s.size(); ++k) {
                if (glob(pat, pi + 1, s, k)) return true;
                if (k < s.size() && s[k] == '/') break;
            }
            return false;
        }
        if (pat[pi] == '?') {
            if (si >= s.size() || s[si] == '/') return false;
            ++pi, ++si;
            continue;
        }
        // A backslash makes the next character literal. A lone one at the end of the pattern is
        // matched as itself.
        if (pat[pi] == '\\' && pi + 1 < pat.size()) ++pi;
        if (si >= s.size() || s[si] != pat[pi]) return false;
        ++pi, ++si;
    }
    return si == s.size();
}

// An anchored pattern is tried once, from the root. Others are tried from the start and after each
// slash: "*.tmp" fails on "a/b.tmp" from position 0, because the star cannot cross the slash, but
// matches from position 2.
bool matches(const std::string& pattern, const std::string& rel) {
    if (pattern.starts_with("/")) return glob(pattern.substr(1), 0, rel, 0);
    if (glob(pattern, 0, rel, 0)) return true;
    for (std::size_t i = 0; i < rel.size(); ++i)
        if (rel[i] == '/' && glob(pattern, 0, rel, i + 1)) return true;
    return false;
}

// An include match wins over an exclude match. A path that matches neither list is kept only when
// there are no include rules, so a single include rule turns the filter into a list of what is
// allowed.
struct Filter {
    std::vector<std::string> include, exclude;
    bool keeps(const std::string& rel) const {
        for (const auto& p : include)
            if (matches(p, rel)) return true;
        for (const auto& p : exclude)
            if (matches(p, rel)) return false;
        return include.empty();
    }
};

Filter filter_of(const json& body) {
    Filter f;
    if (body.contains("_filter")) {
        const auto& j = body["_filter"];
        if (j.contains("IncludeRule")) f.include = j["IncludeRule"].get<std::vector<std::string>>();
        if (j.contains("ExcludeRule")) f.exclude = j["ExcludeRule"].get<std::vector<std::string>>();
    }
    return f;
}

// Snapshot of the kept files, keyed by relative path with forward slashes and holding their full
// contents, so that changes are found by comparing contents and not times. A root that is not a
// folder gives an empty snapshot.
std::map<std::string, std::string> files_of(const fs::path& root, const Filter& f) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file()) continue;
        std::string rel = it->path().lexically_relative(root).generic_string();
        if (f.keeps(rel)) out[rel] = read(it->path());
    }
    return out;
}

void copy_one(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Stores the end state at once, so the first job/status call already sees finished as true. The
// output text is nested in an object, and that object is left empty when there is nothing to
// report.
json finish_job(bool success, const std::string& error, const std::string& output) {
    std::uint64_t id = g_next_job++;
    json st = {{"id", id}, {"finished", true}, {"success", success}, {"error", error}, {"group", "job/" + std::to_string(id)}};
    st["output"] = output.empty() ? json::object() : json{{"output", output}};
    g_jobs[id] = st;
    return {{"jobid", id}};
}

json sync_copy(const json& body) {
    const fs::path src = resolve(body.at("srcFs")), dst = resolve(body.at("dstFs"));
    // A missing source is a failed job and not a failed call: the caller still gets a job id and
    // learns of the error from job/status.
    if (!fs::exists(src)) return finish_job(false, "directory not found", "");
    for (const auto& [rel, data] : files_of(src, filter_of(body))) copy_one(src / rel, dst / rel);
    // Needed when the source has no files to copy, since copy_one would then never have created
    // the destination.
    fs::create_directories(dst);
    return finish_job(true, "", "");
}

// Names the record of the last successful run of this pair. It lies beside the configuration file,
// outside both synced folders: /a/b and /c become "_a_b.._c.lst".
fs::path listing_path(const fs::path& p1, const fs::path& p2) {
    auto enc = [](std::string s) {
        for (char& c : s)
            if (c == '/' || c == ':') c = '_';
        return s;
    };
    return fs::path(g_config).parent_path() / "bisync" / (enc(p1.string()) + ".." + enc(p2.string()) + ".lst");
}

// Compares both folders with the listing of the last successful run, carries changes across and
// writes a new listing. A resync needs no listing and merges the folders instead. Failures return
// before any file is copied or removed and leave the old listing in place.
json bisync(const json& body) {
    const fs::path p1 = resolve(body.at("path1")), p2 = resolve(body.at("path2"));
    const Filter f = filter_of(body);
    const bool resync = body.value("resync", false);
    std::string log;
    auto note = [&](const std::string& line) { log += "NOTICE: " + line + "\n"; };
    fs::create_directories(p2);
    const fs::path lst = listing_path(p1, p2);
    auto a = files_of(p1, f), b = files_of(p2, f);
    // The merge deletes nothing. Path1 wins where contents differ, and files found only on Path2
    // are copied over, so a file deleted on Path1 since the last run comes back.
    if (resync) {
        for (const auto& [rel, data] : a)
            if (!b.contains(rel) || b[rel] != data) copy_one(p1 / rel, p2 / rel);
        for (const auto& [rel, data] : b)
            if (!a.contains(rel)) copy_one(p2 / rel, p1 / rel);
    } else {
        if (!fs::exists(lst))
            return finish_job(false,
                              "bisync aborted: cannot find prior Path1 or Path2 listings, likely due to critical error on "
                              "prior run",
                              "ERROR : Bisync critical error: cannot find prior Path1 or Path2 listings\n");
        json prior = json::parse(read(lst));
        // The union includes paths known only from the prior listing; without them a file deleted
        // on both sides would not be visited.
        std::set<std::string> all;
        for (const auto& [rel, _] : a) all.insert(rel);
        for (const auto& [rel, _] : b) all.insert(rel);
        for (auto it = prior.begin(); it != prior.end(); ++it) all.insert(it.key());
        int deletes = 0;
        // Actions are collected first and run after the delete check, so a run that aborts has
        // changed no file.
        std::vector<std::function<void()>> actions;
        for (const auto& rel : all) {
            const bool in_prior = prior.contains(rel);
            const bool in1 = a.contains(rel), in2 = b.contains(rel);
            // A file present on this side has changed if it is new or its content differs from the
            // listing; an absent one has changed if the listing had it. So prior "x", Path1 "y"
            // and Path2 missing means changed on both sides.
            const bool ch1 = in1 ? (!in_prior || prior[rel] != a[rel]) : in_prior;
            const bool ch2 = in2 ? (!in_prior || prior[rel] != b[rel]) : in_prior;
            if (!ch1 && !ch2) continue;
            if (ch1 && !ch2) {
                if (in1) actions.push_back([=] { copy_one(p1 / rel, p2 / rel); });
                else {
                    ++deletes;
                    actions.push_back([=] { fs::remove(p2 / rel); });
                }
            } else if (!ch1 && ch2) {
                if (in2) actions.push_back([=] { copy_one(p2 / rel, p1 / rel); });
                else {
                    ++deletes;
                    actions.push_back([=] { fs::remove(p1 / rel); });
                }
            } else if (in1 && in2) {
                // The same edit made on both sides is no conflict, and the new listing will pick
                // it up.
                if (a[rel] == b[rel]) continue;
                // Both versions survive under new names on both sides: note.md turns into
                // note.md.conflict1 from Path1 and note.md.conflict2 from Path2, and the plain
                // name disappears. The renames come first because the copies read the renamed
                // files.
                actions.push_back([=, &note] {
                    fs::rename(p1 / rel, p1 / (rel + ".conflict1"));
                    fs::rename(p2 / rel, p2 / (rel + ".conflict2"));
                    copy_one(p1 / (rel + ".conflict1"), p2 / (rel + ".conflict1"));
                    copy_one(p2 / (rel + ".conflict2"), p1 / (rel + ".conflict2"));
                    note("- Path1    Renaming Path1 copy                 - " + (p1 / rel).string() + ".conflict1");
                    note("- Path2    Renaming Path2 copy                 - " + (p2 / rel).string() + ".conflict2");
                });
            } else if (in1) {
                actions.push_back([=] { copy_one(p1 / rel, p2 / rel); });
            } else if (in2) {
                actions.push_back([=] { copy_one(p2 / rel, p1 / rel); });
            }
        }
        // The limit is a count of files here and must be exceeded: with maxDelete 50, 50 deletes
        // pass and 51 abort. Force skips the check.
        if (body.contains("maxDelete") && deletes > body["maxDelete"].get<int>() && !body.value("force", false))
            return finish_job(false, "too many deletes", "ERROR : Safety abort: too many deletes\n");
        for (auto& act : actions) act();
    }
    json listing = json::object();
    // Taken from Path1 alone and read again after the actions, when both sides hold the same kept
    // files. Using the earlier snapshot would make this run's own copies look like changes next
    // time.
    for (const auto& [rel, data] : files_of(p1, f)) listing[rel] = data;
    write(lst, listing.dump());
    note("Bisync successful");
    return finish_job(true, "", log);
}

// Expects g_mu to be held. A required field that is missing makes at() throw, which the request
// handler answers with status 500.
json dispatch(const std::string& path, const json& body) {
    if (path == "rc/noop") return json::object();
    if (path == "core/version") return {{"version", "v1.74.3"}, {"decomposed", {1, 74, 3}}};
    if (path == "core/stats") return {{"bytes", 0}, {"totalBytes", 0}, {"eta", nullptr}};
    if (path == "job/status") {
        auto it = g_jobs.find(body.at("jobid").get<std::uint64_t>());
        if (it == g_jobs.end()) throw RcFailure{500, "job not found"};
        return it->second;
    }
    // Has nothing to stop, since a job is already finished when its id is handed out.
    if (path == "job/stop") return json::object();
    if (path == "sync/copy") return sync_copy(body);
    if (path == "sync/bisync") return bisync(body);
    if (path == "operations/list") {
        const fs::path d = resolve(body.at("fs")) / body.value("remote", "");
        if (!fs::is_directory(d)) throw RcFailure{404, "error in ListJSON: directory not found"};
        json list = json::array();
        for (const auto& e : fs::directory_iterator(d))
            list.push_back({{"Name", e.path().filename().string()}, {"IsDir", e.is_directory()}, {"Size", 0}});
        return {{"list", list}};
    }
    if (path == "operations/stat") {
        const fs::path p = resolve(body.at("fs")) / body.value("remote", "");
        // A missing path is a normal answer with a null item, unlike operations/list, which fails
        // with 404.
        if (!fs::exists(p)) return {{"item", nullptr}};
        return {{"item", {{"Name", p.filename().string()}, {"IsDir", fs::is_directory(p)}}}};
    }
    if (path == "operations/copyfile") {
        const fs::path from = resolve(body.at("srcFs")) / body.at("srcRemote").get<std::string>();
        if (!fs::exists(from)) throw RcFailure{404, "object not found"};
        copy_one(from, resolve(body.at("dstFs")) / body.at("dstRemote").get<std::string>());
        return json::object();
    }
    if (path == "operations/mkdir") {
        fs::create_directories(resolve(body.at("fs")));
        return json::object();
    }
    if (path == "config/create") {
        // Creating a remote takes two calls. Without "continue" the reply is the question about
        // the alias target and nothing is written; the second call brings the answer in "result",
        // which is stored as the section's remote.
        const auto opt = body.value("opt", json::object());
        if (!opt.value("continue", false))
            return {{"State", "*all-set,0,false"}, {"Option", {{"Name", "remote"}, {"Help", "Remote or path to alias."}}},
                    {"Error", ""}, {"Result", ""}};
        auto cfg = read_config();
        cfg[body.at("name")] = {{"type", body.at("type")}, {"remote", opt.value("result", "")}};
        write_config(cfg);
        return {{"State", ""}, {"Option", nullptr}, {"Error", ""}, {"Result", ""}};
    }
    if (path == "config/providers")
        return {{"providers", json::array({{{"Name", "alias"},
                                            {"Prefix", "alias"},
                                            {"Options", json::array({{{"Name", "remote"}, {"IsPassword", false}}})}}})}};
    if (path == "config/delete") {
        auto cfg = read_config();
        cfg.erase(body.at("name").get<std::string>());
        write_config(cfg);
        return json::object();
    }
    throw RcFailure{404, "couldn't find method \"" + path + "\""};
}

}  // namespace

int main(int argc, char** argv) {
    std::string addr;
    // Stops one short of the end because each option reads the argument after it.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rc-addr") addr = argv[i + 1];
        if (std::string(argv[i]) == "--config") g_config = argv[i + 1];
    }
    if (argc < 2 || std::string(argv[1]) != "rcd" || addr.empty() || g_config.empty()) {
        std::cerr << "usage: rclone rcd --rc-addr 127.0.0.1:<port> --config <file>\n";
        return 2;
    }
    if (const char* u = std::getenv("RCLONE_RC_USER")) g_user = u;
    if (const char* p = std::getenv("RCLONE_RC_PASS")) g_pass = p;
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    httplib::Server server;
    // The pattern captures the path without its leading slash, which is the form dispatch compares
    // against.
    server.Post(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        // Credentials are compared only if a user name was set in the environment.
        if (!g_user.empty()) {
            const std::string expected = "Basic " + base64(g_user + ":" + g_pass);
            if (req.get_header_value("Authorization") != expected) {
                res.status = 401;
                res.set_content("Unauthorized", "text/plain");
                return;
            }
        }
        const std::string path = req.matches[1];
        // Parsing is told not to throw, as this line is outside the try below. A body that is not
        // valid JSON becomes a discarded value, and calls that need a field from it then fail
        // inside dispatch.
        json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
        if (path == "core/quit") {
            res.set_content("{}", "application/json");
            // Stopping from a separate thread after 50 ms gives this reply time to go out, and the
            // handler does not have to wait for the server that is running it. The branch returns
            // before g_mu is taken.
            std::thread([&server] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                server.stop();
            }).detach();
            return;
        }
        std::lock_guard lk(g_mu);
        try {
            res.set_content(dispatch(path, body).dump(), "application/json");
        } catch (const RcFailure& f) {
            res.status = f.status;
            res.set_content(json{{"error", f.error}, {"input", body}, {"path", path}, {"status", f.status}}.dump(),
                            "application/json");
        } catch (const std::exception& e) {
            res.status = 500;
            res.set_content(json{{"error", e.what()}, {"input", body}, {"path", path}, {"status", 500}}.dump(),
                            "application/json");
        }
    });
    // Blocks until core/quit stops the server. A listen that fails, for example on a port already
    // in use, ends the program with 1.
    if (!server.listen("127.0.0.1", port)) return 1;
    return 0;
}
