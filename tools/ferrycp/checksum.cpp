// Digests of verified copies, computed by OpenSSL's EVP interface. libcrypto
// is loaded when a digest is first asked for, so a plain copy does not pay
// for loading it at start-up.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "ferrycp_parts.h"

namespace ferrycp
{
namespace
{

// The handful of EVP entry points used here; their C signatures are part of
// OpenSSL's stable interface, the types are opaque to this file.
struct evp {
    // Contexts and digests are handled as plain void pointers, so the compiler cannot check these
    // types against the library. Each must keep the argument order and widths of the function it
    // is bound to.
    void *(*md_ctx_new)();
    void (*md_ctx_free)(void *);
    const void *(*get_digestbyname)(const char *);
    int (*digest_init_ex)(void *, const void *, void *);
    int (*digest_update)(void *, const void *, size_t);
    int (*digest_final_ex)(void *, unsigned char *, unsigned int *);
    // Set only once every function was found, so a failed load is tried again at the next digest.
    bool loaded = false;
};

bool load(evp &e, std::string &error)
{
    if (e.loaded)
        return true;
    // RTLD_NOW resolves the library's symbols here, so a broken installation is reported before
    // any data is read. The handle stays open after success because the pointers in e lead into
    // the library.
    void *lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char *why = dlerror();
        error = std::string("cannot load libcrypto.so.3: ") + (why != nullptr ? why : "unknown reason");
        return false;
    }
    bool ok = true;
    // The cast takes its type from the member passed in, so a new entry point needs only a member
    // and one more call.
    auto sym = [&](auto &fn, const char *name) {
        void *p = dlsym(lib, name);
        if (p == nullptr)
            ok = false;
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    sym(e.md_ctx_new, "EVP_MD_CTX_new");
    sym(e.md_ctx_free, "EVP_MD_CTX_free");
    sym(e.get_digestbyname, "EVP_get_digestbyname");
    sym(e.digest_init_ex, "EVP_DigestInit_ex");
    sym(e.digest_update, "EVP_DigestUpdate");
    sym(e.digest_final_ex, "EVP_DigestFinal_ex");
    if (!ok) {
        error = "libcrypto.so.3 lacks the EVP digest functions";
        return false;
    }
    e.loaded = true;
    return true;
}

} // namespace

// The option parser in ferrycp.cpp has its own copy of this list; a new algorithm has to go into
// both.
bool known_digest(const std::string &alg)
{
    return alg == "sha256" || alg == "md5" || alg == "sha512";
}

// Hex is changed only on success; on failure error holds the reason.
bool digest_of_fd(const std::string &alg, int fd, std::string &hex, std::string &error)
{
    // Static, so later digests reuse the functions already found.
    static evp e;
    if (!known_digest(alg)) {
        error = "unknown digest '" + alg + "'";
        return false;
    }
    if (!load(e, error))
        return false;
    const void *md = e.get_digestbyname(alg.c_str());
    void *ctx = md != nullptr ? e.md_ctx_new() : nullptr;
    if (ctx == nullptr || e.digest_init_ex(ctx, md, nullptr) != 1) {
        if (ctx != nullptr)
            e.md_ctx_free(ctx);
        error = "cannot start a " + alg + " digest";
        return false;
    }
    std::vector<unsigned char> buf(1 << 16);
    off_t at = 0;
    for (;;) {
        // Reading at an explicit offset covers the file from its start and leaves the descriptor's
        // position alone. It needs a file that can seek.
        ssize_t n = pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The message is built before the context is freed, since that call could change
            // errno.
            error = std::string("cannot read the copy back: ") + std::strerror(errno);
            e.md_ctx_free(ctx);
            return false;
        }
        if (n == 0)
            break;
        e.digest_update(ctx, buf.data(), static_cast<size_t>(n));
        at += n;
    }
    // Room for the longest of the three digests: sha512 has 64 bytes, sha256 32 and md5 16.
    unsigned char out[64];
    unsigned int len = 0;
    const bool ok = e.digest_final_ex(ctx, out, &len) == 1;
    e.md_ctx_free(ctx);
    if (!ok) {
        error = "cannot finish the " + alg + " digest";
        return false;
    }
    static const char digits[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0xa7 becomes "a7".
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return true;
}

} // namespace ferrycp
