/*
 * Workers sleep on taskReady until the queue has a task, run it outside the lock and then count it
 * down in unfinished, which waitAll waits to see at zero. One mutex guards the queue, the count
 * and the failure flag.
 */
#include "common/task_pool.h"

#include <algorithm>

// hardware_concurrency may answer 0 when the number is unknown, which the clamp turns into 1.
unsigned defaultWorkerCount() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

TaskPool::TaskPool(unsigned count) {
    workers.reserve(std::max(count, 1u));
    for (unsigned i = 0; i < std::max(count, 1u); ++i)
        workers.emplace_back([this](std::stop_token stop) { work(stop); });
}

TaskPool::~TaskPool() {
    waitAll();
    for (std::jthread& w : workers) w.request_stop();
    workers.clear();   // joins
}

void TaskPool::submit(std::function<bool()> task) {
    {
        std::lock_guard guard(lock);
        queue.push_back(std::move(task));
        // Counted under the same lock as the push, so waitAll cannot see zero while this task is
        // queued.
        ++unfinished;
    }
    taskReady.notify_one();
}

bool TaskPool::waitAll() {
    std::unique_lock guard(lock);
    allDone.wait(guard, [this] { return unfinished == 0; });
    const bool ok = !failed;
    failed = false;
    return ok;
}

bool TaskPool::failing() const {
    std::lock_guard guard(lock);
    return failed;
}

void TaskPool::work(std::stop_token stop) {
    std::unique_lock guard(lock);
    for (;;) {
        if (!taskReady.wait(guard, stop, [this] { return !queue.empty(); })) return;   // stopped with nothing queued
        std::function<bool()> task = std::move(queue.front());
        queue.pop_front();
        guard.unlock();
        const bool ok = task();
        task = nullptr;   // whatever the task held goes before it counts as finished
        guard.lock();
        if (!ok) failed = true;
        if (--unfinished == 0) allDone.notify_all();
    }
}
