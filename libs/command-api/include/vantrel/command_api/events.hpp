#pragma once
// Events to the front-end. Sinks (the windows, the test driver, tests) receive every broadcast;
// emit_event also queues resource notices for connected agent sessions.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::command_api {

class EventSink {
public:
    virtual ~EventSink() = default;
    /// Called from any thread; must not block for long.
    virtual void deliver(const std::string& name, const nlohmann::ordered_json& payload) = 0;
    /// An event for the windows labelled `label` only. Sinks without windows (the test driver,
    /// tests) take it as any other event.
    virtual void deliver_to(const std::string& label, const std::string& name, const nlohmann::ordered_json& payload) {
        (void)label;
        deliver(name, payload);
    }
};

/// Fans events out to every registered sink. Thread-safe.
class EventBus {
public:
    void add_sink(std::shared_ptr<EventSink> sink);
    void remove_sink(const std::shared_ptr<EventSink>& sink);
    /// Sends to every sink. Refuses (returns false, sends nothing) a name with characters other
    /// than letters, digits, '-', '/', ':' and '_', or an empty name.
    bool broadcast(const std::string& name, const nlohmann::ordered_json& payload);
    /// Sends to the windows labelled `label` (no such window: the event reaches nobody, which is
    /// not a failure). False only for a refused name.
    bool send_to(const std::string& label, const std::string& name, const nlohmann::ordered_json& payload);
    static bool valid_event_name(std::string_view name);

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<EventSink>> sinks_;
};

/// An EventSink that keeps every event (tests).
class CollectingSink : public EventSink {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    void deliver(const std::string& name, const nlohmann::ordered_json& payload) override;
    std::vector<Event> take();
    std::vector<Event> snapshot();

private:
    std::mutex mu_;
    std::vector<Event> events_;
};

struct AppContext;

/// The resource notice an event queues for agent sessions, or empty when it queues none.
std::string resource_notice_for(std::string_view name, const nlohmann::ordered_json& payload);
/// Queues the notice (deduplicated per session, every session woken) and broadcasts the event.
/// Never fails towards the caller.
void emit_event(AppContext& app, const std::string& name, nlohmann::ordered_json payload);
/// Sends an event to the windows labelled `label` only; queues no resource notice. False when the
/// event could not be sent.
bool emit_to_window(AppContext& app, const std::string& label, const std::string& name, nlohmann::ordered_json payload);
/// emit_event with a JSON string payload.
void emit_json_event(AppContext& app, const std::string& name, const std::string& text);

/// The callback object engines keep to report their status.
class StatusEmitter {
public:
    explicit StatusEmitter(AppContext& app) : app_(&app) {}
    void emit_event(const std::string& name, nlohmann::ordered_json payload) const;

private:
    AppContext* app_;
};

}  // namespace vantrel::command_api
