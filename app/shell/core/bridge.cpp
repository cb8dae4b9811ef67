/*
 * Carries commands and events between a window's page and the native side. The injected script
 * posts an invoke as JSON text; the reader drops it unless it carries the run's key, and the reply
 * helpers build the text that the script turns back into a value, an error or an ArrayBuffer.
 * Events travel the other way as small scripts that call the page's listeners. The worker thread
 * runs posted jobs one at a time until it is stopped and its queue is empty.
 */
#include "bridge.hpp"

#include <pthread.h>

#include "vantrel/app_context/invoke_key.hpp"
#include "vantrel/compile_service/separators.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/json.hpp"

namespace vantrel::shell {

namespace {

// The placeholders become string literals before injection. A page of another scheme or host, or
// one that already has the bridge, is left untouched. A reply of `bytes:AQI=` resolves with the
// two bytes 1 and 2; other texts are parsed and resolve with `ok` or reject with `err`. `emit`
// calls this page's own listeners first and then tells the native side.
constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (location.protocol !== "vantrel:" || location.host !== "app") return;
  if (window.__VANTREL__) return;
  var KEY = __KEY__, LABEL = __LABEL__;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantrel;
  var listeners = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify({ key: KEY, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return handler.postMessage(text).then(function (reply) {
      // A command that answers bytes resolves with an ArrayBuffer of them.
      if (typeof reply === "string" && reply.lastIndexOf("bytes:", 0) === 0) {
        var text = atob(reply.slice(6));
        var bytes = new Uint8Array(text.length);
        for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
        return bytes.buffer;
      }
      var answer = typeof reply === "string" ? JSON.parse(reply) : reply;
      if (answer && Object.prototype.hasOwnProperty.call(answer, "ok")) return answer.ok;
      throw answer ? answer.err : "no answer";
    });
  }
  function deliver(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (cb) {
      try { cb({ event: event, id: 0, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  function listen(event, cb) {
    var id = nextId++;
    var set = listeners.get(event);
    if (!set) { set = new Map(); listeners.set(event, set); }
    set.set(id, cb);
    return Promise.resolve(function () {
      var s = listeners.get(event);
      if (s) { s.delete(id); if (s.size === 0) listeners.delete(event); }
    });
  }
  function emit(event, payload) {
    deliver(event, payload);
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload })
      .then(function () {});
  }
  Object.defineProperty(window, "__VANTREL__", {
    value: Object.freeze({ key: KEY, label: LABEL, invoke: invoke, listen: listen, emit: emit, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";

// A JSON string literal also reads as a JavaScript one, so a quote or backslash in the text is
// escaped and cannot end the literal early.
std::string js_string(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void replace_once(std::string& s, const std::string& from, const std::string& to) {
    auto pos = s.find(from);
    if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

}  // namespace

std::string bridge_script(const std::string& key, const std::string& label) {
    std::string s = kBridgeScript;
    replace_once(s, "__KEY__", js_string(key));
    replace_once(s, "__LABEL__", js_string(label));
    return s;
}

// The leading test makes the script do nothing in a page that has no bridge, instead of raising an
// error there.
std::string deliver_script(const std::string& event, const nlohmann::ordered_json& payload) {
    return "window.__VANTREL__&&window.__VANTREL__.__deliver(" + js_string(event) + "," +
           payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ");";
}

std::optional<BridgeMessage> read_bridge_message(const std::string& text, const std::string& run_key) {
    nlohmann::json j;
    try {
        // A file handed over as "bytes" is read straight into bytes, not a tree of numbers.
        j = platform::parse_request_json(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    auto key = j.find("key");
    if (key == j.end() || !key->is_string() || !app_context::invoke_key_matches(key->get_ref<const std::string&>(), run_key))
        return std::nullopt;
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) return std::nullopt;
    BridgeMessage m;
    m.cmd = cmd->get<std::string>();
    if (auto a = j.find("args"); a != j.end()) m.args = std::move(*a);
    return m;
}

std::string reply_text(bool ok, const nlohmann::ordered_json& value) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r[ok ? "ok" : "err"] = value;
    return r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A reply from reply_text starts with `{`, so the page can tell the two kinds apart by the prefix
// alone.
std::string bytes_reply_text(const std::vector<std::uint8_t>& bytes) {
    return "bytes:" + compile_service::base64_encode(bytes);
}

// thread_ is the last member declared, so the mutex, the condition variable and the queue exist
// before run() touches them.
IpcThread::IpcThread() : thread_([this] { run(); }) {}

IpcThread::~IpcThread() { stop(); }

void IpcThread::post(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

// May be called again, as the destructor does: the second call finds the thread already joined.
void IpcThread::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void IpcThread::run() {
    pthread_setname_np(pthread_self(), "vantrel-ipc");
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Tested on the queue and not on stopping_, so jobs queued before the stop still run.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs without the lock, so a job may post another one. An exception leaving the thread's
        // function would end the process.
        try {
            job();
        } catch (const std::exception& e) {
            logging::error("vantrel_app_lib::shell", "ipc: a job failed: {}", e.what());
        } catch (...) {
            logging::error("vantrel_app_lib::shell", "ipc: a job failed");
        }
    }
}

}  // namespace vantrel::shell
