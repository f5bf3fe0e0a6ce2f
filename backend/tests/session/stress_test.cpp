#include "session/session.hpp"

#include "session/harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// Asio counts the owners of a type-erased strand with a release decrement followed by an acquire fence before
// the delete. That is correct, but ThreadSanitizer does not model std::atomic_thread_fence (GCC says as much
// with -Wtsan) and reports the delete as racing the decrement. Only that reference count is silenced.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::asio::execution::detail::shared_target_executor\n";
}
#endif

namespace velto {
namespace {

using namespace velto::test;

std::string encode(std::string_view text) {
    return base64_encode(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// Starts, keystrokes and ends overlapping on four threads while Agents talk and hang up at random. Meant to
// be run under the thread and address sanitizers as much as plainly; the checks are the invariants of the
// slot.
TEST(SessionStress, OverlappingStartsInputsAndEndsKeepTheSlotConsistent) {
    constexpr int sessions_started = 40;
    harness h;
    std::vector<std::unique_ptr<socket_pair>> agents;
    for (int i = 0; i < sessions_started; ++i)
        agents.push_back(std::make_unique<socket_pair>());

    // The Agents read everything they are sent, as a real one does; a full socket buffer would otherwise
    // stall the keystroke writes. A pipe tells the reader to stop.
    int stop_reading[2];
    ASSERT_EQ(::pipe(stop_reading), 0);
    std::vector<int> agent_fds;
    for (const auto& a : agents)
        agent_fds.push_back(a->agent);
    std::thread reader([&stop_reading, agent_fds] {
        std::vector<pollfd> watched;
        watched.push_back({stop_reading[0], POLLIN, 0});
        for (int fd : agent_fds)
            watched.push_back({fd, POLLIN, 0});
        char buffer[65536];
        while (::poll(watched.data(), watched.size(), -1) > 0 && watched[0].revents == 0) {
            for (std::size_t i = 1; i < watched.size(); ++i) {
                // At the end of a stream the descriptor is dropped from the set (poll skips negative ones).
                if (watched[i].revents != 0 && ::read(watched[i].fd, buffer, sizeof buffer) <= 0)
                    watched[i].fd = -1;
            }
        }
    });

    std::vector<std::future<result<void>>> starts;
    std::vector<std::future<result<void>>> inputs;
    std::vector<std::future<void>> ends;
    std::mt19937 rng(99);
    for (int i = 0; i < sessions_started; ++i) {
        starts.push_back(h.start(
            session::begin_session(h.app, h.sessions, agents[i]->take_client(h.pool.get_executor()))));
        for (int k = 0; k < 5; ++k)
            inputs.push_back(
                h.start(session::send_terminal_input(h.sessions, encode("key " + std::to_string(i)))));
        if (rng() % 4 == 0)
            ends.push_back(h.start(session::end_session(h.sessions)));
    }

    // Meanwhile the Agents send output, read keystrokes, and a third of them hang up.
    std::set<int> hung_up;
    for (int i = 0; i < sessions_started; ++i) {
        // The session may be over already (replaced or ended), and then the write fails; that is fine here.
        const std::string output = "output of " + std::to_string(i);
        (void)::send(agents[i]->agent, output.data(), output.size(), MSG_NOSIGNAL);
        if (i % 3 == 0) {
            // Hanging up in both directions, keeping the descriptor for the reader to finish with.
            ::shutdown(agents[i]->agent, SHUT_RDWR);
            hung_up.insert(i);
        }
    }

    for (auto& f : starts) {
        ASSERT_EQ(f.wait_for(hang_limit), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    for (auto& f : inputs) {
        ASSERT_EQ(f.wait_for(hang_limit), std::future_status::ready);
        auto outcome = f.get();
        // Each keystroke either reached a session or found none; a hung-up Agent may also refuse it.
        if (!outcome) {
            const std::string& text = outcome.error().message;
            EXPECT_TRUE(text == "no active session" || text == "Broken pipe (os error 32)" ||
                        text == "Connection reset by peer (os error 104)" ||
                        text == "Operation canceled (os error 125)")
                << "[" << text << "]";
        }
    }
    for (auto& f : ends) {
        ASSERT_EQ(f.wait_for(hang_limit), std::future_status::ready);
        f.get();
    }

    const char stop = 0;
    ASSERT_EQ(::write(stop_reading[1], &stop, 1), 1);
    reader.join();
    ::close(stop_reading[0]);
    ::close(stop_reading[1]);

    EXPECT_EQ(h.sessions->next_id.load(), static_cast<std::uint64_t>(sessions_started + 1));
    const std::uint64_t survivor = h.active_id();
    EXPECT_LE(survivor, static_cast<std::uint64_t>(sessions_started));

    h.run(session::end_session(h.sessions));
    EXPECT_EQ(h.active_id(), 0u);
    // Every pump has finished and let go of its connection: no task is left behind.
    for (int i = 0; i < sessions_started; ++i)
        if (!hung_up.contains(i)) {
            EXPECT_TRUE(wait_peer_gone(agents[i]->agent)) << "session " << i + 1;
        }

    // Only the Agents that hung up can have caused terminal-ended, each at most once; nothing else was
    // emitted.
    EXPECT_LE(h.sink->count("terminal-ended"), hung_up.size());
    for (const auto& e : h.sink->events())
        EXPECT_TRUE(e.name == "terminal-output" || e.name == "terminal-ended") << e.name;
}

} // namespace
} // namespace velto
