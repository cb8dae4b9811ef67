#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "vantrel/fs_watcher/notifier.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"

namespace vantrel::fs_watcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "fs_watcher";
constexpr const char* kWatchLimitMessage = "OS file watch limit reached.";

// How long events are left to gather after each read (see Core::run).
constexpr std::chrono::milliseconds kGatherTime{10};

// What every watched folder reports. Links are never followed below the root; events for entries
// already unlinked but still open are not wanted.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string os_message(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

bool is_real_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

WatcherError::WatcherError(Kind kind, std::string message)
    : std::runtime_error("File watcher error: " + message), kind_(kind), detail_(std::move(message)) {}

struct Notifier::Core {
    fs::path root;
    bool root_is_folder = true;
    int inotify_fd = -1;
    int wake_fd = -1;
    int root_wd = -1;
    std::atomic<bool> stopping{false};
    Clock::duration tick;
    Debouncer debouncer;
    NotifierHandler handler;
    // Watched folders by watch descriptor. Only the notifier's thread touches these once it runs.
    std::unordered_map<int, fs::path> folders;
    struct MoveHalf {
        fs::path path;
        bool is_folder;
        Clock::time_point time;
    };
    std::unordered_map<std::uint32_t, MoveHalf> moves_out;

    Core(fs::path r, Clock::duration debounce, Clock::duration t) : root(std::move(r)), tick(t), debouncer(debounce) {}
    ~Core() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void event(EventKind kind, ModifyKind modify, std::vector<fs::path> paths) {
        debouncer.add(NotifierEvent{kind, modify, std::move(paths), Clock::now()});
    }
    void error(NotifierError::Kind kind, std::string message, fs::path path) {
        debouncer.add_error(NotifierError{kind, std::move(message), {std::move(path)}});
    }

