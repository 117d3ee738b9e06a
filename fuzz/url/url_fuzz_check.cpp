// The property checks shared by the fuzz target and the corpus replay test.
#include "url_fuzz_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ferry.h"
#include "ferry_internal.h"

namespace
{

struct url_guard {
    ferry_parsed_url_t u;
    url_guard() { ferry_parsed_url_init(&u); }
    ~url_guard() { ferry_parsed_url_free(&u); }
};

struct str_guard {
    dyn_str_t s;
    str_guard() { dyn_str_zero_init(&s); }
    ~str_guard() { dyn_str_free(&s); }
};

// One output for every composition of an input: each composer empties it
// first, and storage sized once for the input spares the growth of a fresh
// string in each of the dozens of compositions (the sanitizers' allocator
// dominates the cost of an input otherwise).
struct scratch_t : str_guard {
    explicit scratch_t(size_t size)
    {
        if (dyn_str_init(&s, 3 * size + 64) != 0)
            dyn_str_zero_init(&s);
    }
};

std::string_view view_of(const dyn_str_t &s)
{
    return s.len != 0 ? std::string_view(s.str, s.len) : std::string_view();
}

std::string text_of(const dyn_str_t &s)
{
    return s.str != nullptr ? std::string(s.str, s.len) : std::string();
}

[[noreturn]] void fail(const char *what, const std::string &input, const std::string &detail)
{
    std::fprintf(stderr, "url property broken: %s\ninput: [%s]\n%s\n", what, input.c_str(), detail.c_str());
    std::abort();
}

std::string describe(const ferry_parsed_url_t &u)
{
    return std::to_string(u.protocol) + "|" + text_of(u.username) + "|" + text_of(u.password) + "|" + text_of(u.host) +
           "|" + text_of(u.port) + "|" + text_of(u.vrfname) + "|" + text_of(u.filepath);
}

// Every field's length covers exactly its text: no zero byte got inside.
void check_fields(const ferry_parsed_url_t &u, const std::string &input)
{
    for (const dyn_str_t *f : {&u.username, &u.password, &u.host, &u.port, &u.vrfname, &u.filepath}) {
        if (f->len != 0 && (f->str == nullptr || std::strlen(f->str) != f->len))
            fail("field length does not match its text", input, describe(u));
    }
}

// A path composed below a mount directory names one file of one server's
// directory: <mount dir><authority>/<path>, no other '/', the authority not
// empty, neither part "." or "..". Or the composition fails, leaving nothing.
void check_mount_path(const ferry_parsed_url_t &u, const std::string &input, dyn_str_t *out)
{
    for (int protocol = 0; protocol < FERRY_PROTOCOL_COUNT; ++protocol) {
        if (ferry_protocol_mount_dir(protocol) == nullptr)
            continue;
        ferry_parsed_url_t as_mounted = u; // shares the fields' storage, not released
        as_mounted.protocol = static_cast<ferry_protocol_t>(protocol);
        const std::string_view dir = ferry_protocol_mount_dir(protocol);
        // Allowing the VRF adds nothing to a record without one: that path
        // was composed already.
        for (int vrf_allowed = 0; vrf_allowed < (u.vrfname.len != 0 ? 2 : 1); ++vrf_allowed) {
            if (url_to_path(&as_mounted, out, vrf_allowed) != 0) {
                if (out->len != 0)
                    fail("url_to_path left text behind after a failure", input, describe(u));
                continue;
            }
            const std::string_view path = view_of(*out);
            const size_t slash = path.find('/', dir.size());
            const std::string_view authority = path.substr(std::min(dir.size(), path.size()), slash - dir.size());
            const std::string_view file = slash == std::string_view::npos ? "" : path.substr(slash + 1);
            if (path.substr(0, dir.size()) != dir || slash == std::string_view::npos ||
                file.find('/') != std::string_view::npos || authority.empty() || authority == "." ||
                authority == ".." || file == "." || file == "..")
                fail("a mount path leaves its server's directory", input, std::string(path) + "\n" + describe(u));
        }
    }
}

// Composes under every flag combination; none may crash, and the output is
// empty after a failure. Masking the password and adding the VRF act on
// those fields alone: with the field empty, the flag's composition is the
// one without it, made already.
void compose_all(const ferry_parsed_url_t &u, const std::string &input, dyn_str_t *out)
{
    for (int flags = 0; flags < 16; ++flags) {
        if (((flags & 1) && u.password.len == 0) || ((flags & 4) && u.vrfname.len == 0))
            continue;
        const char *prefix = (flags & 8) ? "/mnt/fuse/ftp/" : nullptr;
        int rc = ferry_parsed_url_to_url(&u, out, prefix, flags & 1, flags & 2, flags & 4);
        if (rc != 0 && out->len != 0)
            fail("composer left text behind after a failure", input, describe(u));
    }
    for (int with_vrf = 0; with_vrf < 2; ++with_vrf)
        ferry_parsed_url_join_hostname(&u, out, with_vrf);
    check_mount_path(u, input, out);
}

bool same_text(const dyn_str_t &a, const dyn_str_t &b)
{
    return a.len == b.len && (a.len == 0 || std::memcmp(a.str, b.str, a.len) == 0);
}

bool same_record(const ferry_parsed_url_t &a, const ferry_parsed_url_t &b)
{
    return a.protocol == b.protocol && same_text(a.username, b.username) && same_text(a.password, b.password) &&
           same_text(a.host, b.host) && same_text(a.port, b.port) && same_text(a.vrfname, b.vrfname) &&
           same_text(a.filepath, b.filepath);
}

bool only_chars(const dyn_str_t &f, const char *extra)
{
    for (size_t i = 0; i < f.len; ++i) {
        unsigned char c = static_cast<unsigned char>(f.str[i]);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr(extra, c) != nullptr;
        if (!ok)
            return false;
    }
    return true;
}

bool has_double_slash(const dyn_str_t &f)
{
    return f.len != 0 && std::strstr(f.str, "//") != nullptr;
}

// Records the round trip applies to. Beyond the path and password
// conditions, the host must be present when a port or a VRF is: composed as
// ":port" or ";vrf" without a host, the text would read back differently (a
// user name before ";vrf" is taken for the host).
bool round_trips(const ferry_parsed_url_t &u)
{
    if (u.protocol == FERRY_PROTOCOL_FILE || u.protocol == FERRY_PROTOCOL_UNKNOWN)
        return false;
    if (has_double_slash(u.filepath))
        return false;
    if (u.password.len != 0 && u.username.len == 0)
        return false;
    if (u.host.len == 0 && (u.port.len != 0 || u.vrfname.len != 0))
        return false;
    return true;
}

void check_round_trip(const ferry_parsed_url_t &u, const std::string &input, dyn_str_t *composed)
{
    int rc = ferry_parsed_url_to_url(&u, composed, nullptr, 0, 1, 1);
    // The port and the VRF are written as they are: the composer refuses
    // them when they hold a byte that would not read back as itself.
    const char *verbatim = "?=&$-_.+!*'(),";
    if (rc != 0 && (!only_chars(u.port, verbatim) || !only_chars(u.vrfname, verbatim)))
        return;
    if (rc != 0)
        fail("a parsed URL does not compose", input, describe(u));
    url_guard again;
    rc = ferry_parsed_url_parse(&again.u, composed->str);
    if (rc != 0)
        fail("a composed URL does not parse", input, "composed: " + text_of(*composed) + "\n" + describe(u));
    if (!same_record(again.u, u))
        fail("the round trip changed the record", input,
             "composed: " + text_of(*composed) + "\nbefore: " + describe(u) + "\nafter:  " + describe(again.u));
}

} // namespace

