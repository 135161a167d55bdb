// The package's worker threads: one pool per process, started on the first work large enough to
// share, used by the interpreters of every thread at once. A call hands the pool a job of parts;
// the calling thread takes parts itself while workers take the others, and the call returns when
// every part is done. A job of chunks shares its work as it goes instead: each thread that joins
// it claims chunk after chunk from one counter, and the caller, once every chunk is claimed,
// withdraws the places no worker has taken. Workers run the package's loops only, never Tcl, so
// they need no interpreter and no thread data of Tcl's. A thread that cannot be started leaves the
// pool smaller; the caller's own thread does what no worker takes, so a job always finishes.

#include "nalvexInt.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

namespace nalvex {
namespace {

// A job waiting for its parts to be taken; linked into the pool's queue until the last is taken.
// A job of chunks offers its parts as places for participants 1, 2, ...: whoever takes one claims
// chunks until none is left.
struct Job {
    PartBody body = nullptr;
    ChunkBody chunkBody = nullptr;       // set for a job of chunks
    void *context = nullptr;
    std::int64_t count = 0;
    std::int64_t chunk = 0;
    std::atomic<std::int64_t> claimed{0};  // items handed out in chunks so far
    int parts = 0;
    int taken = 0;                       // parts handed out, under the pool's mutex
    std::atomic<int> done{0};            // parts finished, changed under the pool's mutex
    Job *next = nullptr;
    std::condition_variable finished;
};

// The worker stacks are small: the loops keep their scratch memory on the heap.
constexpr std::size_t kWorkerStack = std::size_t{1} << 20;

struct Pool {
    std::mutex mutex;
    std::condition_variable work;        // a job was queued
    Job *head = nullptr, *tail = nullptr;
    std::atomic<bool> queued{false};     // head is set: what spinning workers look at
    int sleeping = 0;                    // workers waiting on `work`, under the mutex
    int started = 0;                     // workers running (they never end)
    int failedAt = kMaxThreads;          // no more are tried once one could not be started
};
// Never destroyed: workers wait on its condition until the process ends, and destroying a
// condition that threads wait on blocks the exit.
union PoolStorage {
    Pool pool;
    PoolStorage() noexcept : pool() {}
    ~PoolStorage() {}
};
PoolStorage poolStorage;
Pool &pool = poolStorage.pool;

// ChunkFor's chunks: enough for each thread to claim several, so that a thread that runs slower
// for a while leaves the others its share.
constexpr std::int64_t kChunksPerThread = 32;

// Waking a sleeping thread costs tens of microseconds on some machines (more in a virtual one):
// a worker that has finished looks for the next job this long before it sleeps, and a caller
// waits this long for its job's last parts before it sleeps, so that work in quick succession
// finds its threads awake.
constexpr auto kWorkerSpin = std::chrono::microseconds(100);
constexpr auto kCallerSpin = std::chrono::microseconds(200);

// A hint to the processor that this thread is waiting in a loop.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until ready() or until `limit` has passed; true when ready.
template <class Ready> bool SpinUntil(std::chrono::microseconds limit, Ready &&ready) noexcept {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (ready()) return true;
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() >= end) return ready();
    }
}

std::atomic<int> threadSetting{0};       // 0 until the package is first loaded
thread_local bool insidePart = false;    // nested work runs inline

// The range of part p of count items in parts nearly equal pieces, the larger ones first.
void PartRange(std::int64_t count, int parts, int p, std::int64_t *begin, std::int64_t *end) noexcept {
    const std::int64_t base = count / parts, extra = count % parts;
    *begin = p * base + std::min<std::int64_t>(p, extra);
    *end = *begin + base + (p < extra ? 1 : 0);
}

// Takes a job off the queue. Under the pool's mutex.
void Unlink(Job *job) noexcept {
    Job **link = &pool.head;
    Job *prev = nullptr;
    while (*link != job) prev = *link, link = &(*link)->next;
    *link = job->next;
    if (pool.tail == job) pool.tail = prev;
    pool.queued.store(pool.head != nullptr, std::memory_order_relaxed);
}

