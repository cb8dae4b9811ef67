#include "vantrel/story_bible/tags.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "text.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/story_bible/error.hpp"
#include "vantrel/story_bible/paths.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::story_bible {
namespace fs = std::filesystem;
namespace dio = document_io;
using dio::YamlValue;

std::vector<std::string> entries_with_tags(db_index::Connection& conn, const std::vector<std::string>& tags) {
    // Every listed tag must be matched by a distinct keyword, so a list naming one twice matches
    // nothing.
    std::set<std::string> distinct(tags.begin(), tags.end());
    if (tags.empty() || distinct.size() != tags.size()) return {};
    return db_index::nodes_with_keywords(conn, tags);
}

std::vector<EntryLocation> entry_paths_for_ulids(db_index::Connection& conn, const std::vector<std::string>& ulids) {
    std::vector<EntryLocation> out;
    for (const auto& u : ulids) {
        try {
            out.push_back({u, db_index::get_node(conn, u).disk_path});
        } catch (const std::exception&) {
            // An entry missing from the index has no file to change: it is left out.
        }
    }
    return out;
}

std::vector<std::string> renamed_tags(const std::vector<std::string>& tags, const std::string& from,
                                      const std::string& to) {
    std::vector<std::string> out;
    for (const auto& t : tags) {
        const std::string& next = t == from ? to : t;
        if (std::find(out.begin(), out.end(), next) == out.end()) out.push_back(next);
    }
    return out;
}

namespace {

struct PendingTagRewrite {
    std::string ulid;
    std::string disk_path;
    fs::path file;
    std::string bytes;
    dio::Document doc;
    std::vector<std::string> tags;
};

}  // namespace

std::vector<TagRewrite> rename_tag_in_entries(const fs::path& root, const std::vector<EntryLocation>& entries,
                                              const std::string& from, const std::string& to,
                                              const std::string& label) {
    // Pass 1: read every entry; nothing is changed until all of them could be read.
    std::vector<PendingTagRewrite> pending;
    for (const auto& loc : entries) {
        std::optional<fs::path> file = index_path_file(root, loc.disk_path);
        if (!file) continue;  // a path that could lead out of the project is never followed
        std::error_code ec;
        std::optional<std::string> bytes = util_io::read_whole_file(*file, ec);
        if (!bytes) throw StoryBibleError::io(loc.disk_path + ": " + detail::os_text(ec));
        dio::Document doc;
        try {
            doc = dio::parse_document_bytes(*bytes);
        } catch (const dio::DocumentError& e) {
            throw StoryBibleError::io(loc.disk_path + ": " + e.what());
        }
        std::vector<std::string> old_tags = dio::keywords_from_tags(doc.meta.extra);
        std::vector<std::string> new_tags = renamed_tags(old_tags, from, to);
        if (new_tags == old_tags) continue;
        std::vector<YamlValue> items;
        for (const auto& t : new_tags) items.push_back(YamlValue::string(t));
        doc.meta.extra["tags"] = YamlValue::sequence(std::move(items));
        pending.push_back({loc.ulid, loc.disk_path, *file, std::move(*bytes), std::move(doc), std::move(new_tags)});
    }

    // Pass 2: a snapshot of each entry that changes, all in one manifest save.
    std::vector<snapshot_service::SnapshotRequest> requests;
    requests.reserve(pending.size());
    for (const auto& p : pending) requests.push_back({p.ulid, platform::lossy_utf8(p.bytes)});
    std::vector<snapshot_service::SnapshotEntry> snapshots;
    try {
        snapshots = snapshot_service::take_snapshots(root, requests, snapshot_service::SnapshotKind::PreRollback, label);
    } catch (const std::exception& e) {
        throw StoryBibleError::io(std::string("could not take the snapshot before the change: ") + e.what());
    }

    // Pass 3: the writes, each checked against the bytes read in pass 1. A few threads write at
    // once (writes in one folder still take turns); after a failure no further write starts and
    // every entry already written gets its old bytes back.
    std::vector<char> written(pending.size(), 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mu;
    std::optional<std::pair<std::size_t, std::string>> error;  // the failing entry with the lowest index
    auto worker = [&] {
        for (std::size_t i = next++; i < pending.size() && !failed; i = next++) {
            const auto& p = pending[i];
            try {
                dio::write_document(p.file, p.doc.meta, p.doc.body, p.doc.hash);
                written[i] = 1;
            } catch (const dio::DocumentError& e) {
                std::lock_guard<std::mutex> g(error_mu);
                if (!error || i < error->first) error = std::make_pair(i, std::string(e.what()));
                failed = true;
            }
        }
    };
    {
        const std::size_t count = std::min<std::size_t>(8, pending.size());
        std::vector<std::thread> threads;
        for (std::size_t t = 1; t < count; ++t) threads.emplace_back(worker);
        worker();
        for (auto& t : threads) t.join();
    }
    if (error) {
        for (std::size_t k = 0; k < pending.size(); ++k) {
            if (!written[k]) continue;
            try {
                util_io::atomic_write(pending[k].file, pending[k].bytes);
            } catch (const std::exception&) {
                // Its snapshot keeps the old text; the error below tells the writer the rename failed.
            }
        }
        throw StoryBibleError::io(platform::path_to_text(pending[error->first].file) + ": " + error->second +
                                  "; no entry was changed");
    }

    std::vector<TagRewrite> out;
    for (std::size_t i = 0; i < pending.size(); ++i)
        out.push_back({pending[i].ulid, pending[i].disk_path, std::move(pending[i].tags), std::move(snapshots[i])});
    return out;
}

}  // namespace vantrel::story_bible