    // Watches every real folder below `start` (inclusive when `include_start`), never through a
    // link. With `report`, every entry found is reported as created: they appeared with a folder
    // that arrived after the scan of its parent, possibly before its own watch existed.
    void watch_tree(const fs::path& start, bool include_start, bool report) {
        std::vector<fs::path> todo;
        if (include_start) {
            todo.push_back(start);
        } else {
            list_folder(start, report, todo);
        }
        while (!todo.empty()) {
            fs::path folder = std::move(todo.back());
            todo.pop_back();
            if (!is_real_folder(folder)) continue;
            const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), kFolderMask | IN_DONT_FOLLOW);
            if (wd < 0) {
                const int err = errno;
                if (err == ENOENT || err == ENOTDIR) continue;  // gone again already
                if (err == ENOSPC) {
                    error(NotifierError::Kind::MaxFilesWatch, kWatchLimitMessage, folder);
                } else {
                    error(NotifierError::Kind::Io, os_message(err), folder);
                }
                continue;
            }
            folders[wd] = folder;
            // Listed after the watch is in place, so nothing made in between goes unseen.
            list_folder(folder, report, todo);
        }
    }

    void list_folder(const fs::path& folder, bool report, std::vector<fs::path>& subfolders) {
        DIR* d = ::opendir(folder.c_str());
        if (d == nullptr) {
            const int err = errno;
            if (err != ENOENT && err != ENOTDIR) error(NotifierError::Kind::Io, os_message(err), folder);
            return;
        }
        // The listing's own kind of each entry: the disk is asked only where it gives none. A path
        // is made only for an entry that is reported or is a folder to watch.
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (report) event(EventKind::Create, ModifyKind::Any, {folder / e->d_name});
            bool real_folder = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                real_folder = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (real_folder) subfolders.push_back(folder / e->d_name);
        }
        ::closedir(d);
    }

    // The folder kept its watches but moved: rename the watched paths inside it.
    bool rename_watches(const fs::path& from, const fs::path& to) {
        bool found = false;
        for (auto& [wd, path] : folders) {
            if (path == from) {
                path = to;
                found = true;
            } else if (platform::is_within(path, from, platform::RootItself::Within)) {
                path = to / path.lexically_relative(from);
            }
        }
        return found;
    }

    // The folder left the watched tree: stop watching it and everything below it.
    void drop_watches(const fs::path& gone) {
        for (auto it = folders.begin(); it != folders.end();) {
            if (it->first != root_wd && platform::is_within(it->second, gone, platform::RootItself::Within)) {
                ::inotify_rm_watch(inotify_fd, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    void handle(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            error(NotifierError::Kind::QueueOverflow, "inotify event queue overflowed; changes were lost", root);
            // Folders made during the overflow may lack their watch.
            if (root_is_folder) watch_tree(root, false, false);
            return;
        }
        // The two halves of a rename are queued one after the other; a half left waiting when
        // anything else comes is a move out of the watched tree.
        if (!moves_out.empty() && !((ev.mask & IN_MOVED_TO) && moves_out.contains(ev.cookie))) settle_moves_out();
        auto found = folders.find(ev.wd);
        if (found == folders.end()) return;
        if (ev.mask & IN_IGNORED) {
            folders.erase(found);
            return;
        }
        const fs::path& folder = found->second;
        const bool named = ev.len > 0 && ev.name[0] != '\0';
        if (!named) {
            // Events about a watched folder itself are reported by its parent, except for the root.
            if (ev.wd != root_wd) return;
            if (ev.mask & IN_DELETE_SELF) event(EventKind::Remove, ModifyKind::Any, {root});
            if (ev.mask & IN_ATTRIB) event(EventKind::Modify, ModifyKind::Metadata, {root});
            if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) event(EventKind::Modify, ModifyKind::Data, {root});
            if (ev.mask & IN_MOVE_SELF) event(EventKind::Modify, ModifyKind::Name, {root});
            return;
        }
        const fs::path path = folder / ev.name;
        const bool is_folder = (ev.mask & IN_ISDIR) != 0;
        if (ev.mask & IN_CREATE) {
            event(EventKind::Create, ModifyKind::Any, {path});
            if (is_folder) watch_tree(path, true, true);
        }
        if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) event(EventKind::Modify, ModifyKind::Data, {path});
        if (ev.mask & IN_ATTRIB) event(EventKind::Modify, ModifyKind::Metadata, {path});
        if (ev.mask & IN_DELETE) event(EventKind::Remove, ModifyKind::Any, {path});
        if (ev.mask & IN_MOVED_FROM) moves_out[ev.cookie] = MoveHalf{path, is_folder, Clock::now()};
        if (ev.mask & IN_MOVED_TO) {
            auto half = moves_out.find(ev.cookie);
            if (half != moves_out.end()) {
                fs::path from = std::move(half->second.path);
                moves_out.erase(half);
                event(EventKind::Modify, ModifyKind::Name, {from, path});
                if (is_folder && !rename_watches(from, path)) watch_tree(path, true, true);
            } else {
                // Arrived from outside the watched tree: everything in it is new here.
                event(EventKind::Modify, ModifyKind::Name, {path});
                if (is_folder) watch_tree(path, true, true);
            }
        }
    }

    // Moves out whose other half did not follow left the watched tree.
    void settle_moves_out() {
        for (auto& [cookie, half] : moves_out) {
            debouncer.add(NotifierEvent{EventKind::Modify, ModifyKind::Name, {half.path}, half.time});
            if (half.is_folder) drop_watches(half.path);
        }
        moves_out.clear();
    }

    void read_events() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) error(NotifierError::Kind::Io, os_message(errno), root);
                break;
            }
            if (n == 0) break;
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                handle(*ev);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }

    void deliver(NotifierBatch batch) {
        try {
            handler(std::move(batch));
        } catch (const std::exception& e) {
            logging::error(kLogTarget, "watcher: handler failed: {}", e.what());
        } catch (...) {
            logging::error(kLogTarget, "watcher: handler failed");
        }
    }

    static void run(std::shared_ptr<Core> core) {
        Core& c = *core;
        auto next_tick = Clock::now() + c.tick;
        // After a read the events are left to gather for a moment: a burst (one save makes six
        // within a millisecond) is then read in one go, and its writer wakes this thread once
        // rather than at every event.
        auto listen_from = Clock::now();
        while (!c.stopping.load()) {
            bool woken = false;
            for (auto now = Clock::now(); now < next_tick && !woken; now = Clock::now()) {
                const bool gathering = now < listen_from;
                const auto until = gathering ? std::min(listen_from, next_tick) : next_tick;
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
                pollfd fds[2] = {{c.wake_fd, POLLIN, 0}, {c.inotify_fd, POLLIN, 0}};
                const int r = ::poll(fds, gathering ? 1 : 2, static_cast<int>(wait));
                if (r < 0) {
                    if (errno == EINTR) continue;
                    c.error(NotifierError::Kind::Io, os_message(errno), c.root);
                    std::this_thread::sleep_until(next_tick);
                    break;
                }
                if (fds[0].revents != 0) {
                    woken = true;
                } else if (!gathering && fds[1].revents != 0) {
                    c.read_events();
                    listen_from = Clock::now() + kGatherTime;
                }
            }
            if (woken || c.stopping.load()) break;
            // What gathered since the last read belongs to this tick.
            if (Clock::now() < listen_from) c.read_events();
            // A rename's second half has had a whole tick to arrive.
            c.settle_moves_out();
            const auto now = Clock::now();
            if (auto due = c.debouncer.take_due(now); !due.empty()) c.deliver(std::move(due));
            if (auto errors = c.debouncer.take_errors(); !errors.empty()) c.deliver(std::move(errors));
            next_tick += c.tick;
            if (next_tick <= now) next_tick = now + c.tick;
        }
        // Releasing the handler releases whatever it holds (the project watcher's sender).
        c.handler = nullptr;
    }
};