// Puts a job at the end of the queue. Under the pool's mutex.
void Enqueue(Job *job) noexcept {
    if (pool.tail) pool.tail->next = job;
    else pool.head = job;
    pool.tail = job;
    pool.queued.store(true, std::memory_order_relaxed);
}

// Waits until every part of the job is finished: spinning first, then asleep. Returns with the
// mutex held, so that the last worker's FinishPart is over before the job (on the caller's
// stack) goes away.
void AwaitJob(Job &job, std::unique_lock<std::mutex> &lock) noexcept {
    if (job.done.load() == job.parts) return;
    const int parts = job.parts;
    lock.unlock();
    SpinUntil(kCallerSpin, [&] { return job.done.load(std::memory_order_acquire) == parts; });
    lock.lock();
    job.finished.wait(lock, [&] { return job.done.load(std::memory_order_relaxed) == job.parts; });
}

// The next part of the job at the head of the queue, taken off the queue with its last part;
// -1 when the job has no more. Under the pool's mutex.
int TakePart(Job *job) noexcept {
    if (job->taken == job->parts) return -1;
    const int p = job->taken++;
    if (job->taken == job->parts) Unlink(job);
    return p;
}

// Claims chunks of the job for participant `who` until every item is handed out: one atomic
// step a chunk, whatever the other participants do meanwhile.
void ClaimChunks(Job *job, int who) noexcept {
    const std::int64_t count = job->count, chunk = job->chunk;
    for (;;) {
        const std::int64_t begin = job->claimed.fetch_add(chunk, std::memory_order_relaxed);
        if (begin >= count) return;
        job->chunkBody(job->context, who, begin, std::min(begin + chunk, count));
    }
}

void RunPart(Job *job, int p) noexcept {
    insidePart = true;
    if (job->chunkBody) {
        ClaimChunks(job, p + 1);
    } else {
        std::int64_t begin, end;
        PartRange(job->count, job->parts, p, &begin, &end);
        job->body(job->context, begin, end);
    }
    insidePart = false;
}

// Marks a part done; the caller's thread is woken by the last. Under the pool's mutex, so that
// the job (on the caller's stack) outlives the notification.
void FinishPart(Job *job) noexcept {
    if (++job->done == job->parts) job->finished.notify_one();
}

void *WorkerMain(void *) noexcept {
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;) {
        if (!pool.head) {
            lock.unlock();
            SpinUntil(kWorkerSpin, [] { return pool.queued.load(std::memory_order_relaxed); });
            lock.lock();
            ++pool.sleeping;
            pool.work.wait(lock, [] { return pool.head != nullptr; });
            --pool.sleeping;
        }
        Job *job = pool.head;
        const int p = TakePart(job);
        lock.unlock();
        RunPart(job, p);
        lock.lock();
        FinishPart(job);
    }
    return nullptr;
}

// A child made by fork has none of the workers, and a mutex a worker held at the fork stays
// locked there: it starts with a new, empty pool.
void ResetPoolInChild() noexcept {
    new (&poolStorage.pool) Pool();
}

// Starts workers until there are `wanted`, or one cannot be started. Under the pool's mutex.
void StartWorkers(int wanted) noexcept {
    static bool forkHandled = false;
    if (!forkHandled && pool.started < wanted)
        forkHandled = pthread_atfork(nullptr, nullptr, ResetPoolInChild) == 0;
    while (pool.started < wanted && pool.started < pool.failedAt) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) {
            pool.failedAt = pool.started;
            return;
        }
        pthread_attr_setstacksize(&attr, kWorkerStack);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t id;
        const int status = pthread_create(&id, &attr, WorkerMain, nullptr);
        pthread_attr_destroy(&attr);
        if (status != 0) {
            pool.failedAt = pool.started;
            return;
        }
        ++pool.started;
    }
}

