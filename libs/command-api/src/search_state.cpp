#include "vantrel/command_api/search_state.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <memory>
#include <latch>
#include <thread>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/index_facts/document_facts.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/runtime.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::command_api {

namespace {

constexpr const char* kSearchLogTarget = "document_ops";

// Applies what is pending to the connection the guard holds (or drops it when no index is open).
// Runs with the index lock held; the pending list's own lock is taken only to take the list.
void apply_pending(SearchState& state, IndexGuard& guard) {
    std::vector<PendingIndexWrite> writes;
    {
        std::lock_guard lk(state.pending_mu);
        if (state.pending.empty()) return;
        writes.swap(state.pending);
    }
    if (!*guard) return;  // no index open: nothing to keep in step
    db_index::Connection& conn = **guard;
    // One transaction for the batch: each document's rows still change all or not at all.
    const bool own = !conn.in_transaction() && conn.try_exec("BEGIN IMMEDIATE");
    for (const auto& w : writes) apply_saved_document(conn, w);
    if (own && !conn.try_exec("COMMIT")) {
        logging::warn(kSearchLogTarget, "index write failed for {} documents: commit refused", writes.size());
        conn.try_exec("ROLLBACK");
    }
}

// Runs `share(connection, n, workers)` for n = 0 .. workers - 1, the first here on `conn`, the
// others side by side on the state's read-only connections to the same file (opened as needed;
// fewer shares when they cannot be). A share whose reader failed is made again here.
// Makes the state hold at least `count` read-only connections to `conn`'s file (those of another
// file are dropped first); answers how many it holds, fewer when no more could be opened.
std::size_t readers_of(SearchState& state, db_index::Connection& conn, std::size_t count) {
    if (!state.readers.empty() && state.readers.front().path() != conn.path()) state.readers.clear();
    try {
        while (state.readers.size() < count) state.readers.push_back(db_index::open_index_reader(conn.path()));
    } catch (const db_index::IndexError& e) {
        logging::warn(kSearchLogTarget, "search: no extra reader of the index ({}); snippets made one by one", e.what());
    }
    return state.readers.size();
}

template <typename Share>
void run_side_by_side(SearchState& state, db_index::Connection& conn, std::size_t workers, Share&& share) {
    if (workers > 1) workers = std::min(workers, readers_of(state, conn, workers - 1) + 1);
    if (workers <= 1) {
        share(conn, 0, 1);
        return;
    }
    std::vector<std::exception_ptr> failed(workers);
    std::latch done(static_cast<std::ptrdiff_t>(workers - 1));
    for (std::size_t w = 1; w < workers; ++w)
        platform::Runtime::instance().spawn_blocking([&, w] {
            try {
                share(state.readers[w - 1], w, workers);
            } catch (...) {
                failed[w] = std::current_exception();
            }
            done.count_down();
        });
    try {
        share(conn, 0, workers);
    } catch (...) {
        failed[0] = std::current_exception();
    }
    // The workers use this frame: nothing leaves it before they are done.
    done.wait();
    if (failed[0]) std::rethrow_exception(failed[0]);
    for (std::size_t w = 1; w < workers; ++w)
        if (failed[w]) {
            // A reader that failed (its file replaced, say) is dropped; its share is made here.
            state.readers.clear();
            share(conn, w, workers);
        }
}

// The processors the system has: asked once (each asking reads a system file).
unsigned processors() {
    static const unsigned count = std::thread::hardware_concurrency();
    return count;
}

// The excerpts of plain bodies are quick (one pass over the body, a few microseconds): a second
// thread shares them, taking the next hit free, only if it is ready when the hits are. Waking a
// thread on another processor can take longer than ranking, so it is woken as the search starts
// and waits, briefly and busy, for the hits; the searching thread never waits for a helper that
// has not come, only for the hit it is making.
class PlainHelper {
public:
    /// Starts a helper on the state's first reader of `conn`'s file; nothing when there is no
    /// second processor or no reader can be opened.
    static std::shared_ptr<PlainHelper> start(SearchState& state, db_index::Connection& conn) {
        if (processors() < 2 || readers_of(state, conn, 1) == 0) return nullptr;
        auto job = std::make_shared<PlainHelper>();
        job->reader_ = &state.readers.front();
        platform::Runtime::instance().spawn_blocking([job] { job->help(); });
        return job;
    }

