/*
 * Delivers named JSON events to registered sinks, either to all windows or to one label. An
 * application event first passes through a mapping that may queue a resource notice for MCP
 * sessions, and then goes to the bus. The bus and the collecting sink each guard their own list
 * with a mutex.
 */
#include "vantrel/command_api/events.hpp"

#include <algorithm>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/mcp_state.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::command_api {

void EventBus::add_sink(std::shared_ptr<EventSink> sink) {
    // Duplicates are not filtered: a sink added twice receives each event twice, and one removal
    // drops both entries.
    std::lock_guard lk(mu_);
    sinks_.push_back(std::move(sink));
}

void EventBus::remove_sink(const std::shared_ptr<EventSink>& sink) {
    std::lock_guard lk(mu_);
    std::erase(sinks_, sink);
}

bool EventBus::valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    // Explicit ranges keep the test independent of locale. "binder-reload" passes, while "a.b" or
    // a name with a space is refused.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

bool EventBus::broadcast(const std::string& name, const nlohmann::ordered_json& payload) {
    if (!valid_event_name(name)) return false;
    std::vector<std::shared_ptr<EventSink>> sinks;
    {
        std::lock_guard lk(mu_);
        // Sinks are called from this copy after the lock is released, so a sink may add or remove
        // sinks without deadlock. The shared pointers keep a sink alive if it is removed
        // meanwhile, though it can still receive this event.
        sinks = sinks_;
    }
    for (auto& s : sinks) s->deliver(name, payload);
    return true;
}

bool EventBus::send_to(const std::string& label, const std::string& name, const nlohmann::ordered_json& payload) {
    if (!valid_event_name(name)) return false;
    std::vector<std::shared_ptr<EventSink>> sinks;
    {
        std::lock_guard lk(mu_);
        sinks = sinks_;
    }
    for (auto& s : sinks) s->deliver_to(label, name, payload);
    // True means the name was valid, not that a window with this label took the event.
    return true;
}

void CollectingSink::deliver(const std::string& name, const nlohmann::ordered_json& payload) {
    std::lock_guard lk(mu_);
    events_.push_back({name, payload});
}

std::vector<CollectingSink::Event> CollectingSink::take() {
    std::lock_guard lk(mu_);
    // Hands over the collected events and leaves the list empty in one locked step, so no event is
    // lost or returned twice.
    return std::exchange(events_, {});
}

std::vector<CollectingSink::Event> CollectingSink::snapshot() {
    std::lock_guard lk(mu_);
    return events_;
}

std::string resource_notice_for(std::string_view name, const nlohmann::ordered_json& payload) {
    if (name == "binder-reload" || name == "binder-node-added" || name == "binder-node-removed")
        return "vantrel://binder";
    if (name == "document-changed") {
        if (!payload.is_object()) return {};
        auto it = payload.find("path");
        if (it == payload.end() || !it->is_string()) return {};
        const std::string& path = it->get_ref<const std::string&>();
        if (project_manager::is_story_bible_path(path)) return "vantrel://bible/" + path;
        return "vantrel://document/" + path;
    }
    // An empty result means the event has no matching resource, and the caller queues nothing.
    return {};
}

void emit_event(AppContext& app, const std::string& name, nlohmann::ordered_json payload) {
    std::string notice = resource_notice_for(name, payload);
    if (!notice.empty()) mcp_server::queue_notice(*app.states.mcp.sessions, notice);
    app.events.broadcast(name, payload);
}

bool emit_to_window(AppContext& app, const std::string& label, const std::string& name, nlohmann::ordered_json payload) {
    try {
        return app.events.send_to(label, name, payload);
    } catch (const std::exception&) {
        return false;  // the answer tells the caller: an event a window cannot take fails nothing else
    }
}

void emit_json_event(AppContext& app, const std::string& name, const std::string& text) {
    // The text is not parsed: it becomes a JSON string value, so {"a":1} arrives as a string and
    // not as an object.
    emit_event(app, name, nlohmann::ordered_json(text));
}

void StatusEmitter::emit_event(const std::string& name, nlohmann::ordered_json payload) const {
    // The qualification is needed, since a plain emit_event would find this member and not the
    // free function.
    command_api::emit_event(*app_, name, std::move(payload));
}

}  // namespace vantrel::command_api
