// doc-save: one save of a 10,000-word chapter through write_document_cmd in an opened project, the
// road a writer's save takes (path check, read of the file on disk, conflict check, renderings,
// hashing, atomic write with flushes, the document's rows in the project's index, events),
// against the floor: writing the same bytes to a temporary file, fsync, rename. The save answers once
// the file is on disk; its index rows follow in the background, timed apart as the catch-up (the
// time until a search sees the new text) and let finish before the floor is timed, so the two do
// not share the disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "startup.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string chapter(int variant) {
    static const char* words[] = {"the", "lantern", "swung", "over", "harbour", "water", "while", "Mara", "counted",
                                  "ropes", "and", "gulls", "cried", "above", "quiet", "boats"};
    std::string s;
    s.reserve(70000);
    for (int i = 0; i < 10000; ++i) {
        s += words[(i * 7 + variant) % 16];
        s += (i % 12 == 11) ? ".\n" : " ";
        if (i % 120 == 119) s += "\n";
    }
    return s;
}

void bare_atomic_write(const std::filesystem::path& target, const std::string& bytes, bool sync_folder = false) {
    std::filesystem::path tmp = target.parent_path() / (".~" + target.filename().string() + ".bare");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open failed");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(w);
    }
    if (::fsync(fd) != 0) throw std::runtime_error("fsync failed");
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw std::runtime_error("rename failed");
    if (sync_folder) {
        // The save also makes the rename itself durable; this is the floor with that step.
        int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) throw std::runtime_error("open of the folder failed");
        const int rc = ::fsync(dir);
        ::close(dir);
        if (rc != 0) throw std::runtime_error("fsync of the folder failed");
    }
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "doc-save";
    std::filesystem::remove_all(base);
    std::filesystem::path project = base / "project";
    std::filesystem::create_directories(project / "Chapters");
    vantrel::document_revision::init_installer_id(base / "data");
    auto app = vantrel::app::make_application(base / "data");
    const std::string bodies[2] = {chapter(0), chapter(1)};
    const std::string id = "01J9ZQ4V7C2D8K3M5N6P7R8S9T";
    nlohmann::json meta = {{"id", id}, {"title", "Chapter One"}, {"status", "draft"}};

    // A real project, opened as the application opens one: binder, index and watcher.
    namespace pm = vantrel::project_manager;
    pm::save_settings(project, pm::new_project_settings("Bench"));
    pm::save_project_layout(project, pm::default_project_layout());
    {
        vantrel::document_io::DocumentMeta m;
        m.id = id;
        m.title = "Chapter One";
        std::ofstream(project / "Chapters" / "Chapter One.md", std::ios::binary)
            << vantrel::document_io::render_front_matter(m, bodies[1]);
    }
    auto opened = app->dispatcher->call("open_project_cmd", {{"path", project.string()}});
    if (!opened.ok) {
        std::fprintf(stderr, "doc-save: open failed: %s\n", opened.value.dump().c_str());
        return 1;
    }
    if (!vantrel::command_api::lock_index(app->context->states.search)->has_value()) {
        std::fprintf(stderr, "doc-save: the project's index is not open\n");
        return 1;
    }
    auto save_args = [&](int i, const std::string& expected) {
        nlohmann::json args = {{"path", "Chapters/Chapter One.md"}, {"meta", meta}, {"body", bodies[i % 2]},
                               {"expected_hash", expected}};
        return nlohmann::json{{"args", std::move(args)}};
    };
    auto save = [&](nlohmann::json args) {
        auto a = app->dispatcher->call("write_document_cmd", std::move(args));
        if (!a.ok) {
            std::fprintf(stderr, "doc-save: save failed: %s\n", a.value.dump().c_str());
            std::exit(1);
        }
        return a.value.get<std::string>();
    };

    // The floor's files sit beside the project, on the same disk but outside the folder the
    // project's watcher follows: its writes are no change of the project to be looked at.
    const std::filesystem::path bare_dir = base / "bare";
    std::filesystem::create_directories(bare_dir);
    // What earlier work left for the disk is written now, not in the middle of the timing.
    ::sync();
    const int rounds = 60;
    std::string hash = save(save_args(0, ""));
    std::string file_bytes = slurp(project / "Chapters" / "Chapter One.md");
    std::vector<double> ours, catch_up, bare, bare_synced;
    for (int i = 1; i <= rounds; ++i) {
        // Every save changes the body, so each one really writes.
        nlohmann::json args = save_args(i, hash);
        auto t0 = Clock::now();
        hash = save(std::move(args));
        auto t1 = Clock::now();
        // Taking the index applies whatever of the save is still pending.
        { auto index = vantrel::command_api::lock_index(app->context->states.search); }
        auto t2 = Clock::now();
        bare_atomic_write(bare_dir / "bare.md", file_bytes);
        auto t3 = Clock::now();
        bare_atomic_write(bare_dir / "bare-synced.md", file_bytes, true);
        auto t4 = Clock::now();
        bare_synced.push_back(std::chrono::duration<double, std::milli>(t4 - t3).count());
        ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        catch_up.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
        bare.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    double m_ours = median_ms(ours), m_bare = median_ms(bare);
    std::printf("doc-save latency (project and index open): %.3f ms\n", m_ours);
    std::printf("doc-save latency until the index has the text: %.3f ms\n", median_ms(catch_up));
    std::printf("doc-save bare atomic write: %.3f ms\n", m_bare);
    std::printf("doc-save ratio vs bare atomic write: %.2f\n", m_bare > 0 ? m_ours / m_bare : 0.0);
    const double m_synced = median_ms(bare_synced);
    std::printf("doc-save bare atomic write with folder sync: %.3f ms\n", m_synced);
    std::printf("doc-save ratio vs bare atomic write with folder sync: %.2f\n", m_synced > 0 ? m_ours / m_synced : 0.0);
    vantrel::command_api::stop_project_watcher(*app->context);
    app.reset();
    std::filesystem::remove_all(base);
    return 0;
}
