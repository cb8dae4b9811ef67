// Forgetting the provisioned state.
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/assistant/provision.hpp"
#include "vantrel/ollama/error.hpp"

namespace fs = std::filesystem;

namespace vantrel::assistant {
namespace {

using Kind = AssistantStatus::Kind;

TEST(AssistantUninstall, TheVersionFileGoesAndTheStatusSaysNotInstalled) {
    test_support::TempDir dir("vantrel-assistant-uninstall");
    const fs::path data = dir.path() / "assistant";
    const fs::path version = data / "assistant.version.json";
    AssistantEngineState engine;
    engine.configure(data, ollama::kDefaultBaseUrl, ollama::pinned_runtime());
    fs::create_directories(data);

    test_support::write_file(version, assistant_version_file_text(VersionFile{"qwen3:4b", 1, false}));
    engine.store_status(AssistantStatus::ready());
    uninstall_assistant(engine);
    EXPECT_FALSE(fs::exists(version));
    EXPECT_EQ(engine.status().kind, Kind::NotInstalled);

    // Nothing to remove: still no error, and the status is said again.
    engine.store_status(AssistantStatus::server_down());
    uninstall_assistant(engine);
    EXPECT_EQ(engine.status().kind, Kind::NotInstalled);

    // A version "file" that cannot be removed (a folder with something in it) keeps the status.
    fs::create_directories(version / "inside");
    engine.store_status(AssistantStatus::ready());
    try {
        uninstall_assistant(engine);
        FAIL() << "a folder in the version file's place was removed";
    } catch (const ollama::AssistantError& e) {
        EXPECT_EQ(e.kind(), ollama::AssistantError::Kind::Io);
        EXPECT_TRUE(std::string(e.what()).starts_with("IO error: ")) << e.what();
    }
    EXPECT_EQ(engine.status().kind, Kind::Ready);
    EXPECT_TRUE(fs::is_directory(version / "inside"));
}

}  // namespace
}  // namespace vantrel::assistant
