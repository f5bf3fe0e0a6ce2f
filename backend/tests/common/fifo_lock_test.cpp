// The FIFO lock: granted in arrival order, exclusive across threads while held across waits, and the holder
// asked to hurry only by a preempting waiter.

#include "common/fifo_lock.hpp"

#include "run_to_completion.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <vector>

namespace velto {
namespace {

using velto::test::hang_limit;

boost::asio::awaitable<void> hold(fifo_lock& lock, std::optional<fifo_lock::guard>& holder) {
    holder.emplace(co_await lock.lock());
}

boost::asio::awaitable<void> take_turn(fifo_lock& lock, std::vector<int>& granted, int id) {
    auto guard = co_await lock.lock();
    granted.push_back(id);
}

// Waiters are granted the lock in the order in which they asked for it.
TEST(FifoLock, GrantsWaitersInArrivalOrder) {
    boost::asio::io_context context;
    fifo_lock lock;
    std::optional<fifo_lock::guard> holder;
    boost::asio::co_spawn(context, hold(lock, holder), boost::asio::detached);
    context.run();
    ASSERT_TRUE(holder && holder->owns_lock());

    // On one thread the tasks start, and so queue, in the order they were spawned.
    std::vector<int> granted;
    constexpr int tasks = 500;
    for (int i = 0; i < tasks; ++i)
        boost::asio::co_spawn(context, take_turn(lock, granted, i), boost::asio::detached);
    context.restart();
    context.poll();
    EXPECT_TRUE(granted.empty()) << "granted while held";

    holder.reset();
    context.restart();
    context.run();
    ASSERT_EQ(granted.size(), static_cast<std::size_t>(tasks));
    for (int i = 0; i < tasks; ++i)
        ASSERT_EQ(granted[i], i);
}

boost::asio::awaitable<void> exclusive_increment(fifo_lock& lock, std::atomic<int>& inside, int& counter) {
    auto guard = co_await lock.lock();
    EXPECT_EQ(inside.fetch_add(1), 0) << "two holders at once";
    const int seen = counter;
    // Give the other threads every chance to barge in while the lock is held across a wait.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    counter = seen + 1;
    inside.fetch_sub(1);
}

// Held across waits on a four-thread pool, the lock still admits one holder at a time.
TEST(FifoLock, IsExclusiveAcrossThreadsAndWaits) {
    boost::asio::thread_pool pool(4);
    fifo_lock lock;
    std::atomic<int> inside{0};
    int counter = 0;
    constexpr int tasks = 2000;
    std::vector<std::future<void>> done;
    for (int i = 0; i < tasks; ++i)
        done.push_back(
            boost::asio::co_spawn(pool, exclusive_increment(lock, inside, counter), boost::asio::use_future));
    for (auto& f : done) {
        ASSERT_EQ(f.wait_for(hang_limit), std::future_status::ready);
        f.get();
    }
    pool.join();
    EXPECT_EQ(counter, tasks);
}

boost::asio::awaitable<void> hold_with_hook(fifo_lock& lock, std::optional<fifo_lock::guard>& holder,
                                            std::atomic<int>& preempted) {
    holder.emplace(co_await lock.lock());
    holder->on_preempt([&preempted] { preempted.fetch_add(1); });
}

boost::asio::awaitable<void> ask(fifo_lock& lock, fifo_lock::urgency how, std::vector<int>& granted, int id) {
    auto guard = co_await lock.lock(how);
    granted.push_back(id);
}

// Only a preempting waiter calls on the holder to hurry, and it still waits its turn.
TEST(FifoLock, PreemptingWaiterCallsTheHolderHookAndKeepsItsPlace) {
    boost::asio::io_context context;
    fifo_lock lock;
    std::optional<fifo_lock::guard> holder;
    std::atomic<int> preempted{0};
    boost::asio::co_spawn(context, hold_with_hook(lock, holder, preempted), boost::asio::detached);
    context.run();

    std::vector<int> granted;
    boost::asio::co_spawn(context, ask(lock, fifo_lock::urgency::normal, granted, 1), boost::asio::detached);
    context.restart();
    context.poll();
    EXPECT_EQ(preempted.load(), 0);
    boost::asio::co_spawn(context, ask(lock, fifo_lock::urgency::preempt, granted, 2), boost::asio::detached);
    context.restart();
    context.poll();
    EXPECT_EQ(preempted.load(), 1);

    holder.reset();
    context.restart();
    context.run();
    EXPECT_EQ(granted, (std::vector<int>{1, 2}));
}

} // namespace
} // namespace velto