    /// Makes the plain excerpts of `ranked` with the helper, if it has come; answers the hits left
    /// to the engine, in list order.
    std::vector<std::size_t> share(SearchState& state, db_index::Connection& conn, db_index::RankedHits& ranked) {
        ranked_ = &ranked;
        ready_.store(true, std::memory_order_release);
        std::vector<std::size_t> left = db_index::fill_plain_snippets_handed(conn, ranked, [&](std::size_t& i) { return take(i); });
        settle();
        if (failed_) {
            // The reader failed (its file replaced, say): it is dropped, and what the helper took
            // is made here.
            state.readers.clear();
            std::size_t at = 0;
            std::vector<std::size_t> again = db_index::fill_plain_snippets_handed(conn, ranked, [&](std::size_t& i) {
                if (at >= taken_.size()) return false;
                i = taken_[at++];
                return true;
            });
            helper_left_.insert(helper_left_.end(), again.begin(), again.end());
            std::sort(helper_left_.begin(), helper_left_.end());
        }
        std::vector<std::size_t> all;
        std::merge(left.begin(), left.end(), helper_left_.begin(), helper_left_.end(), std::back_inserter(all));
        return all;
    }

    /// Lets the helper go without work (the search failed before its excerpts) and waits for it
    /// if it has come. Idempotent.
    void settle() noexcept {
        abandoned_.store(true, std::memory_order_release);
        int expected = kIdle;
        if (state_.compare_exchange_strong(expected, kTooLate, std::memory_order_acq_rel)) return;
        while (state_.load(std::memory_order_acquire) == kWorking) std::this_thread::yield();
    }

private:
    static constexpr int kIdle = 0, kWorking = 1, kTooLate = 2, kDone = 3;
    static constexpr auto kLongestWait = std::chrono::milliseconds(5);

    bool take(std::size_t& i) {
        i = next_.fetch_add(1, std::memory_order_relaxed);
        return i < ranked_->hits.size();
    }

