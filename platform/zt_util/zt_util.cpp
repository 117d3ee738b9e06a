// Host and thread identity, number formatting and the bounded copies into
// sized buffers. Every copy stays inside its destination and terminates it.
#include "zt_util.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int zt_gethostname(char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return EINVAL;
    if (gethostname(buf, size) != 0) {
        int err = errno;
        buf[0] = '\0';
        return err;
    }
    // gethostname leaves the text unterminated when it was cut.
    buf[size - 1] = '\0';
    return 0;
}

extern "C" pid_t zt_gettid(void)
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

extern "C" char *itoa(int value, char *buf, int base)
{
    if (buf == nullptr)
        return nullptr;
    if (base < 2 || base > 36) {
        buf[0] = '\0';
        return buf;
    }
    // Only base 10 carries a sign; other bases show the two's complement bits,
    // as the classic itoa does. Work in unsigned so INT_MIN needs no negation.
    bool negative = base == 10 && value < 0;
    unsigned int magnitude = negative ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    char digits[sizeof(unsigned int) * CHAR_BIT];
    size_t n = 0;
    do {
        unsigned int d = magnitude % static_cast<unsigned int>(base);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
        magnitude /= static_cast<unsigned int>(base);
    } while (magnitude != 0);
    char *out = buf;
    if (negative)
        *out++ = '-';
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
    return buf;
}

namespace
{

// Copies len bytes of src, cut to what dest_size leaves room for beside the
// terminator; returns ERANGE when it had to cut.
int copy_terminated(size_t dest_size, char *dest, const char *src, size_t len)
{
    if (len < dest_size) {
        memmove(dest, src, len);
        dest[len] = '\0';
        return 0;
    }
    memmove(dest, src, dest_size - 1);
    dest[dest_size - 1] = '\0';
    return ERANGE;
}

} // namespace

extern "C" int __strcpy_to_buf(size_t dest_size, char *dest, const char *src)
{
    if (dest == nullptr || dest_size == 0)
        return ERANGE;
    if (src == nullptr) {
        dest[0] = '\0';
        return EINVAL;
    }
    return copy_terminated(dest_size, dest, src, strlen(src));
}

extern "C" int __strncpy_to_buf(size_t dest_size, char *dest, const char *src, size_t count)
{
    if (dest == nullptr || dest_size == 0)
        return ERANGE;
    if (src == nullptr) {
        dest[0] = '\0';
        return EINVAL;
    }
    return copy_terminated(dest_size, dest, src, strnlen(src, count));
}

extern "C" int __memcpy_to_buf(size_t dest_size, char *dest, const void *src, size_t count)
{
    if (dest == nullptr || dest_size == 0)
        return ERANGE;
    if (src == nullptr) {
        dest[0] = '\0';
        return count == 0 ? 0 : EINVAL;
    }
    const char *bytes = static_cast<const char *>(src);
    // A copy that exactly fills the buffer fits when its own last byte is the
    // terminator (callers copy a text together with its terminator).
    if (count == dest_size && bytes[count - 1] == '\0') {
        memmove(dest, bytes, count);
        return 0;
    }
    return copy_terminated(dest_size, dest, bytes, count);
}

extern "C" int __strncpy_s_to_buf(size_t dest_size, char *dest, const char *src, size_t count)
{
    if (dest == nullptr || dest_size == 0)
        return ERANGE;
    if (src == nullptr) {
        dest[0] = '\0';
        return EINVAL;
    }
    size_t len = strnlen(src, count);
    if (len >= dest_size) {
        dest[0] = '\0';
        return ERANGE;
    }
    memmove(dest, src, len);
    dest[len] = '\0';
    return 0;
}
