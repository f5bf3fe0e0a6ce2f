#pragma once

// The desktop shell the application runs in: managed state, the application handle, page calls and events.
// Nothing here includes GTK or WebKit; the window itself lives in window.cpp.

#include "common/result.hpp"
#include "common/wipe.hpp"
#include "platform/flow_gate.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cassert>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace velto::platform {

// Where emitted events go: every page of the running application, or a recorder in tests.
class event_sink {
  public:
    virtual ~event_sink() = default;
    // Delivers `event` with `payload_json` (compact JSON text). Any thread. Fails when no page can be
    // reached.
    virtual result<void> emit(std::string_view event, std::string payload_json) = 0;
};

// One value per type, registered before anything can look it up. Values are never replaced.
class state_store {
  public:
    // Returns false (and keeps the first value) when a value of this type is already registered.
    template <class T> bool manage(T value) {
        std::lock_guard lock(m_mutex);
        auto [it, inserted] = m_values.try_emplace(std::type_index(typeid(T)));
        if (inserted)
            it->second = std::make_shared<T>(std::move(value));
        return inserted;
    }

    // Null when no value of this type was registered.
    template <class T> T* try_get() const {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        return it == m_values.end() ? nullptr : static_cast<T*>(it->second.get());
    }

  private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

// Payload bytes of events that may wait for the page before the output pumps pause, and the level below which
// they resume.
inline constexpr std::size_t PAGE_BACKLOG_HIGH = 768 * 1024;
inline constexpr std::size_t PAGE_BACKLOG_LOW = 256 * 1024;

struct app_context {
    boost::asio::any_io_executor executor;
    // A strand of `executor`: tasks started on it begin in the order they were started (and run one at a time
    // until they first wait), for calls whose order matters.
    boost::asio::any_io_executor ordered_executor;
    std::shared_ptr<event_sink> events;
    state_store states;
    // What the page has been sent and not yet taken in. The window's event sink accounts for it; a sink that
    // does not leaves it empty, so nothing ever waits.
    flow_gate page_backlog{PAGE_BACKLOG_HIGH, PAGE_BACKLOG_LOW};
};

// The handle to the running application: cheap to copy, usable from any thread.
class app_handle {
  public:
    explicit app_handle(std::shared_ptr<app_context> context) : m_context(std::move(context)) {}

    // Emits a named event with a JSON payload to every page. Any thread.
    result<void> emit(std::string_view event, std::string payload_json) const {
        return m_context->events->emit(event, std::move(payload_json));
    }

    // emit() for callers that go on the same whether or not the page was reached: true when it was. An event
    // sink that throws counts as a failed emit rather than taking the caller down with it. Any thread.
    bool emit_quietly(std::string_view event, std::string payload_json) const noexcept {
        try {
            return emit(event, std::move(payload_json)).has_value();
        } catch (...) {
            return false;
        }
    }

    // The managed value of type T. It must have been registered before the application was built.
    template <class T> T& state() const {
        T* value = m_context->states.try_get<T>();
        assert(value && "state looked up before it was managed");
        return *value;
    }

    // Completes when the page has caught up with the events sent to it (at once while it keeps up); with
    // operation_aborted when cancelled. Producers of bulk output await this before producing more.
    template <class CompletionToken> auto wait_for_page(CompletionToken&& token) const {
        return m_context->page_backlog.async_wait(std::forward<CompletionToken>(token));
    }

    // The async runtime on which commands and background tasks run.
    const boost::asio::any_io_executor& executor() const { return m_context->executor; }
    // Tasks started here begin in the order they were started; the runtime itself when no such strand is set.
    const boost::asio::any_io_executor& ordered_executor() const {
        return m_context->ordered_executor ? m_context->ordered_executor : m_context->executor;
    }

    const std::shared_ptr<app_context>& context() const { return m_context; }

  private:
    std::shared_ptr<app_context> m_context;
};

// How a page call is answered; the shell's implementation hands the answer to the page's promise.
class call_responder {
  public:
    virtual ~call_responder() = default;
    virtual void resolve(std::string result_json) = 0;
    virtual void reject(std::string message) = 0;
};

// One call of a command from the page. Move-only; answered exactly once: the first answer wins, and a call
// destroyed unanswered is rejected so that the page's promise always settles. The argument text may hold
// keystrokes or a token: it is overwritten with zeros when the call is destroyed, and a call moved away
// leaves none of it behind.
class invoke_call {
  public:
    invoke_call(std::string name, std::string args_json, app_handle app,
                std::unique_ptr<call_responder> responder)
        : m_name(std::move(name)), m_args_json(std::move(args_json)), m_app(std::move(app)),
          m_responder(std::move(responder)) {
        wipe_string(args_json);
    }
    invoke_call(invoke_call&& other) noexcept
        : m_name(std::move(other.m_name)), m_args_json(std::move(other.m_args_json)),
          m_app(std::move(other.m_app)), m_responder(std::move(other.m_responder)) {
        wipe_string(other.m_args_json);
    }
    invoke_call& operator=(invoke_call&&) = delete;
    invoke_call(const invoke_call&) = delete;
    ~invoke_call() {
        if (m_responder)
            m_responder->reject("the command ended without an answer");
        wipe_string(m_args_json);
    }

    const std::string& name() const { return m_name; }
    // The JSON text of the call's argument object, as the page sent it.
    const std::string& args_json() const { return m_args_json; }
    const app_handle& app() const { return m_app; }

    // Answers with a JSON value. Any thread.
    void resolve(std::string result_json) {
        if (auto responder = std::move(m_responder))
            responder->resolve(std::move(result_json));
    }
    // Answers with a failure text; the page's promise rejects with exactly this string. Any thread.
    void reject(std::string message) {
        if (auto responder = std::move(m_responder))
            responder->reject(std::move(message));
    }
    bool answered() const { return !m_responder; }

  private:
    std::string m_name;
    std::string m_args_json;
    app_handle m_app;
    std::unique_ptr<call_responder> m_responder;
};

// Called on the main thread for every page call. Returns true when it took the call (and moved it away to
// answer later); false when it does not know the name, and the shell then fails the call with "Command {} not
// found".
using command_handler = std::function<bool(invoke_call& call)>;

} // namespace velto::platform
