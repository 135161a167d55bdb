// The worker pool: every item of a range is handed out exactly once in consecutive parts or in
// chunks claimed as the threads go, short work stays on the calling thread, nested work runs
// inline, and callers from several threads at once all finish.

#include "nalvexInt.hpp"
#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

TEST(ThreadPool, EveryItemOnceInConsecutiveParts) {
    struct Case { int threads; std::int64_t count, grain; int parts; };
    const Case cases[] = {
        {1, 100000, 10, 1}, {2, 100000, 10, 2}, {3, 100001, 10, 3}, {8, 100003, 10, 8},
        {8, 35, 10, 3},      // fewer parts than threads where the grain says so
        {8, 19, 10, 1},      // below two grains: inline
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " items");
        ThreadCountScope scope(c.threads);
        ASSERT_EQ(nalvex::PartsFor(c.count, c.grain), c.parts);
        std::vector<std::atomic<int>> seen(c.count);
        std::atomic<int> parts{0};
        nalvex::ParallelFor(c.count, c.grain, [&](std::int64_t begin, std::int64_t end) noexcept {
            ++parts;
            for (std::int64_t i = begin; i < end; ++i) ++seen[i];
        });
        EXPECT_EQ(parts.load(), c.parts);
        for (std::int64_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
    }
}

TEST(ThreadPool, CountIsClamped) {
    ThreadCountScope scope(1);
    nalvex::SetThreadCount(300);
    EXPECT_EQ(nalvex::ThreadCount(), nalvex::kMaxThreads);
    nalvex::SetThreadCount(0);
    EXPECT_EQ(nalvex::ThreadCount(), 1);
}

TEST(ThreadPool, ShortAndNestedWorkRunsOnTheCallingThread) {
    ThreadCountScope scope(4);
    const std::thread::id caller = std::this_thread::get_id();
    bool inline_ = false;
    nalvex::ParallelFor(10, 8, [&](std::int64_t, std::int64_t) noexcept {
        inline_ = std::this_thread::get_id() == caller;
    });
    EXPECT_TRUE(inline_);
    std::atomic<int> nestedParts{0}, outerParts{0};
    nalvex::ParallelFor(4000, 100, [&](std::int64_t, std::int64_t) noexcept {
        ++outerParts;
        const std::thread::id here = std::this_thread::get_id();
        nalvex::ParallelFor(4000, 100, [&](std::int64_t begin, std::int64_t end) noexcept {
            if (begin == 0 && end == 4000 && std::this_thread::get_id() == here) ++nestedParts;
        });
    });
    EXPECT_EQ(outerParts.load(), 4);
    EXPECT_EQ(nestedParts.load(), 4);
}

// Callers in several threads share the pool at once, through fixed parts and through chunks.
TEST(ThreadPool, CallersOfSeveralThreadsAtOnce) {
    ThreadCountScope scope(3);
    constexpr int kCallers = 6, kRounds = 200;
    for (bool chunks : {false, true}) {
        SCOPED_TRACE(chunks ? "chunks" : "parts");
        std::vector<std::int64_t> sums(kCallers, 0);
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c)
            callers.emplace_back([&sums, c, chunks] {
                for (int round = 0; round < kRounds; ++round) {
                    std::vector<std::int64_t> item(3000, 0);
                    auto fill = [&](std::int64_t begin, std::int64_t end) noexcept {
                        for (std::int64_t i = begin; i < end; ++i) item[i] = i + c;
                    };
                    if (chunks) nalvex::ParallelChunks(3000, 128, fill);
                    else nalvex::ParallelFor(3000, 500, fill);
                    for (std::int64_t v : item) sums[c] += v;
                }
            });
        for (std::thread &t : callers) t.join();
        for (int c = 0; c < kCallers; ++c) EXPECT_EQ(sums[c], kRounds * (2999LL * 3000 / 2 + 3000LL * c));
    }
}

