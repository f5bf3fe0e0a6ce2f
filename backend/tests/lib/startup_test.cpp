#include "lib/app.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct after_start_up {
    int dumpable = -1;
    rlimit core{};
    int failure = 0;
};

// The start-up routine runs in a child, which then reports on itself: it changes the process for good.
TEST(KeepMemoryPrivate, LeavesNoCoreFileToWriteAndTheProcessNotDumpable) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on: this is a fork of a threaded process.
        after_start_up seen;
        // Start as a user who allows core files would: the soft limit raised as far as the hard one lets it.
        rlimit allowed{};
        if (::getrlimit(RLIMIT_CORE, &allowed) != 0)
            seen.failure = 1;
        allowed.rlim_cur = allowed.rlim_max;
        if (::setrlimit(RLIMIT_CORE, &allowed) != 0 || ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1)
            seen.failure = 2;
        velto::keep_memory_private();
        seen.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        if (::getrlimit(RLIMIT_CORE, &seen.core) != 0)
            seen.failure = 3;
        (void)!::write(report[1], &seen, sizeof seen);
        ::_exit(0);
    }
    ::close(report[1]);
    after_start_up seen;
    const ssize_t got = ::read(report[0], &seen, sizeof seen);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof seen));
    ASSERT_EQ(seen.failure, 0) << "the child could not set up or read its state";
    EXPECT_EQ(seen.dumpable, 0);
    EXPECT_EQ(seen.core.rlim_cur, 0u);
    EXPECT_EQ(seen.core.rlim_max, 0u);
}

} // namespace
