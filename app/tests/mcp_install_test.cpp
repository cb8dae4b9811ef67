// Installing the MCP bridge from a release served on 127.0.0.1: the verified file in place and
// executable, the status events, and the failures that leave the installed bridge as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dispatch.hpp"
#include "file_server.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/agent_host/endpoint.hpp"
#include "vantrel/agent_host/install.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/platform/hash.hpp"

using namespace vantrel;
using nlohmann::json;
using test_support::read_file;
namespace fs = std::filesystem;

namespace {

// Sends mcp_install through the application's dispatcher in this process, then compares the
// command's answer, the mcp_status events the sink gathered and the files on disk. The fixture
// puts the local server's address in VANTREL_MCP_BRIDGE_SOURCE before a test makes its first call,
// so the download asks that server for kAsset. One test serves the built release; the other serves
// nothing and then wrong bytes, with an older bridge already in place.
const char* kAsset = "/v0.1.0/vantrel-mcp-linux-x86_64";

struct InstallTest : ::testing::Test {
    test_support::TempDir dir;
    fs::path data = dir.path() / "data";
    std::unique_ptr<app::Application> application = app::make_application(data);
    std::shared_ptr<command_api::CollectingSink> sink = std::make_shared<command_api::CollectingSink>();
    test_support::FileServer server;
    test_support::ScopedEnv env;
    // VANTREL_BUILD_DIR must be set before the fixture is constructed: getenv gives null for an
    // unset variable, and fs::path cannot be made from null.
    std::string release = read_file(fs::path(std::getenv("VANTREL_BUILD_DIR")) / "mcp-release" / "v0.1.0" /
                                    "vantrel-mcp-linux-x86_64");

    InstallTest() {
        application->context->events.add_sink(sink);
        env.set("VANTREL_MCP_BRIDGE_SOURCE", server.base().c_str());
    }
    ~InstallTest() override { app::finish_application(*application); }
    app::Answer call(const std::string& name, json args = json::object()) {
        return application->dispatcher->call(name, std::move(args), "main");
    }
    // Keeps the order in which the sink got the events, so front() is the first status and back()
    // the latest. The sink is not emptied between calls, so later results include the earlier
    // statuses.
    std::vector<json> statuses() {
        std::vector<json> out;
        for (auto& e : sink->snapshot())
            if (e.name == "mcp_status") out.push_back(json::parse(e.payload.dump()));
        return out;
    }
    fs::path exe() { return agent_host::bridge_exe_path(data); }
};

TEST_F(InstallTest, TheVerifiedBridgeIsInstalledAndTheEndpointStarts) {
    ASSERT_FALSE(release.empty());
    EXPECT_EQ(agent_host::pinned_bridge_sha256(), platform::sha256_hex(release));
    // A chunked response carries no Content-Length, which is why the total in the downloading
    // events below stays null.
    server.put(kAsset, release, /*chunked=*/true);
    // Turned off first, so that an endpoint found running at the end is the work of the install.
    command_api::settings_set(*application->context, "mcp.enabled", false);
    auto done = call("mcp_install");
    ASSERT_TRUE(done.ok) << done.value.dump();
    EXPECT_EQ(done.value, nullptr);
    EXPECT_EQ(read_file(exe()), release);
    struct stat st {};
    ASSERT_EQ(::stat(exe().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(read_file(agent_host::bridge_version_file(data)), "0.1.0");
    EXPECT_EQ(read_file(data / "mcp" / "token").size(), 64u);
    EXPECT_FALSE(fs::exists(exe().string() + ".part"));
    auto seen = statuses();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), json({{"kind", "downloading"}, {"downloaded", 0}, {"total", nullptr}}));
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        if (seen[i]["kind"] == "downloading") {
            EXPECT_EQ(seen[i]["total"], nullptr) << "no stated length";
        }
    }
    EXPECT_EQ(seen.back(), json({{"kind", "ready"}}));
    EXPECT_TRUE(agent_host::endpoint_running(*application->context));  // the install turned agents on
    EXPECT_EQ(server.requests(), std::vector<std::string>{kAsset});
}

TEST_F(InstallTest, FailuresLeaveTheInstalledBridgeAndReportTheirCause) {
    fs::create_directories(exe().parent_path());
    test_support::write_file(exe(), "old bridge");
    const struct {
        std::string body;  // empty: nothing served (404)
        std::string message;
    } cases[] = {
        {"", "download failed: HTTP 404 Not Found"},
        {"not the bridge", "integrity check failed: expected SHA-256 " + agent_host::pinned_bridge_sha256() +
                               ", got " + platform::sha256_hex("not the bridge")},
    };
    // Both rounds share the old bridge, the server and the sink. The 404 case has to come first,
    // since a body put at kAsset would still be there for it.
    for (const auto& c : cases) {
        if (!c.body.empty()) server.put(kAsset, c.body);
        auto failed = call("mcp_install");
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.value, json({{"kind", "io"}, {"message", c.message}}));
        EXPECT_EQ(read_file(exe()), "old bridge");
        EXPECT_FALSE(fs::exists(exe().string() + ".part"));
        EXPECT_EQ(statuses().back(), json({{"kind", "error"}, {"message", c.message}}));
        // The failure outlives its event: a status asked for afterwards gives the same error
        // object.
        EXPECT_EQ(call("mcp_get_status").value, json({{"kind", "error"}, {"message", c.message}}));
    }
}

}  // namespace