Notifier Notifier::start(fs::path root, NotifierHandler handler, Clock::duration debounce, Clock::duration tick) {
    std::error_code ec;
    fs::path abs = fs::absolute(root, ec);
    if (ec) throw WatcherError(WatcherError::Kind::Io, os_message(ec.value()));
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0) throw WatcherError(WatcherError::Kind::Io, os_message(errno));
    const bool is_folder = S_ISDIR(st.st_mode);
    if (!is_folder && !S_ISREG(st.st_mode)) throw WatcherError(WatcherError::Kind::InvalidPath, kNotFileOrDirMessage);

    auto core = std::make_shared<Core>(abs, debounce, tick);
    core->root_is_folder = is_folder;
    core->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (core->inotify_fd < 0) {
        const int err = errno;
        if (err == EMFILE) throw WatcherError(WatcherError::Kind::MaxFilesWatch, kWatchLimitMessage);
        throw WatcherError(WatcherError::Kind::Io, os_message(err));
    }
    core->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (core->wake_fd < 0) throw WatcherError(WatcherError::Kind::Io, os_message(errno));
    // The root is the folder the caller chose, so a link naming it is followed; nothing below is.
    core->root_wd = ::inotify_add_watch(core->inotify_fd, abs.c_str(), is_folder ? kFolderMask : kFileMask);
    if (core->root_wd < 0) {
        const int err = errno;
        if (err == ENOSPC) throw WatcherError(WatcherError::Kind::MaxFilesWatch, kWatchLimitMessage);
        throw WatcherError(WatcherError::Kind::Io, os_message(err));
    }
    core->folders[core->root_wd] = abs;
    if (is_folder) core->watch_tree(abs, false, false);
    core->handler = std::move(handler);
    try {
        std::thread([core] { Core::run(core); }).detach();
    } catch (const std::system_error& e) {
        core->handler = nullptr;
        throw WatcherError(WatcherError::Kind::Generic, e.what());
    }
    return Notifier(std::move(core));
}

Notifier::Notifier(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Notifier::Notifier(Notifier&& o) noexcept = default;

Notifier& Notifier::operator=(Notifier&& o) noexcept {
    if (this != &o) {
        stop();
        core_ = std::move(o.core_);
    }
    return *this;
}

Notifier::~Notifier() { stop(); }

void Notifier::stop() noexcept {
    if (!core_) return;
    core_->stopping.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(core_->wake_fd, &one, sizeof one);
    core_.reset();
}

const fs::path& Notifier::root() const {
    static const fs::path none;
    return core_ ? core_->root : none;
}

}  // namespace vantrel::fs_watcher
