// Work that the extension's own threads (zvp receive, start-up synchronisation, apply) hand to
// the agent's thread. The agent library is not made for concurrent use, so every call into it
// (logging included) runs on the agent's thread: a foreign thread posts a job, writes one byte
// to a self-pipe, and the agent's main loop, which watches the pipe's read end, runs the jobs in
// the order they were posted. Nothing here sleeps on the agent's thread.
//
// Lifecycle: mibhost_job_init on the agent's thread (it becomes "the agent's thread"), the read
// end registered with the agent's main loop by the caller, mibhost_job_run from that loop.
// mibhost_job_post from any thread.
#pragma once

#include <cstddef>
#include <functional>

// Jobs waiting at most; a post beyond it is refused (the caller falls back, never blocks).
constexpr size_t MIBHOST_JOB_QUEUE_MAX = 4096;

// Makes the self-pipe and records the calling thread as the agent's. The read end (to watch
// for input), or -1 when no pipe can be made. A second call returns the same descriptor.
int mibhost_job_init();
// True on the thread that called mibhost_job_init, and on any thread before it was called
// (nothing else runs then).
bool mibhost_job_on_agent_thread();
// Queues job for the agent's thread. True when queued; false when the queue is full or was
// never made (the caller keeps the work).
bool mibhost_job_post(std::function<void()> job);
// Agent's thread: empties the pipe and runs every job queued so far, in order.
void mibhost_job_run();
// Ends the process with status on the agent's thread, after the jobs queued before it (the log
// lines that explain the end). On the agent's thread it ends at once.
void mibhost_job_exit(int status);
// The same, but on the agent's thread too only once the agent is back in its loop: the request
// it is serving gets its answer first. Without a queue it ends at once.
void mibhost_job_exit_after_request(int status);
