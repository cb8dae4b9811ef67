// story-bible: the commands that walk many files or nodes, timed through the real dispatch over
// generated projects, each beside a plain tool doing the same file work where there is one.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "dispatch.hpp"
#include "startup.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace fs = std::filesystem;
using namespace vantrel;
using bench::Clock;
using bench::median;
using bench::run_quiet;
using bench::seconds_since;

namespace {

// Creates the missing parent folders first, since an ofstream cannot, and replaces an existing
// file. Binary mode keeps the bytes as given.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The front matter feeds the benchmarks: `hero` is in every entry, so the tag rename touches every
// file, and the `type:` line at the start of a line is what time_rg_list searches for. The second
// tag spreads entries over 17 values: entry 20 gets t3.
std::string entry_text(const std::string& id, int i) {
    std::string s = "---\nid: " + id + "\ntitle: \"Entry " + std::to_string(i) + "\"\nsynopsis: \"Somebody in the story.\"\n";
    s += "tags:\n  - hero\n  - t" + std::to_string(i % 17) + "\ntype: Character\n---\n";
    for (int k = 0; k < 12; ++k) s += "They walked along the harbour wall and counted the boats that came home late.\n";
    return s;
}

// One generated project with its own application, set up directly through the application's states
// instead of through an open command. Project files, application data and index are siblings under
// `dir`, so removing `dir` removes them all.
struct Project {
    fs::path root;
    std::unique_ptr<app::Application> app;
    command_api::ManagedStates& states() { return app->context->states; }

    explicit Project(const fs::path& dir) : root(dir / "project"), app(app::make_application(dir / "data")) {
        fs::create_directories(root);
        project_manager::save_project_layout(root, project_manager::default_project_layout());
        // The guard is a temporary that lives until the end of the statement, so the lock is free
        // again before the next line and before any command runs.
        command_api::lock_state(states().binder.tree)->emplace(binder_model::new_node_maps(root));
        command_api::lock_index(states().search)->emplace(db_index::open_index(dir / "index.db"));
    }
    // Without arguments the command receives an empty JSON object, not null.
    app::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        return app->dispatcher->call(name, std::move(args));
    }
};

// Writes `count` entries (one index row and keywords each when `indexed`); answers their ids.
std::vector<std::string> make_bible(Project& p, int count, bool indexed) {
    std::vector<std::string> ids;
    // Held until this function returns, so commands must be called only after it, as the
    // benchmarks do.
    auto guard = command_api::lock_index(p.states().search);
    db_index::Connection& conn = **guard;
    // Puts all index rows into one transaction, closed by the COMMIT after the loop.
    if (indexed) conn.exec("BEGIN");
    for (int i = 0; i < count; ++i) {
        std::string id = platform::new_ulid();
        // At most 500 files share a folder: entry 1234 becomes g2/e1234.md.
        std::string rel = "StoryBible/Characters/g" + std::to_string(i / 500) + "/e" + std::to_string(i) + ".md";
        write(p.root / rel, entry_text(id, i));
        if (indexed) {
            db_index::NodeRow row;
            row.ulid = id;
            row.kind = "document";
            // Relative to the project root, the same path the file was just written under.
            row.disk_path = rel;
            row.title = "Entry " + std::to_string(i);
            row.entry_type = "Character";
            row.scope = "bible";
            db_index::upsert_node(conn, row);
            // These must stay equal to the tags entry_text writes, or the index and the files
            // would disagree about the entry.
            db_index::replace_keywords(conn, id, {"hero", "t" + std::to_string(i % 17)});
        }
        ids.push_back(std::move(id));
    }
    if (indexed) conn.exec("COMMIT");
    return ids;
}

// Median of three calls through the dispatcher, in seconds.
double time_list(Project& p) {
    std::vector<double> runs;
    for (int r = 0; r < 3; ++r) {
        auto t0 = Clock::now();
        auto a = p.call("list_story_entries_cmd", {{"entryType", nullptr}});
        runs.push_back(seconds_since(t0));
        if (!a.ok) std::fprintf(stderr, "list failed: %s\n", a.value.dump().c_str());
    }
    return median(runs);
}

// `-l` names each file with a matching line, which is every generated entry. run_quiet answers -1
// when rg is not installed; the median is then -1 too, and list_benchmark leaves out the ratio.
double time_rg_list(const fs::path& root) {
    std::vector<double> runs;
    for (int r = 0; r < 3; ++r) runs.push_back(run_quiet({"rg", "-l", "^type:", (root / "StoryBible").string()}));
    return median(runs);
}

