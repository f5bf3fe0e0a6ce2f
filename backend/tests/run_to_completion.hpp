#pragma once

// The one way the tests run an awaitable and wait for its result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace velto::test {

// How long a test waits for something that should happen at once before it calls it a hang.
inline constexpr std::chrono::seconds hang_limit{20};

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

// Runs `task` on `context` and returns its value, rethrowing what it threw. An io_context is driven by the
// calling thread until everything spawned on it (the task and whatever it started) has finished; a context
// with threads of its own (a thread pool) is waited on, and a task still running after hang_limit fails the
// test and ends the process, since a hung test could not be stopped any other way.
template <class Context, class T> T run_to_completion(Context& context, boost::asio::awaitable<T> task) {
    std::promise<void> finished;
    auto done = finished.get_future();
    auto on_end = [&finished](std::exception_ptr failure) {
        if (failure)
            finished.set_exception(failure);
        else
            finished.set_value();
    };
    [[maybe_unused]] std::conditional_t<std::is_void_v<T>, int, std::optional<T>> value{};
    if constexpr (std::is_void_v<T>)
        boost::asio::co_spawn(context, std::move(task), on_end);
    else
        boost::asio::co_spawn(context, store_into(std::move(task), value), on_end);
    if constexpr (std::is_same_v<Context, boost::asio::io_context>) {
        context.run();
        context.restart();
        // The loop ran out of work with the task still waiting: nothing is left that could wake it.
        if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            throw std::runtime_error("the task did not finish");
    } else if (done.wait_for(hang_limit) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish";
        std::abort();
    }
    done.get();
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

// run_to_completion on a fresh single-threaded loop of its own.
template <class T> T run_to_completion(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    return run_to_completion(io, std::move(task));
}

} // namespace velto::test
