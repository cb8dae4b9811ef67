#pragma once
// The lock a process holds on a project folder while the project is open, so that two
// installations never rewrite one project's files from two stale pictures of it. The lock is an
// advisory lock on ".vantrel/.~lock" (released by the system when the process ends, however it
// ends); the file names the holder, so that a refused process can say who holds it. A process
// with the same owner (user, machine and application data folder) shares the holder's lock: only
// one application runs per data folder, and the test driver's processes are of one owner.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace vantrel::project_lifecycle {

/// Who holds a project lock.
struct LockOwner {
    std::string user;
    std::string host;
    std::string data_dir;
    std::int64_t pid = 0;

    /// The owner of this process for the application data folder `data_dir`.
    static LockOwner current(const std::filesystem::path& data_dir);
    /// Same user, machine and data folder (the process does not count).
    bool same_owner(const LockOwner& other) const;
    /// "<user> on <host> (process <pid>, data folder <data_dir>)"; unknown parts are left out.
    std::string describe() const;
};

/// A held project lock; released when destroyed. Move-only.
class ProjectLock {
public:
    ProjectLock() = default;
    ProjectLock(ProjectLock&& other) noexcept;
    ProjectLock& operator=(ProjectLock&& other) noexcept;
    ProjectLock(const ProjectLock&) = delete;
    ProjectLock& operator=(const ProjectLock&) = delete;
    ~ProjectLock();

    /// Whether this process holds the lock itself (false when it shares a holder's lock of the
    /// same owner).
    bool holds() const noexcept { return fd_ >= 0; }

    /// Takes the lock of the project at `root` for `me`, creating ".vantrel" when needed. Answers
    /// the lock, or the owner that holds it when that is another owner (an owner record that
    /// cannot be read is described as unknown). A folder where no lock file can be made is not
    /// locked (the open that follows reports the problem). Never throws.
    static std::variant<ProjectLock, LockOwner> acquire(const std::filesystem::path& root, const LockOwner& me);

private:
    explicit ProjectLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

/// ".vantrel/.~lock" below `root`.
std::filesystem::path project_lock_path(const std::filesystem::path& root);

}  // namespace vantrel::project_lifecycle