void ferry_url_fuzz_check(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const char *text = input.c_str(); // the C text ends at the first zero byte
    scratch_t out(size);

    // The composer is a function of the record alone: a record equal to one
    // already composed for this input (a URL text gives the same record to
    // both parsers) would only repeat the same compositions.
    url_guard parsed;
    int rc = ferry_parsed_url_parse(&parsed.u, text);
    check_fields(parsed.u, input);
    compose_all(parsed.u, input, &out.s);
    if (rc == 0 && round_trips(parsed.u))
        check_round_trip(parsed.u, input, &out.s);

    ferry_protocol_t detected = FERRY_PROTOCOL_UNKNOWN;
    int drc = ferry_detect_url_protocol(text, &detected);
    if (rc == 0 && (drc != 0 || detected != parsed.u.protocol))
        fail("detection disagrees with the parse", input, describe(parsed.u));

    url_guard basic;
    ferry_basic_parse_url(&basic.u, text);
    check_fields(basic.u, input);
    if (!same_record(basic.u, parsed.u))
        compose_all(basic.u, input, &out.s);

    url_guard split;
    split.u.protocol = FERRY_PROTOCOL_HTTP;
    if (ferry_parsed_url_set_host(&split.u, text) == 0)
        check_fields(split.u, input);
    if (!same_record(split.u, parsed.u) && !same_record(split.u, basic.u))
        compose_all(split.u, input, &out.s);

    dyn_str_clear(&out.s);
    ferry_append_encoded_url_field(text, &out.s, size & 1);
    ferry_percent_decode_append(&out.s, text);
}
