// Contended-lock registration: every thread that ever registers gets one slot
// in a process-wide list; a registration is three relaxed-then-released stores
// into the thread's own slot, so registering never blocks. Listing walks the
// list under its mutex and reads each slot's published fields.
#include "ptd.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <sys/syscall.h>

namespace {

struct slot {
    std::atomic<pthread_mutex_t *> mutex{nullptr};
    std::atomic<const char *> func{nullptr};
    std::atomic<int> line{0};
    pid_t tid{0};
    slot *next{nullptr};
    bool in_use{true};
};

std::mutex g_list_mutex;
slot *g_list = nullptr;

// A thread's slot is linked in on first use and marked unused when the thread
// ends; slots are reused by later threads, so the list stays as long as the
// greatest number of threads that ever registered at once.
struct thread_slot {
    slot *s = nullptr;
    slot *get()
    {
        if (s != nullptr)
            return s;
        std::lock_guard<std::mutex> g(g_list_mutex);
        for (slot *p = g_list; p != nullptr; p = p->next) {
            if (!p->in_use) {
                p->in_use = true;
                s = p;
                break;
            }
        }
        if (s == nullptr) {
            s = new slot;
            s->next = g_list;
            g_list = s;
        }
        s->tid = static_cast<pid_t>(syscall(SYS_gettid));
        return s;
    }
    ~thread_slot()
    {
        if (s == nullptr)
            return;
        std::lock_guard<std::mutex> g(g_list_mutex);
        s->mutex.store(nullptr, std::memory_order_release);
        s->in_use = false;
    }
};

thread_local thread_slot t_slot;

} // namespace

extern "C" {

int ptd_set_mutex_block(pthread_mutex_t *mutex, const char *func, int line)
{
    slot *s = t_slot.get();
    s->func.store(func, std::memory_order_relaxed);
    s->line.store(line, std::memory_order_relaxed);
    s->mutex.store(mutex, std::memory_order_release);
    return 0;
}

int ptd_unset_mutex_block(void)
{
    if (t_slot.s != nullptr)
        t_slot.s->mutex.store(nullptr, std::memory_order_release);
    return 0;
}

size_t ptd_list_mutex_blocks(ptd_mutex_block_t *out, size_t max)
{
    std::lock_guard<std::mutex> g(g_list_mutex);
    size_t n = 0;
    for (slot *p = g_list; p != nullptr; p = p->next) {
        pthread_mutex_t *m = p->mutex.load(std::memory_order_acquire);
        if (!p->in_use || m == nullptr)
            continue;
        if (n < max && out != nullptr) {
            out[n].tid = p->tid;
            out[n].mutex = m;
            out[n].func = p->func.load(std::memory_order_relaxed);
            out[n].line = p->line.load(std::memory_order_relaxed);
        }
        ++n;
    }
    return n;
}

size_t ptd_dump_mutex_blocks(int fd)
{
    ptd_mutex_block_t blocks[64];
    size_t n = ptd_list_mutex_blocks(blocks, 64);
    for (size_t i = 0; i < n && i < 64; ++i)
        dprintf(fd, "ptd: thread %d waits for mutex %p at %s:%d\n", static_cast<int>(blocks[i].tid),
                static_cast<void *>(blocks[i].mutex), blocks[i].func ? blocks[i].func : "?", blocks[i].line);
    return n;
}

} // extern "C"