TEST(ThreadPool, ChunkSizes) {
    struct Case { int threads; std::int64_t count, least, chunk; };
    const Case cases[] = {
        {1, 1000000, 100, 100},         // one thread: no reason to cut finer than asked
        {8, 150, 100, 100},             // below two chunks
        {8, 10000, 100, 100},           // more than 32 for each thread already
        {8, 1000000, 100, 3906},        // 32 for each thread
        {3, 1000000, 0, 10416},         // least taken as 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " items");
        ThreadCountScope scope(c.threads);
        EXPECT_EQ(nalvex::ChunkFor(c.count, c.least), c.chunk);
    }
}

// Chunks start at multiples of the chunk, cover every item once, and each participant number
// belongs to one thread, the caller's being 0.
TEST(ThreadPool, EveryItemOnceInClaimedChunks) {
    struct Case { int threads; std::int64_t count, chunk; int participants; };
    const Case cases[] = {
        {1, 100000, 10, 1}, {2, 100000, 7, 2}, {3, 100001, 1000, 3}, {8, 100003, 97, 8},
        {8, 35, 10, 3},     // fewer participants than threads
        {8, 19, 10, 1},     // below two chunks: one call on the calling thread
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " items");
        ThreadCountScope scope(c.threads);
        const int participants = nalvex::PartsFor(c.count, c.chunk);
        ASSERT_EQ(participants, c.participants);
        std::vector<std::atomic<int>> seen(c.count);
        std::mutex mutex;
        std::map<int, std::thread::id> threadOf;
        bool shapesOk = true, sharedOk = true;
        nalvex::ParallelChunksOf(c.count, c.chunk, participants, [&](int who, std::int64_t begin, std::int64_t end) noexcept {
            for (std::int64_t i = begin; i < end; ++i) ++seen[i];
            std::lock_guard<std::mutex> lock(mutex);
            const bool whole = participants == 1 && begin == 0 && end == c.count;
            shapesOk = shapesOk && who >= 0 && who < participants &&
                       (whole || (begin % c.chunk == 0 && end == std::min(begin + c.chunk, c.count)));
            const auto [at, added] = threadOf.emplace(who, std::this_thread::get_id());
            sharedOk = sharedOk && at->second == std::this_thread::get_id();
        });
        EXPECT_TRUE(shapesOk);
        EXPECT_TRUE(sharedOk);
        if (threadOf.count(0)) {
            EXPECT_EQ(threadOf[0], std::this_thread::get_id());
        }
        for (std::int64_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
        // The plain form hands out the same chunks.
        std::vector<std::atomic<int>> again(c.count);
        nalvex::ParallelChunks(c.count, c.chunk, [&](std::int64_t begin, std::int64_t end) noexcept {
            for (std::int64_t i = begin; i < end; ++i) ++again[i];
        });
        for (std::int64_t i = 0; i < c.count; ++i) ASSERT_EQ(again[i].load(), 1) << "item " << i;
    }
}

