#include "vantrel/app_context/config.hpp"

#include <cstdlib>

#ifndef VANTREL_UPDATER_ENDPOINT
#define VANTREL_UPDATER_ENDPOINT ""
#endif
#ifndef VANTREL_UPDATER_PUBKEY
#define VANTREL_UPDATER_PUBKEY ""
#endif

namespace vantrel::app_context {

static_assert(kDescription.size() == 41);

const UpdaterConfig& updater_config() {
    static const UpdaterConfig cfg = [] {
        UpdaterConfig c;
        // VANTREL_UPDATER_ENDPOINT in the environment names another manifest address (a local
        // server under test; empty for none). Whatever it serves is still checked against the
        // build's signing key before anything is installed.
        const char* env = std::getenv("VANTREL_UPDATER_ENDPOINT");
        const std::string_view endpoint = env ? std::string_view(env) : std::string_view(VANTREL_UPDATER_ENDPOINT);
        if (!endpoint.empty()) c.endpoints.emplace_back(endpoint);
        c.pubkey = VANTREL_UPDATER_PUBKEY;
        return c;
    }();
    return cfg;
}

const std::vector<std::string>& default_asset_scope() {
    static const std::vector<std::string> patterns = {
        "$APPDATA/backgrounds/*",
        "$APPDATA/ambient-sounds/*",
        "$APPDATA/ambient-sounds/*/*",
    };
    return patterns;
}

std::string_view content_security_policy() {
    // Every window can call every native command, so nothing but the application's own modules
    // may run as script: no inline script, no eval, no remote origin. Styles may be inline (the
    // editor injects style elements); pictures, fonts and media may also come from the asset
    // scheme and from data: and blob: addresses.
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
           "img-src 'self' asset: data: blob:; font-src 'self' asset: data: blob:; "
           "media-src 'self' asset: data: blob:; connect-src 'self' asset:; "
           "object-src 'none'; base-uri 'none'";
}

}  // namespace vantrel::app_context
