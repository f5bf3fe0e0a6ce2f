#pragma once

namespace velto {

// Starts the application and returns when its window has closed. On a start-up failure it reports
// "error while running the Velto Terminal Client: <cause>" on standard error and ends the process with
// status 1.
void run();

// Keeps the process's memory (keystrokes, the token) out of core files and away from other processes of the
// same user: the core-file limit is set to 0, hard and soft, and the process is marked not dumpable, which
// also refuses ptrace attachment and the reading of its /proc memory files to anyone but root. Lowering both
// cannot fail for an unprivileged process; should either be refused, the process runs on without it. The
// first thing `run` does. Any thread; meant for start-up.
void keep_memory_private() noexcept;

} // namespace velto
