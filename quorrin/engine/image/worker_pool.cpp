#include "quorrin/engine/image/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quorrin {

namespace {

std::atomic<int> g_thread_limit{0};

// Helper threads shared by all calls, started on first use and parked while idle. They are detached
// and never hold anything a caller waits for outside run_units, so they do not delay process exit.
class WorkerPool {
public:
    static WorkerPool &instance()
    {
        static WorkerPool *pool = new WorkerPool; // never destroyed; its threads live as long as the process
        return *pool;
    }

    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(task));
        }
        m_wake.notify_one();
    }

private:
    WorkerPool()
    {
        const int helpers = std::clamp(int(std::thread::hardware_concurrency()) - 1, 1, 15);
        for (int i = 0; i < helpers; ++i)
            std::thread([this] { loop(); }).detach();
    }

    void loop()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_queue.empty(); });
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
};

} // namespace

void set_worker_thread_limit(int threads)
{
    g_thread_limit.store(std::max(0, threads));
}

int worker_count(qint64 samples, int units)
{
    // Below about 200 000 pixels handing work to other threads costs more than it saves.
    if (samples < 600'000 || units < 2)
        return 1;
    int n = int(std::max(1u, std::thread::hardware_concurrency()));
    const int limit = g_thread_limit.load();
    if (limit > 0)
        n = std::min(n, limit);
    return std::clamp(n, 1, std::min(units, 16));
}

void run_units(int units, int workers, const std::function<void(int, int)> &fn)
{
    if (workers <= 1) {
        for (int u = 0; u < units; ++u)
            fn(u, 0);
        return;
    }
    struct Shared {
        std::atomic<int> next{0};
        std::mutex mutex;
        std::condition_variable done;
        int running = 0;
        bool closed = false;
    };
    auto shared = std::make_shared<Shared>();
    const std::function<void(int, int)> *work = &fn;
    for (int w = 1; w < workers; ++w) {
        WorkerPool::instance().post([shared, work, units, w] {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->closed)
                    return;
                ++shared->running;
            }
            for (int u = shared->next.fetch_add(1); u < units; u = shared->next.fetch_add(1))
                (*work)(u, w);
            {
                std::lock_guard lock(shared->mutex);
                --shared->running;
            }
            shared->done.notify_all();
        });
    }
    for (int u = shared->next.fetch_add(1); u < units; u = shared->next.fetch_add(1))
        fn(u, 0);
    std::unique_lock lock(shared->mutex);
    shared->closed = true;
    shared->done.wait(lock, [&] { return shared->running == 0; });
}

} // namespace quorrin
