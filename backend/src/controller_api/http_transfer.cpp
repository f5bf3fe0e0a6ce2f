// The transfer engine: curl's multi interface driven by one thread of this module's own, so a request that
// waits twenty seconds on a silent server holds neither a thread of the async runtime nor a slot that another
// call needs; the caller's coroutine is resumed on its own executor when its transfer ends. And the callbacks
// through which curl hands over the head, the body and the sockets of a transfer.

#include "controller_api/http_detail.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

namespace velto::controller_api::http_detail {

namespace asio = boost::asio;

namespace {

constexpr int TCP_KEEPALIVE_PROBES = 3;
constexpr unsigned TCP_USER_TIMEOUT_MS = 30000;

template <class Handler> struct completion_for final : completion {
    explicit completion_for(Handler h)
        : handler(std::move(h)), work(asio::prefer(asio::get_associated_executor(handler),
                                                   asio::execution::outstanding_work.tracked)) {}
    // Runs on the engine's thread. The handler may run, and destroy this object, before post() has returned;
    // the work guard is therefore moved to this frame and released only after post() is done with the
    // executor, so that the executor's context cannot finish (and be destroyed) while post() still uses it.
    void complete() override {
        asio::any_io_executor keep_busy = std::move(work);
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
    }
    Handler handler;
    asio::any_io_executor work;
};

// Drives every transfer of the process on one thread. Never destroyed: the thread may still be waiting in
// curl when the process exits, and a destructor joining it would hang the exit.
class transfer_engine {
  public:
    static transfer_engine& instance() {
        static transfer_engine* engine = new transfer_engine();
        return *engine;
    }

    void submit(transfer* t) {
        if (!m_multi) {
            t->code = CURLE_FAILED_INIT;
            t->done->complete();
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_incoming.push_back(t);
        }
        curl_multi_wakeup(m_multi);
    }

  private:
    transfer_engine() : m_multi(curl_multi_init()) {
        if (m_multi)
            std::thread([this] { run(); }).detach();
    }

    void run() {
        for (;;) {
            std::vector<transfer*> incoming;
            {
                std::lock_guard lock(m_mutex);
                incoming.swap(m_incoming);
            }
            for (auto* t : incoming) {
                curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
                if (auto rc = curl_multi_add_handle(m_multi, t->easy); rc != CURLM_OK) {
                    t->code = CURLE_FAILED_INIT;
                    t->done->complete();
                }
            }
            int running = 0;
            curl_multi_perform(m_multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                transfer* t = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
                t->code = msg->data.result;
                curl_multi_remove_handle(m_multi, msg->easy_handle);
                t->done->complete();
            }
            curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* m_multi;
    std::mutex m_mutex;
    std::vector<transfer*> m_incoming;
};

std::size_t header_line(transfer* t, char* data, std::size_t length) {
    std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) {
            // An informational head; the final one follows.
            t->location.reset();
            return length;
        }
        t->head_done = true;
        t->status = code;
        // Only a 2xx body is read; stopping here leaves any other body unread.
        return code >= 200 && code <= 299 ? length : 0;
    }
    if (line.starts_with("HTTP/")) {
        t->location.reset();
        return length;
    }
    constexpr std::string_view name = "location:";
    if (line.size() >= name.size() && !t->location) {
        bool match = std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return a == ((b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : b);
        });
        if (match) {
            auto value = line.substr(name.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                                      value.back() == '\n'))
                value.remove_suffix(1);
            t->location = std::string(value);
        }
    }
    return length;
}

} // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The TLS library must not take its settings from the environment (OPENSSL_CONF may name a
        // configuration that weakens verification or protocols). Initialising it first without a
        // configuration fixes that for the whole process; curl's own initialisation then finds it done.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// Runs one transfer on the engine and waits for its end without blocking the caller's thread.
asio::awaitable<void> run_transfer(transfer& t) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&t](auto handler) {
            t.done = std::make_unique<completion_for<decltype(handler)>>(std::move(handler));
            transfer_engine::instance().submit(&t);
        },
        asio::use_awaitable);
}

// The callbacks run inside curl, which is C: an exception must never leave them. Each body is wrapped; an
// allocation failure stops the transfer (by returning a count other than the one given) and is reported as
// such.

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<transfer*>(user);
    try {
        return header_line(t, data, size * count);
    } catch (...) {
        t->refused = refusal::out_of_memory;
        return 0;
    }
}

// Gathers the body up to the cap. Past the cap (or once the announced length is over it) the transfer is
// stopped at once and what was gathered is released, so a body that never ends costs no more than the cap.
// The time limit is checked here too, so that a body that keeps arriving cannot outlive it whatever curl's
// own timer does.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<transfer*>(user);
    const std::size_t length = size * count;
    try {
        curl_off_t announced = -1;
        if (t->body.empty() &&
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) > t->max_body) {
            t->refused = refusal::body_too_large;
            return 0;
        }
        if (length > t->max_body - t->body.size()) {
            t->refused = refusal::body_too_large;
            std::string().swap(t->body);
            return 0;
        }
        if (std::chrono::steady_clock::now() >= t->deadline) {
            std::string().swap(t->body);
            return 0;
        }
        t->body.append(data, length);
        return length;
    } catch (...) {
        t->refused = refusal::out_of_memory;
        std::string().swap(t->body);
        return 0;
    }
}

int on_socket(void*, curl_socket_t fd, curlsocktype purpose) noexcept {
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKOPT_OK;
    int probes = TCP_KEEPALIVE_PROBES;
    unsigned user_timeout = TCP_USER_TIMEOUT_MS;
    // A socket that is not TCP (a Unix proxy socket) refuses these; that is harmless.
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    return CURL_SOCKOPT_OK;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) noexcept {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // curl installs a key-logging callback when SSLKEYLOGFILE is set; the session keys must not leave the
    // process.
    SSL_CTX_set_keylog_callback(ctx, nullptr);
    if (SSL_CTX_get_security_level(ctx) < 2)
        SSL_CTX_set_security_level(ctx, 2);
    return CURLE_OK;
}

} // namespace velto::controller_api::http_detail
