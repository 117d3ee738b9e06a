// Dynamic strings: growable zero-terminated byte strings held by value.
// Storage grows geometrically; an all-zero record is a valid empty string.
#include "dyn_str.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// Failure injection for tests: the n-th storage request from the arming call
// on fails. Relaxed atomics are enough: tests arm and count from one thread.
std::atomic<unsigned long> g_fail_at{0};
std::atomic<unsigned long> g_requests{0};

void *request_storage(void *old, size_t size)
{
    // A plain load and store, not a locked increment: the count only sizes a
    // test's sweep, and storage requests sit on every parser's path.
    unsigned long n = g_requests.load(std::memory_order_relaxed) + 1;
    g_requests.store(n, std::memory_order_relaxed);
    unsigned long fail_at = g_fail_at.load(std::memory_order_relaxed);
    if (fail_at != 0 && n == fail_at)
        return nullptr;
    return old == nullptr ? std::malloc(size) : std::realloc(old, size);
}

// Makes room for `extra` more bytes plus the terminator.
int reserve(dyn_str_t *s, size_t extra)
{
    if (extra > SIZE_MAX - s->len - 1)
        return ENOMEM;
    size_t need = s->len + extra + 1;
    if (s->str != nullptr && need <= s->cap)
        return 0;
    size_t cap = s->cap < 16 ? 16 : s->cap;
    while (cap < need)
        cap = cap > SIZE_MAX / 2 ? need : cap * 2;
    char *p = static_cast<char *>(request_storage(s->str, cap));
    if (p == nullptr)
        return ENOMEM;
    if (s->str == nullptr)
        p[0] = '\0';
    s->str = p;
    s->cap = cap;
    return 0;
}

} // namespace

extern "C" {

int dyn_str_init(dyn_str_t *s, size_t capacity)
{
    std::memset(s, 0, sizeof(*s));
    size_t cap = capacity == 0 ? 1 : capacity;
    char *p = static_cast<char *>(request_storage(nullptr, cap));
    if (p == nullptr)
        return ENOMEM;
    p[0] = '\0';
    s->str = p;
    s->cap = cap;
    return 0;
}

void dyn_str_zero_init(dyn_str_t *s)
{
    s->str = nullptr;
    s->len = 0;
    s->cap = 0;
}

void dyn_str_clear(dyn_str_t *s)
{
    s->len = 0;
    if (s->str != nullptr)
        s->str[0] = '\0';
}

void dyn_str_free(dyn_str_t *s)
{
    std::free(s->str);
    dyn_str_zero_init(s);
}

int dyn_str_append_str(dyn_str_t *s, const char *text)
{
    if (text == nullptr)
        return 0;
    return dyn_str_append_len(s, text, std::strlen(text));
}

int dyn_str_append_len(dyn_str_t *s, const char *text, size_t n)
{
    int rc = reserve(s, n);
    if (rc != 0)
        return rc;
    if (n != 0)
        std::memcpy(s->str + s->len, text, n);
    s->len += n;
    s->str[s->len] = '\0';
    return 0;
}

int dyn_str_append_char(dyn_str_t *s, int c)
{
    int rc = reserve(s, 1);
    if (rc != 0)
        return rc;
    s->str[s->len++] = static_cast<char>(c);
    s->str[s->len] = '\0';
    return 0;
}

void dyn_str_recalc_len(dyn_str_t *s)
{
    s->len = s->str == nullptr ? 0 : std::strlen(s->str);
}

unsigned long dyn_str_fail_nth_alloc(unsigned long n)
{
    unsigned long made = g_requests.exchange(0, std::memory_order_relaxed);
    g_fail_at.store(n, std::memory_order_relaxed);
    return made;
}

} // extern "C"
