/*
 * Installs the MCP bridge: it downloads the pinned executable, checks its digest, moves it into
 * place, records the version, then turns the setting on and starts the endpoint. Progress lives in
 * the shared stored status, which is "downloading" until the install ends. After that point
 * failures go through fail_install, which stores the error, announces it and throws. bridge_info
 * reports the installed and pinned versions next to each other.
 */
#include "vantrel/agent_host/install.hpp"

#include <sys/stat.h>

#include <cctype>
#include <fstream>

#include "vantrel/agent_host/endpoint.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/command_api/settings.hpp"
#include "vantrel/download/download.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/mcp_server/endpoint_file.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/spellcheck/resources.hpp"
#if __has_include("vantrel_mcp_pin.hpp")
#include "vantrel_mcp_pin.hpp"
#endif
#ifndef VANTREL_MCP_BRIDGE_SHA256
// Applies when no pin header was included or it does not define this name.
#define VANTREL_MCP_BRIDGE_SHA256 ""
#endif
#ifndef VANTREL_MCP_BRIDGE_BASE
#define VANTREL_MCP_BRIDGE_BASE ""
#endif

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace vantrel::agent_host {

namespace {

// Each phrase starts with a space so that it can follow the number directly: 404 gives "HTTP 404
// Not Found", and an unlisted 418 gives just "HTTP 418".
std::string reason_phrase(long status) {
    switch (status) {
        case 400: return " Bad Request";
        case 401: return " Unauthorized";
        case 403: return " Forbidden";
        case 404: return " Not Found";
        case 410: return " Gone";
        case 429: return " Too Many Requests";
        case 500: return " Internal Server Error";
        case 502: return " Bad Gateway";
        case 503: return " Service Unavailable";
        case 504: return " Gateway Timeout";
        default: return "";
    }
}

bool same_digest(std::string a, std::string b) {
    if (a.size() != b.size()) return false;
    // Upper and lower case hex digits count as equal, so "AB" matches "ab". The cast is needed
    // because tolower is undefined for negative char values. Equal sizes were checked first, which
    // keeps b[i] in range.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Sends the given status as it is, without the recomputing that mcp_status_event does, which suits
// frequent progress reports.
void set_status(command_api::AppContext& app, ordered_json status) {
    store_mcp_status(app, status);
    command_api::emit_event(app, "mcp_status", std::move(status));
}

// The error is stored before the event, because the event reads the stored status. Storing it also
// replaces "downloading", which would otherwise make later installs return at once. It always
// throws, so callers need no return after it.
[[noreturn]] void fail_install(command_api::AppContext& app, const std::string& message) {
    store_mcp_status(app, ordered_json{{"kind", "error"}, {"message", message}});
    mcp_status_event(app);
    throw command_api::command_error_io(message);
}

// Downloads into the part file, then checks the status and the digest; answers the part file.
fs::path fetch_verified(command_api::AppContext& app, const std::string& url, const fs::path& destination,
                        const std::string& pin) {
    download::Request req;
    req.url = url;
    req.destination = destination;
    // The download keeps its temporary name until digest and permissions are settled;
    // install_bridge does the rename.
    req.rename_into_place = false;
    req.fail_on_http_error = false;  // the status is read below, for its own message
    // A file URL may use only the file protocol, and other URLs only https or http.
    req.protocols = url.starts_with("file://") ? "file" : "https,http";
    // The total is null while the size is unknown, so the receiver has to cope with a count that
    // has no end.
    req.on_progress = [&app](const download::Progress& p) {
        set_status(app, ordered_json{{"kind", "downloading"},
                                     {"downloaded", p.downloaded},
                                     {"total", p.total ? ordered_json(*p.total) : ordered_json()}});
    };
    download::Result r;
    try {
        r = download::fetch(req);
    } catch (const download::DownloadError& e) {
        using K = download::DownloadError::Kind;
        // fail_install throws, so the first matching kind decides the message and the last line
        // covers the remaining kinds.
        if (e.kind() == K::Io) fail_install(app, e.detail());
        if (e.kind() == K::Stalled) fail_install(app, "download interrupted: " + e.detail());
        fail_install(app, "download failed: " + e.detail());
    }
    std::error_code ec;
    // A status of 0 passes, since a transfer from a file URL has no HTTP status. For other values
    // only 200 to 299 is accepted, and the error page that was saved is deleted.
    if (r.http_status != 0 && (r.http_status < 200 || r.http_status > 299)) {
        fs::remove(r.path, ec);
        fail_install(app, "download failed: HTTP " + std::to_string(r.http_status) + reason_phrase(r.http_status));
    }
    // The digest is checked whatever the source was, and a file that does not match is deleted
    // before the error is raised.
    if (!same_digest(r.sha256, pin)) {
        fs::remove(r.path, ec);
        fail_install(app, "integrity check failed: expected SHA-256 " + pin + ", got " + r.sha256);
    }
    return r.path;
}

}  // namespace

std::string pinned_bridge_sha256() { return VANTREL_MCP_BRIDGE_SHA256; }

std::string bridge_download_url() {
    std::string base;
    // The environment variable comes first, then the built-in base, then a release folder among
    // the application's resources. An empty variable counts as unset.
    if (const char* env = std::getenv("VANTREL_MCP_BRIDGE_SOURCE"); env && *env) {
        base = env;
    } else if (*VANTREL_MCP_BRIDGE_BASE) {
        base = VANTREL_MCP_BRIDGE_BASE;
    } else if (auto resources = spellcheck::application_resource_dir()) {
        base = download::file_url(*resources / "mcp-release");
    }
    while (base.ends_with('/')) base.pop_back();
    return base + "/v" + kPinnedBridgeVersion + "/vantrel-mcp-" + kBridgePlatform;
}

// The steps depend on their order: the file is verified and in place before its version is
// recorded, and the setting is on before the endpoint starts. The two checks at the top throw
// without touching the status, as no install has begun.
void install_bridge(command_api::AppContext& app) {
    const fs::path& data = app.app_data_dir;
    if (data.empty()) throw command_api::command_error_io("cannot resolve Vantrel's data directory");
    const std::string pin = pinned_bridge_sha256();
    // Without a pin there is nothing to compare the download with, so the install stops before
    // fetching.
    if (pin.empty()) throw command_api::command_error_io("This build of Vantrel does not pin an MCP bridge for this computer yet.");
    {
        // Only one install downloads at a time: the check and the first status are one step.
        std::lock_guard lk(app.states.mcp.mu);
        auto& s = app.states.mcp.stored_status;
        // A second request during a download returns quietly; its caller sees the progress events
        // of the first.
        if (s && s->at("kind") == "downloading") return;
        s = ordered_json{{"kind", "downloading"}, {"downloaded", 0}, {"total", nullptr}};
    }
    // Sent after the lock is released, because computing the status takes mu again.
    mcp_status_event(app);

    const fs::path exe = bridge_exe_path(data);
    try {
        mcp_server::prepare_mcp_dir(data);
        fs::create_directories(exe.parent_path());
    } catch (const std::exception& e) {
        fail_install(app, e.what());
    }
    fs::path part = fetch_verified(app, bridge_download_url(), exe, pin);
    // Executable before it takes the bridge's name, so no client ever starts a half-made file.
    std::error_code ec;
    fs::permissions(part, fs::perms(0755), fs::perm_options::replace, ec);
    // The rename happens only if the permissions were set; a failure of either step ends in the
    // same cleanup.
    if (!ec) fs::rename(part, exe, ec);
    if (ec) {
        // A separate error code keeps the deletion from overwriting ec, whose message is reported.
        std::error_code ignored;
        fs::remove(part, ignored);
        fail_install(app, ec.message());
    }
    try {
        std::ofstream version(bridge_version_file(data), std::ios::binary | std::ios::trunc);
        version << kPinnedBridgeVersion;
        version.close();
        // The stream is checked after close, which flushes, so a write that fails late is still
        // noticed. EIO stands in when errno holds no code.
        if (!version) throw std::system_error(errno ? errno : EIO, std::generic_category(), "could not write VERSION");
        std::ifstream in(mcp_server::token_file_path(data), std::ios::binary);
        std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A token of at least 32 characters is kept. A missing file reads as empty text and so
        // gets a fresh token.
        if (platform::utf8::trim(token).size() < 32) mcp_server::write_fresh_token(data);
    } catch (const std::exception& e) {
        fail_install(app, e.what());
    }
    // The start does nothing while the setting is off, so it is turned on first. The "downloading"
    // status is cleared before the start, not after, so that an error stored by a failed start
    // survives.
    command_api::settings_set(app, "mcp.enabled", true);
    store_mcp_status(app, std::nullopt);
    start_mcp_endpoint(app);
    // An endpoint that was already running makes the start return without an event, so the end of
    // the install is announced here.
    mcp_status_event(app);
}

ordered_json bridge_info(command_api::AppContext& app, ordered_json clients) {
    auto installed = bridge_installed(app.app_data_dir);
    return ordered_json{{"installedVersion", installed ? ordered_json(*installed) : ordered_json()},
                        {"pinnedVersion", kPinnedBridgeVersion},
                        {"updateAvailable", installed && *installed != kPinnedBridgeVersion},
                        {"platformSupported", !pinned_bridge_sha256().empty()},
                        {"bridgePath", platform::path_to_text(bridge_exe_path(app.app_data_dir))},
                        {"clients", std::move(clients)}};
}

}  // namespace vantrel::agent_host
