#pragma once
// The own-write registry shared by every writer of project files and by the project watcher.
// Created empty at start-up and kept for the whole process, whichever project is open. The
// registry locks itself inside each operation, so no state lock is needed around it.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "vantrel/document_io/store.hpp"
#include "vantrel/fs_watcher/own_write_registry.hpp"

namespace vantrel::command_api {

/// What the latest save of a file wrote, and whether the project's index held the file's path then.
struct SavedText {
    document_io::WrittenText text;
    bool indexed = false;
};

/// The texts the latest document saves wrote, by absolute path, so that the next save of the same
/// file can compare the disk's bytes with them instead of hashing and parsing the file (see
/// document_io::write_document). At most kLimit files are kept; the least recently saved goes
/// first. A save takes its file's entry out and puts the new one back, so two saves of one file at
/// once simply find none. Thread-safe.
class SavedTexts {
public:
    static constexpr std::size_t kLimit = 16;

    std::optional<SavedText> take(const std::filesystem::path& path) {
        std::lock_guard lk(mu_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == path) {
                std::optional<SavedText> out = std::move(it->second);
                entries_.erase(it);
                return out;
            }
        return std::nullopt;
    }

    void put(const std::filesystem::path& path, SavedText text) {
        std::lock_guard lk(mu_);
        std::erase_if(entries_, [&](const auto& e) { return e.first == path; });
        entries_.emplace_back(path, std::move(text));
        while (entries_.size() > kLimit) entries_.pop_front();
    }

private:
    std::mutex mu_;
    std::deque<std::pair<std::filesystem::path, SavedText>> entries_;
};

struct HashRegistryState {
    /// Writers call fs_watcher::record_own_write(*registry, path, hash); each running project
    /// watcher holds a handle of its own.
    std::shared_ptr<fs_watcher::OwnWriteRegistry> registry = std::make_shared<fs_watcher::OwnWriteRegistry>();
    /// What the editor's saves wrote last.
    SavedTexts saved_texts;
};

}  // namespace vantrel::command_api