// Times the listing of entries that have no index rows, at two sizes, to show how the cost grows
// as well as how it compares with rg.
void list_benchmark(const fs::path& out) {
    double ours_small = 0, ours_large = 0;
    for (int count : {1000, 10000}) {
        const fs::path dir = out / ("list-" + std::to_string(count));
        // Clears what an interrupted run may have left, since old entries in the folder would add
        // to the count.
        fs::remove_all(dir);
        Project p(dir);
        make_bible(p, count, false);
        double ours = time_list(p);
        double rg = time_rg_list(p.root);
        std::printf("story-bible list %d entries: %.4f s\n", count, ours);
        if (rg > 0) std::printf("story-bible list %d entries ratio vs rg: %.2f\n", count, ours / rg);
        (count == 1000 ? ours_small : ours_large) = ours;
        fs::remove_all(dir);
    }
    // Ten times the entries, so about 10 x means linear growth: 0.02 s and 0.2 s print 10.00.
    if (ours_small > 0) std::printf("story-bible list growth 1,000 to 10,000: %.2f x\n", ours_large / ours_small);
}

// Timed once rather than as a median, because the first call uses up the tag: a second one would
// find no `hero` left to rename.
void rename_benchmark(const fs::path& out) {
    const fs::path dir = out / "rename";
    fs::remove_all(dir);
    Project p(dir);
    make_bible(p, 1000, true);
    auto t0 = Clock::now();
    // The outer braces are the command's argument object; its single member `args` holds the two
    // tags.
    auto a = p.call("rename_bible_tag_cmd", {{"args", {{"from", "hero"}, {"to", "villain"}}}});
    double ours = seconds_since(t0);
    if (!a.ok) std::fprintf(stderr, "rename failed: %s\n", a.value.dump().c_str());
    std::printf("story-bible rename tag in 1000 entries: %.4f s\n", ours);
    // The same edit with rg over the same files: every file carrying the tag rewritten in place.
    const std::string script = "cd '" + (p.root / "StoryBible").string() +
                               "' && rg -l '^  - villain$' | while IFS= read -r f; do "
                               "rg --passthru -N '^  - villain$' --replace '  - hero' \"$f\" > \"$f.new\" && mv \"$f.new\" \"$f\"; done";
    // The script works in the opposite direction, from `villain` back to `hero`, so it must run
    // after the command has changed the files. A missing rg or a failing script gives -1 or no
    // useful time, hence the test before the ratio.
    double rg = run_quiet({"bash", "-c", script});
    if (rg > 0) std::printf("story-bible rename ratio vs rg --replace: %.2f\n", ours / rg);
    fs::remove_all(dir);
}

void sync_benchmark(const fs::path& out) {
    const fs::path dir = out / "sync";
    fs::remove_all(dir);
    Project p(dir);
    {
        // 20,000 nodes: folders of 200 documents each, in the binder and project.json.
        auto guard = command_api::lock_state(p.states().binder.tree);
        // The first dereference reaches the slot that Project filled with emplace, the second the
        // tree inside it.
        binder_model::BinderTree& tree = **guard;
        // 100 folders with 199 documents each: 100 × (1 + 199) = 20,000 nodes.
        for (int f = 0; f < 100; ++f) {
            binder_model::BinderNode folder;
            folder.ulid = platform::new_ulid();
            folder.title = "Part " + std::to_string(f);
            folder.kind = binder_model::NodeKind::Folder;
            // The folder goes in before its documents, which name it as their parent.
            binder_model::insert_node(tree, folder);
            for (int d = 0; d < 199; ++d) {
                binder_model::BinderNode doc;
                doc.ulid = platform::new_ulid();
                doc.title = "Scene " + std::to_string(d);
                doc.parent_ulid = folder.ulid;
                binder_model::insert_node(tree, doc);
            }
        }
    }
    // The block above has ended, so the tree's lock is released before the command runs. Each file
    // holds just the first four bytes of the PNG signature, enough for a file with an image's name
    // but not a decodable picture.
    for (int i = 0; i < 1000; ++i) write(p.root / "StoryBible/assets" / ("img" + std::to_string(i) + ".png"), "\x89PNG");
    auto t0 = Clock::now();
    auto a = p.call("sync_bible_assets_cmd");
    double ours = seconds_since(t0);
    std::printf("story-bible sync 1000 images in 20000 nodes: %.4f s\n", ours);
    // The command is expected to answer the number of images, one for each file written above.
    if (!a.ok || a.value != 1000) std::fprintf(stderr, "sync answered %s\n", a.value.dump().c_str());
    fs::remove_all(dir);
}

}  // namespace

// The folder argument is optional. Each benchmark works in its own subfolder and removes it at the
// end; the outer folder stays.
int main(int argc, char** argv) {
    const fs::path out = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "story-bible-bench";
    fs::create_directories(out);
    list_benchmark(out);
    rename_benchmark(out);
    sync_benchmark(out);
    return 0;
}