// The caller's own work beside a job of chunks runs once, on the calling thread; where the job is
// shared, the workers are on the chunks while it runs (it waits for one of theirs to be done),
// else it comes before them. Every item is still handed out once.
TEST(ThreadPool, TheCallersOwnWorkRunsOnceBesideTheChunks) {
    struct Case { int threads; std::int64_t count, chunk; bool shared; };
    const Case cases[] = {{4, 40000, 100, true}, {1, 40000, 100, false}, {4, 150, 100, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " items");
        ThreadCountScope scope(c.threads);
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<std::atomic<int>> seen(c.count);
        std::atomic<int> byWorkers{0}, bodiesBefore{-1};
        int firsts = 0;
        bool firstOnCaller = false;
        nalvex::ParallelChunksBeside(
            c.count, c.chunk, nalvex::PartsFor(c.count, c.chunk),
            [&]() noexcept {
                ++firsts;
                firstOnCaller = std::this_thread::get_id() == caller;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (c.shared && byWorkers.load() == 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                bodiesBefore = byWorkers.load();
            },
            [&](int, std::int64_t begin, std::int64_t end) noexcept {
                if (std::this_thread::get_id() != caller) ++byWorkers;
                for (std::int64_t i = begin; i < end; ++i) ++seen[i];
            });
        EXPECT_EQ(firsts, 1);
        EXPECT_TRUE(firstOnCaller);
        if (c.shared) EXPECT_GT(bodiesBefore.load(), 0);
        else EXPECT_EQ(bodiesBefore.load(), 0);
        for (std::int64_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
    }
}

TEST(ThreadPool, ChunksNestedInPartsAndChunksRunInline) {
    ThreadCountScope scope(4);
    std::atomic<int> inlineCalls{0}, outerCalls{0};
    auto nested = [&] {
        const std::thread::id here = std::this_thread::get_id();
        int calls = 0;
        nalvex::ParallelChunks(4000, 100, [&](std::int64_t begin, std::int64_t end) noexcept {
            ++calls;
            if (begin == 0 && end == 4000 && std::this_thread::get_id() == here) ++inlineCalls;
        });
        ++outerCalls;
        EXPECT_EQ(calls, 1);
    };
    nalvex::ParallelFor(4000, 100, [&](std::int64_t, std::int64_t) noexcept { nested(); });
    nalvex::ParallelChunks(4000, 1000, [&](std::int64_t, std::int64_t) noexcept { nested(); });
    EXPECT_EQ(outerCalls.load(), 8);
    EXPECT_EQ(inlineCalls.load(), 8);
}

// With every worker held by another caller's job, a job of chunks is done by its caller alone:
// it does not wait for places no worker is free to take.
// (No test here runs on more than kHeld threads, so no worker is left free.)
TEST(ThreadPool, ChunksFinishWhileEveryWorkerIsBusy) {
    constexpr int kHeld = 32;
    ThreadCountScope scope(kHeld);
    std::atomic<bool> release{false};
    std::atomic<int> holding{0};
    std::thread holder([&] {
        nalvex::ParallelFor(kHeld, 1, [&](std::int64_t, std::int64_t) noexcept {
            ++holding;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (holding.load() < kHeld) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    nalvex::SetThreadCount(6);
    std::vector<int> seen(50000, 0);
    const std::thread::id caller = std::this_thread::get_id();
    bool onCaller = true;
    nalvex::ParallelChunks(50000, 1000, [&](std::int64_t begin, std::int64_t end) noexcept {
        onCaller = onCaller && std::this_thread::get_id() == caller;
        for (std::int64_t i = begin; i < end; ++i) ++seen[i];
    });
    release = true;
    holder.join();
    EXPECT_TRUE(onCaller);
    EXPECT_EQ(seen, std::vector<int>(50000, 1));
}

// A child made by fork, while the parent's workers wait, has workers of its own.
#ifndef __SANITIZE_THREAD__    // ThreadSanitizer ends a child of a threaded process that starts threads
TEST(ThreadPool, AChildOfForkHasAWorkingPool) {
    ThreadCountScope scope(3);
    std::atomic<std::int64_t> total{0};
    nalvex::ParallelFor(3000, 100, [&](std::int64_t begin, std::int64_t end) noexcept { total += end - begin; });
    ASSERT_EQ(total.load(), 3000);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Parts slow enough that the child's own workers take some: the parent's are not there.
        std::atomic<std::int64_t> sum{0};
        std::atomic<int> offCaller{0};
        const std::thread::id caller = std::this_thread::get_id();
        nalvex::ParallelFor(3000, 1000, [&](std::int64_t begin, std::int64_t end) noexcept {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::this_thread::get_id() != caller) ++offCaller;
            sum += end - begin;
        });
        _exit(sum.load() == 3000 && offCaller.load() > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif
