#pragma once
// The page side of the bridge (the script every window gets at document start) and the reading of
// the messages it sends. No GTK here: the window layer hands message texts in and answers out.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace vantrel::shell {

/// The script injected into every page of the application scheme: defines window.__VANTREL__
/// with the run's key, the window's label, invoke, listen, emit and __deliver.
std::string bridge_script(const std::string& key, const std::string& label);

/// The script that delivers one event into a page.
std::string deliver_script(const std::string& event, const nlohmann::ordered_json& payload);

/// One invoke as the page sent it.
struct BridgeMessage {
    std::string cmd;
    nlohmann::json args;  // null when the page sent none
};

/// Reads a message text {"key", "cmd", "args"}. Nothing when the text is not a JSON object, its
/// key is missing or not the run's key, or its command is not a non-empty text: such messages
/// are dropped unanswered.
std::optional<BridgeMessage> read_bridge_message(const std::string& text, const std::string& run_key);

/// The reply text for the page: {"ok": value} or {"err": value}. Text that is not valid UTF-8 is
/// replaced, never thrown on.
std::string reply_text(bool ok, const nlohmann::ordered_json& value);

/// The reply text for a command that answered bytes: "bytes:" and their base64 form, which the
/// bridge script turns into an ArrayBuffer.
std::string bytes_reply_text(const std::vector<std::uint8_t>& bytes);

/// One thread that runs the bridge's work in order, off the GTK main thread.
class IpcThread {
public:
    IpcThread();
    ~IpcThread();
    IpcThread(const IpcThread&) = delete;
    IpcThread& operator=(const IpcThread&) = delete;
    /// Queues a job; never blocks on the job.
    void post(std::function<void()> job);
    /// Stops taking jobs and joins the thread after the queued ones.
    void stop();

private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vantrel::shell