    void help() {
        int expected = kIdle;
        if (!state_.compare_exchange_strong(expected, kWorking, std::memory_order_acq_rel)) return;  // too late
        const auto give_up = std::chrono::steady_clock::now() + kLongestWait;
        while (!ready_.load(std::memory_order_acquire) && !abandoned_.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        if (ready_.load(std::memory_order_acquire)) {
            try {
                helper_left_ = db_index::fill_plain_snippets_handed(*reader_, *ranked_, [&](std::size_t& i) {
                    if (!take(i)) return false;
                    taken_.push_back(i);
                    return true;
                });
            } catch (...) {
                failed_ = true;
                helper_left_.clear();
            }
        }
        state_.store(kDone, std::memory_order_release);
    }

    std::atomic<int> state_{kIdle};
    std::atomic<bool> ready_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<std::size_t> next_{0};
    db_index::Connection* reader_ = nullptr;
    db_index::RankedHits* ranked_ = nullptr;  // set before ready_
    // The helper's, read once it is done.
    std::vector<std::size_t> helper_left_;
    std::vector<std::size_t> taken_;
    bool failed_ = false;
};

// The engine's excerpts, for the bodies left, each read the body twice through its tokenizer; with
// many of them they are shared among up to eight.
constexpr std::size_t kSnippetsPerWorker = 4;
constexpr std::size_t kMaxSnippetWorkers = 8;

void fill_snippets_side_by_side(SearchState& state, db_index::Connection& conn, db_index::RankedHits& ranked,
                                PlainHelper* helper) {
    const std::vector<std::size_t> left =
        helper ? helper->share(state, conn, ranked) : db_index::fill_plain_snippets(conn, ranked);
    if (left.empty()) return;
    const std::size_t cores = std::max(1u, processors());
    run_side_by_side(state, conn, std::min({cores, left.size() / kSnippetsPerWorker, kMaxSnippetWorkers}),
                     [&](db_index::Connection& c, std::size_t w, std::size_t workers) {
                         db_index::fill_engine_snippets(c, ranked, left, w, workers);
                     });
}

}  // namespace

SearchState::~SearchState() {
    std::unique_lock lk(pending_mu);
    pending_idle.wait(lk, [this] { return pending_tasks == 0; });
}

IndexGuard lock_index(SearchState& state) {
    IndexGuard guard = lock_state(state.connection);
    apply_pending(state, guard);
    return guard;
}

void apply_pending_index_writes(SearchState& state) noexcept {
    try {
        auto guard = lock_index(state);
    } catch (...) {
        // A poisoned index: its pending rows are left to the next open's rebuild. The failure is
        // caught for good here, so whatever lock it left is settled here.
        settle_unwound_locks(std::current_exception());
    }
}

IndexGuard lock_index_ignoring_poison(SearchState& state) {
    IndexGuard guard = state.connection.lock_ignoring_poison();
    apply_pending(state, guard);
    return guard;
}

void close_held_index(SearchState& state, IndexGuard& held) noexcept {
    state.readers.clear();
    if (*held) db_index::close_index(**held);
    held->reset();
}

void defer_index_write(SearchState& state, PendingIndexWrite write) {
    {
        std::lock_guard lk(state.pending_mu);
        bool replaced = false;
        for (auto& w : state.pending)
            if (w.absolute == write.absolute) {
                w = std::move(write);
                replaced = true;
                break;
            }
        if (!replaced) state.pending.push_back(std::move(write));
        ++state.pending_tasks;
    }
    spawn_after_answer([&state] {
        try {
            auto guard = lock_index(state);
        } catch (const CommandError&) {
            // A poisoned index: the pending rows are left to the next open's rebuild.
            std::lock_guard lk(state.pending_mu);
            state.pending.clear();
        }
        std::lock_guard lk(state.pending_mu);
        --state.pending_tasks;
        state.pending_idle.notify_all();
    });
}

void apply_saved_document(db_index::Connection& conn, const PendingIndexWrite& write) {
    // Stamped before the read, as every road from a file into the index does.
    const std::optional<util_io::FileStamp> stamp = util_io::settled_file_stamp(write.absolute);
    std::error_code ec;
    std::optional<std::string> bytes = util_io::read_whole_file(write.absolute, ec);
    if (!bytes) {
        logging::warn(kSearchLogTarget, "index update skipped for {}: {}", write.relative, ec.message());
        return;
    }
    try {
        // The facts take the bytes over: a large document is not held twice while its rows are written.
        const index_facts::DocumentFacts facts = index_facts::derive_document_facts(write.relative, std::move(*bytes));
        bytes.reset();
        // The binder's id and folders count only for a path the index does not hold yet.
        bool known = false;
        if (write.layout_ulid || !write.binder_places.empty()) {
            try {
                known = db_index::get_node_by_path(conn, write.relative).has_value();
            } catch (const std::exception&) {
                // The path's row cannot be read: the id is chosen as for a new row.
            }
        }
        const std::optional<std::string> layout_ulid = known ? std::nullopt : write.layout_ulid;
        const std::string ulid = index_facts::resolve_document_ulid(conn, write.root, facts, layout_ulid);
        index_facts::apply_document_facts(conn, ulid, facts);
        if (!known && !write.binder_places.empty()) {
            std::vector<index_facts::BinderPlace> places = write.binder_places;
            places.back().ulid = ulid;  // the row the document's facts went to
            index_facts::place_in_index(conn, places);
        }
        db_index::set_file_stamp(conn, write.relative, stamp);
    } catch (const std::exception& e) {
        logging::warn(kSearchLogTarget, "index write failed for {}: {}", write.relative, e.what());
    }
}

std::vector<db_index::SearchHit> search_project(SearchState& state, std::string query,
                                                std::optional<db_index::SearchFilters> filters) {
    auto guard = lock_index(state);
    // Expected failures leave with the lock released first: only a holder that fails unexpectedly
    // marks the state poisoned.
    if (!guard->has_value()) {
        guard.unlock();
        throw no_project_open();
    }
    try {
        db_index::RankedHits ranked;
        // Made before the hits are ranked; let go (and waited for, if it came) before they are
        // dropped, whatever happens.
        std::shared_ptr<PlainHelper> helper;
        if (!db_index::is_blank_query(query)) helper = PlainHelper::start(state, **guard);
        struct Settle {
            PlainHelper* helper;
            ~Settle() {
                if (helper) helper->settle();
            }
        } settle{helper.get()};
        ranked = db_index::rank_search_hits(**guard, query, filters.value_or(db_index::SearchFilters{}), true);
        fill_snippets_side_by_side(state, **guard, ranked, helper.get());
        db_index::finish_hits(ranked);
        return std::move(ranked.hits);
    } catch (const db_index::IndexError& e) {
        guard.unlock();
        throw CommandError(ErrorKind::Database, std::string("Database error: ") + e.what());
    }
}

}  // namespace vantrel::command_api
