#pragma once

// The event sink of the running application: events that wait for the page, handed to it from the main loop.
// Private to the platform folder; includes GLib.

#include "platform/app.hpp"
#include "platform/flow_gate.hpp"

#include <glib.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::platform {

class shell;

// Events waiting for the page. Emitters on any thread append; one main-loop source delivers all that are
// waiting in a single call into the page, in the order they were emitted.
class event_queue final : public event_sink {
  public:
    result<void> emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return make_error("the application window is closed");
        m_backlog->add(payload_json.size());
        m_events.emplace_back(std::string(event), std::move(payload_json));
        if (!m_armed) {
            m_armed = true;
            auto* self = new std::shared_ptr<event_queue>(m_self.lock());
            auto drop = [](gpointer data) { delete static_cast<std::shared_ptr<event_queue>*>(data); };
            if (m_backlog->in_flight() > GATHER_ABOVE)
                g_timeout_add_full(G_PRIORITY_DEFAULT, GATHER_MS, &event_queue::on_idle, self, drop);
            else
                g_idle_add_full(G_PRIORITY_DEFAULT, &event_queue::on_idle, self, drop);
        }
        return {};
    }

    // Main thread only.
    void attach(shell* owner, std::weak_ptr<event_queue> self, flow_gate* backlog) {
        std::lock_guard lock(m_mutex);
        m_backlog = backlog;
        m_owner = owner;
        m_self = std::move(self);
        m_open = true;
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_open = false;
        m_owner = nullptr;
        m_events.clear();
    }

  private:
    static gboolean on_idle(gpointer data);

    // While the page is behind by more than GATHER_ABOVE bytes of payload, events gather for GATHER_MS before
    // the next call into the page, so that a fast producer makes a few big calls rather than one call per
    // read: the page's cost per call, not the bytes, would otherwise bound the throughput. Below it
    // (keystroke echoes, ordinary output) they go at the next main-loop turn. A timer, not the page's
    // progress, ends the wait, so a page that never settles a call cannot hold the events back.
    static constexpr std::size_t GATHER_ABOVE = 64 * 1024;
    static constexpr guint GATHER_MS = 2;

    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_events;
    bool m_armed = false;
    bool m_open = false;
    shell* m_owner = nullptr;
    std::weak_ptr<event_queue> m_self;
    flow_gate* m_backlog = nullptr;
};

} // namespace velto::platform
