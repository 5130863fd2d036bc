/*
 * Exercises TaskPool from the submitting side: tasks go in through submit, run on the workers, and
 * waitAll blocks until the round is over and says whether every task returned true. The tests
 * cover order, overlap, failure reporting, destruction and the release of captured objects.
 * Results are read only after waitAll or the destructor, which is what makes the unlocked
 * containers usable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/task_pool.h"

TEST(TaskPool, RunsEveryTaskOnEveryWorkerCount) {
    for (unsigned workers : {1u, 2u, 7u}) {
        SCOPED_TRACE(workers);
        TaskPool pool(workers);
        EXPECT_EQ(pool.workerCount(), workers);
        // Each task writes only its own element, so no lock is needed. Counting up instead of
        // setting a flag also exposes a task that ran twice.
        std::vector<int> done(500, 0);
        for (size_t i = 0; i < done.size(); ++i)
            pool.submit([&done, i] {
                done[i] += 1;
                return true;
            });
        EXPECT_TRUE(pool.waitAll());
        for (size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], 1) << i;
    }
    // A request for zero workers is raised to one, as otherwise nothing would run the tasks.
    EXPECT_EQ(TaskPool(0).workerCount(), 1u);
    EXPECT_GE(defaultWorkerCount(), 1u);
    EXPECT_LE(defaultWorkerCount(), 16u);
}

TEST(TaskPool, OneWorkerRunsTasksInSubmissionOrder) {
    TaskPool pool(1);
    // Needs no lock because a single worker does all the appending.
    std::vector<int> order;
    for (int i = 0; i < 100; ++i)
        pool.submit([&order, i] {
            order.push_back(i);
            return true;
        });
    ASSERT_TRUE(pool.waitAll());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST(TaskPool, TasksRunAtOnceOnSeveralWorkers) {
    // Four tasks that each wait for all four to have started finish only if they overlap.
    TaskPool pool(4);
    std::atomic<int> started{0};
    std::set<std::thread::id> threads;
    std::mutex threadsLock;
    for (int i = 0; i < 4; ++i)
        pool.submit([&] {
            {
                std::lock_guard guard(threadsLock);
                threads.insert(std::this_thread::get_id());
            }
            ++started;
            // The deadline makes a pool that runs fewer than four tasks at once fail the test
            // instead of hanging it.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (started.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            return started.load() == 4;
        });
    EXPECT_TRUE(pool.waitAll());
    // No task can finish before all four have started, so no worker can take two and four distinct
    // ids must appear.
    EXPECT_EQ(threads.size(), 4u);
    // The thread that submits and waits must not run tasks itself.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Two of the fifty tasks fail, yet all fifty run and waitAll gives a single false. That call also
// clears the failure, so failing() is false afterwards.
TEST(TaskPool, AFailureIsReportedOnceAndTheOtherTasksStillRun) {
    TaskPool pool(3);
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i)
        pool.submit([&ran, i] {
            ++ran;
            return i != 10 && i != 30;
        });
    EXPECT_FALSE(pool.waitAll());
    EXPECT_EQ(ran.load(), 50);
    EXPECT_FALSE(pool.failing());
    // The next round starts without the failure.
    pool.submit([] { return true; });
    EXPECT_TRUE(pool.waitAll());
    EXPECT_TRUE(pool.waitAll());   // nothing submitted: nothing failed
}

TEST(TaskPool, FailingIsSeenWhileTheRoundRuns) {
    TaskPool pool(2);
    pool.submit([] { return false; });
    // A worker sets the flag at some later moment, so it is polled, again with a deadline.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pool.failing() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(pool.failing());
    EXPECT_FALSE(pool.waitAll());
}

TEST(TaskPool, DestroyingThePoolFinishesWhatIsQueued) {
    // Declared outside the block so that it outlives the pool, whose destructor still runs tasks
    // that use it.
    std::atomic<int> ran{0};
    {
        TaskPool pool(2);
        for (int i = 0; i < 200; ++i)
            pool.submit([&ran] {
                ++ran;
                return true;
            });
    }
    EXPECT_EQ(ran.load(), 200);
}

TEST(TaskPool, ATaskReleasesWhatItHoldsBeforeTheWaitReturns) {
    TaskPool pool(2);
    auto held = std::make_shared<int>(5);
    std::weak_ptr<int> watch = held;
    // Moving the pointer in leaves the task as the only owner, so the weak pointer expires only
    // once the pool has destroyed the task, not merely run it.
    pool.submit([owned = std::move(held)] { return *owned == 5; });
    EXPECT_TRUE(pool.waitAll());
    EXPECT_TRUE(watch.expired());
}
