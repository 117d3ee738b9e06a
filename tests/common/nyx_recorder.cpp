// Recording stand-in of the error-message facility (see nyx_recorder.h).
#include "nyx_recorder.h"

#include <cstdarg>
#include <mutex>

namespace {
// Files each nyx_errmsg call in one process-wide list that nyx_calls copies out and nyx_reset
// empties, with a mutex so that threads may report concurrently.
std::mutex g_mutex;
std::vector<ft::nyx_call> g_calls;
} // namespace

extern "C" __attribute__((visibility("default"))) int nyx_errmsg(const nyx_msg_rec_t *rec, int severity, ...)
{
    va_list ap;
    va_start(ap, severity);
    const char *text = va_arg(ap, const char *);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_mutex);
    // Null becomes "", as a std::string cannot be built from a null pointer.
    g_calls.push_back({rec, severity, text != nullptr ? text : ""});
    return 0;
}

namespace ft {

std::vector<nyx_call> nyx_calls()
{
    std::lock_guard<std::mutex> g(g_mutex);
    return g_calls;
}

void nyx_reset()
{
    std::lock_guard<std::mutex> g(g_mutex);
    g_calls.clear();
}

} // namespace ft
