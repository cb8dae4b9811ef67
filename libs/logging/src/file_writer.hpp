#pragma once
// The file side of the logging pipeline: a bounded, lossy queue of finished lines and the one writer
// thread that appends them to the day's file, starting a new file at each change of UTC date.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace vantrel::logging::detail {

inline constexpr std::size_t kQueueCapacity = 128000;

/// One finished line and the UTC date ("YYYY-MM-DD") of its event, which names its file.
struct QueuedLine {
    std::string date;
    std::string text;  // with its final newline
};

/// Many producers, one consumer. A push onto a full queue drops the line and counts it; a push never
/// waits for the consumer.
class LossyQueue {
public:
    explicit LossyQueue(std::size_t capacity) : capacity_(capacity) {}
    /// False when the line was dropped.
    bool push(QueuedLine line);
    /// Takes every queued line, waiting up to `wait` for one to arrive.
    std::deque<QueuedLine> take_all(std::chrono::milliseconds wait);
    std::uint64_t dropped() const { return dropped_.load(); }
    std::uint64_t pushed() const { return pushed_.load(); }
    std::size_t size() const;
    /// Wakes a waiting take_all for good (the writer is stopping).
    void close();

private:
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<QueuedLine> lines_;
    bool closed_ = false;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> pushed_{0};
};

/// Appends queued lines to "<folder>/vantrel.log.<date>". Lines that cannot be written are dropped.
class FileWriter {
public:
    FileWriter(std::filesystem::path folder, std::size_t capacity = kQueueCapacity);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    /// Opens the file for `date`, creating it (and, on a first failure, the folder). Throws
    /// std::runtime_error("initializing rolling file appender failed") when it cannot.
    void open_initial(const std::string& date);
    /// Starts the writer thread. Throws std::runtime_error when the thread cannot be started.
    void start();
    /// Queues a line; never waits for the file. False when the queue was full.
    bool push(QueuedLine line) { return queue_.push(std::move(line)); }
    /// Waits until every line pushed before the call was written (or dropped by the writer).
    bool flush(std::chrono::milliseconds timeout);
    std::uint64_t dropped() const { return queue_.dropped(); }
    const std::filesystem::path& folder() const { return folder_; }

private:
    void run();
    void write_line(const QueuedLine& line);
    bool open_for(const std::string& date, std::string* error);

    std::filesystem::path folder_;
    LossyQueue queue_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int fd_ = -1;
    std::string date_;
    std::mutex done_mu_;
    std::condition_variable done_cv_;
    std::uint64_t handled_ = 0;  // lines taken off the queue and written or dropped
};

}  // namespace vantrel::logging::detail
