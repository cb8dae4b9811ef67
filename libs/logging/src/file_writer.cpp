/*
 * Carries finished log lines from the logging threads to the day's file, so that those threads
 * never touch the file. push stores a line in the queue; the writer thread takes whole batches,
 * switches file when a line's date differs from the open one, and appends. flush compares the
 * count of pushed lines with the count the writer has handled. open_initial must run before start,
 * because fd_ and date_ have no lock and belong to the writer thread from then on.
 */
#include "file_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace vantrel::logging::detail {
namespace fs = std::filesystem;

namespace {
std::string fmt_error(const fs::path& file, int err) { return file.string() + ": " + std::strerror(err); }
}  // namespace

bool LossyQueue::push(QueuedLine line) {
    {
        std::lock_guard lk(mu_);
        // The check and the append share one lock, so racing producers cannot exceed the capacity.
        // A dropped line is not counted as pushed, or flush would wait for a line the writer never
        // sees.
        if (lines_.size() >= capacity_) {
            dropped_.fetch_add(1);
            return false;
        }
        lines_.push_back(std::move(line));
        pushed_.fetch_add(1);
    }
    cv_.notify_one();
    return true;
}

std::deque<QueuedLine> LossyQueue::take_all(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    if (lines_.empty()) cv_.wait_for(lk, wait, [&] { return !lines_.empty() || closed_; });
    return std::exchange(lines_, {});
}

void LossyQueue::close() {
    {
        std::lock_guard lk(mu_);
        // Set under the mutex so that a take_all between its check and its sleep cannot miss the
        // wake-up.
        closed_ = true;
    }
    cv_.notify_all();
}

std::size_t LossyQueue::size() const {
    std::lock_guard lk(mu_);
    return lines_.size();
}

FileWriter::FileWriter(fs::path folder, std::size_t capacity) : folder_(std::move(folder)), queue_(capacity) {}

FileWriter::~FileWriter() {
    // The flag is set before the queue closes, so a writer woken by close finds it and leaves its
    // loop.
    stop_.store(true);
    queue_.close();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

bool FileWriter::open_for(const std::string& date, std::string* error) {
    fs::path file = folder_ / ("vantrel.log." + date);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // The folder may have been removed meanwhile: make it and try once more.
        std::error_code ec;
        fs::create_directories(folder_, ec);
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        if (error) *error = fmt_error(file, errno);
        return false;
    }
    // The old file is closed only once the new one is open, so a failed switch leaves it usable.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    date_ = date;
    return true;
}

void FileWriter::open_initial(const std::string& date) {
    if (!open_for(date, nullptr)) throw std::runtime_error("initializing rolling file appender failed");
}

void FileWriter::start() {
    try {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "vantrel-log");
            run();
        });
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("failed to spawn the log writer thread: ") + e.what());
    }
}

void FileWriter::write_line(const QueuedLine& line) {
    if (line.date != date_ || fd_ < 0) {
        std::string err;
        if (!open_for(line.date, &err)) {
            // Keep writing to the previous day's file.
            std::fprintf(stderr, "Couldn't create writer for logs: %s\n", err.c_str());
            if (fd_ < 0) return;
            date_ = line.date;  // report the failure once per change of date
        }
    }
    const char* p = line.text.data();
    std::size_t left = line.text.size();
    // A write may be partial: if 60 of 100 bytes go out, the next pass sends the other 40.
    while (left > 0) {
        ssize_t w = ::write(fd_, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // the line is dropped
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

void FileWriter::run() {
    while (!stop_.load()) {
        auto batch = queue_.take_all(std::chrono::milliseconds(200));
        for (const auto& line : batch) write_line(line);
        if (!batch.empty()) {
            std::lock_guard lk(done_mu_);
            handled_ += batch.size();
            done_cv_.notify_all();
        }
    }
}

bool FileWriter::flush(std::chrono::milliseconds timeout) {
    std::uint64_t target = queue_.pushed();
    std::unique_lock lk(done_mu_);
    // With 10 lines pushed and 7 handled, this waits until the count reaches 10; later pushes do
    // not extend the wait.
    return done_cv_.wait_for(lk, timeout, [&] { return handled_ >= target; });
}

}  // namespace vantrel::logging::detail
