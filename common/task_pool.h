// A small pool of worker threads for independent pieces of work.
//
// Tasks run in the order they were submitted, each on whichever worker is free. A task answers
// whether it succeeded; the pool keeps the first failure until waitAll reports it. Every
// submitted task runs, also after a failure, so a task may own and release what it was given.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The worker count for work spread over the machine: its hardware threads, at least 1 and at
// most 16, so that a very large machine does not start a thread per core for one job.
unsigned defaultWorkerCount();

struct TaskPool {
    // Starts `workers` threads (at least 1).
    explicit TaskPool(unsigned workers);
    // Runs what is still queued, then stops the workers.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void submit(std::function<bool()> task);
    // Waits until every task submitted so far has finished; answers false when one of the tasks
    // finished since the last wait failed, and starts the next round with no failure.
    bool waitAll();
    // Whether a task of this round has failed already, so that a submitter can stop early.
    bool failing() const;
    unsigned workerCount() const { return unsigned(workers.size()); }

private:
    void work(std::stop_token stop);

    mutable std::mutex lock;
    std::condition_variable_any taskReady;
    std::condition_variable allDone;
    std::deque<std::function<bool()>> queue;
    uint64_t unfinished = 0;   // queued or running
    bool failed = false;
    std::vector<std::jthread> workers;   // last: stopped and joined before the rest goes
};