// Queues a job for up to `helpers` workers, starting workers where there are fewer, and wakes as
// many of the sleeping ones. Takes the locked mutex and returns with it released, so that the
// woken do not find it held; a worker that is spinning, or has not yet begun to wait, sees the
// queued job itself.
void Offer(Job &job, int helpers, std::unique_lock<std::mutex> &lock) noexcept {
    StartWorkers(std::min(helpers + 1, ThreadCount()) - 1);
    Enqueue(&job);
    const int sleepers = std::min(helpers, pool.sleeping);
    lock.unlock();
    for (int k = 0; k < sleepers; ++k) pool.work.notify_one();
}

}  // namespace

int DefaultThreadCount() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(cpus, 1, kMaxThreads);
}

void InitThreadCount() noexcept {
    if (threadSetting.load() != 0) return;
    int count = DefaultThreadCount();
    if (const char *env = std::getenv("NALVEX_THREADS")) {
        char *end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n >= 1) count = static_cast<int>(std::min<long>(n, kMaxThreads));
    }
    int unset = 0;
    threadSetting.compare_exchange_strong(unset, count);
}

int ThreadCount() noexcept {
    const int n = threadSetting.load(std::memory_order_relaxed);
    return n > 0 ? n : 1;
}

void SetThreadCount(int count) noexcept {
    threadSetting.store(std::clamp(count, 1, kMaxThreads));
}

int PartsFor(std::int64_t count, std::int64_t grain) noexcept {
    if (count <= 0) return 1;
    grain = std::max<std::int64_t>(grain, 1);
    const std::int64_t most = count / grain;
    if (most < 2 || insidePart) return 1;
    return static_cast<int>(std::min<std::int64_t>(most, ThreadCount()));
}

void RunParts(std::int64_t count, int parts, PartBody body, void *context) noexcept {
    if (parts <= 1 || insidePart) {
        if (count > 0) body(context, 0, count);
        return;
    }
    Job job;
    job.body = body;
    job.context = context;
    job.count = count;
    job.parts = parts;
    std::unique_lock<std::mutex> lock(pool.mutex);
    Offer(job, parts - 1, lock);
    lock.lock();
    // This thread takes parts too, so the job finishes even with no worker at all.
    for (int p; (p = TakePart(&job)) >= 0;) {
        lock.unlock();
        RunPart(&job, p);
        lock.lock();
        FinishPart(&job);
    }
    AwaitJob(job, lock);
}

std::int64_t ChunkFor(std::int64_t count, std::int64_t least) noexcept {
    least = std::max<std::int64_t>(least, 1);
    const std::int64_t threads = ThreadCount();
    if (count < 2 * least || threads < 2) return least;
    return std::max(least, count / (threads * kChunksPerThread));
}

void RunChunks(std::int64_t count, std::int64_t chunk, int participants, ChunkBody body, void *context,
               CallerWork first, void *firstContext) noexcept {
    chunk = std::max<std::int64_t>(chunk, 1);
    if (participants <= 1 || insidePart || count < 2 * chunk) {
        if (first) first(firstContext);
        if (count > 0) body(context, 0, 0, count);
        return;
    }
    Job job;
    job.chunkBody = body;
    job.context = context;
    job.count = count;
    job.chunk = chunk;
    job.parts = participants - 1;        // the places of the participants besides the caller
    std::unique_lock<std::mutex> lock(pool.mutex);
    Offer(job, participants - 1, lock);
    if (first) first(firstContext);
    insidePart = true;
    ClaimChunks(&job, 0);
    insidePart = false;
    lock.lock();
    // Every chunk is claimed: places still untaken (their workers busy elsewhere, or none started)
    // are withdrawn rather than waited for.
    if (job.taken < job.parts) {
        Unlink(&job);
        job.parts = job.taken;
    }
    AwaitJob(job, lock);
}

}  // namespace nalvex
