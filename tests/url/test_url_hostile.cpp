// Hostile records and URLs: a mount path always names one file of one
// server's directory, a parse-compose-parse round trip never changes a
// record, the remote check refuses fields that would change where a request
// goes, and a table of hostile URLs through ferry() either is refused cleanly
// or moves exactly the named file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "copy_test_util.h"
#include "ferry.h"
#include "ferry_internal.h"
#include "nyx_recorder.h"
#include "test_support.h"
#include "url_test_util.h"

using ut::describe;
using ut::str_rec;
using ut::text_of;
using ut::url_rec;

namespace
{

enum field_index { USER, PASSWORD, HOST, PORT, VRF, PATH, FIELD_COUNT };
const char *const kFieldNames[] = {"user", "password", "host", "port", "vrf", "path"};

// A record of the protocol with every field set, field f replaced by text.
void fill(url_rec &u, ferry_protocol_t protocol, int f, const std::string &text)
{
    const char *values[FIELD_COUNT] = {"u", "p", "h", "21", "mgmt", "d/f"};
    values[f] = text.c_str();
    u->protocol = protocol;
    dyn_str_t *fields[FIELD_COUNT] = {&u->username, &u->password, &u->host, &u->port, &u->vrfname, &u->filepath};
    for (int i = 0; i < FIELD_COUNT; ++i) {
        dyn_str_clear(fields[i]);
        ASSERT_EQ(dyn_str_append_str(fields[i], values[i]), 0);
    }
}

// The shapes a hostile byte takes in a field: alone, doubled, between
// letters, and as a traversal around it.
std::vector<std::string> shapes_of(unsigned char b)
{
    const std::string c(1, static_cast<char>(b));
    return {c, c + c, "a" + c + "b", ".." + c + "..", c + ".." + c + ".."};
}

// Empty, or why the text is not <mount dir><authority>/<path>.
std::string mount_path_fault(const std::string &path, const std::string &mount_dir)
{
    if (path.compare(0, mount_dir.size(), mount_dir) != 0)
        return "does not begin with the mount directory";
    const std::string rest = path.substr(mount_dir.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos)
        return "has not exactly one '/' below the mount directory";
    const std::string authority = rest.substr(0, slash), file = rest.substr(slash + 1);
    if (authority.empty())
        return "has an empty authority";
    for (const std::string &part : {authority, file})
        if (part == "." || part == "..")
            return "has a component " + part;
    return "";
}

TEST(MountPath, EveryByteInEveryFieldStaysOneFileBelowTheMountDirectory)
{
    ft::FdCapture err(2);
    int composed = 0, refused = 0;
    for (int p = 0; p < FERRY_PROTOCOL_COUNT; ++p) {
        if (ferry_protocol_mount_dir(p) == nullptr)
            continue;
        const auto protocol = static_cast<ferry_protocol_t>(p);
        const std::string mount_dir = ferry_protocol_mount_dir(p);
        for (int f = 0; f < FIELD_COUNT; ++f) {
            for (int b = 1; b < 256; ++b) {
                for (const std::string &text : shapes_of(static_cast<unsigned char>(b))) {
                    url_rec u;
                    fill(u, protocol, f, text);
                    for (int vrf_allowed = 0; vrf_allowed < 2; ++vrf_allowed) {
                        str_rec out;
                        int rc = url_to_path(&u, &out, vrf_allowed);
                        if (rc != 0) {
                            ++refused;
                            ASSERT_EQ(rc, EINVAL) << kFieldNames[f] << " byte " << b;
                            ASSERT_EQ(out.s.len, 0u);
                            continue;
                        }
                        ++composed;
                        ASSERT_EQ(mount_path_fault(out.text(), mount_dir), "")
                            << out.text() << " from " << describe(u.u);
                    }
                }
            }
        }
    }
    err.stop();
    // Both outcomes occur: the property is not met by refusing everything.
    EXPECT_GT(composed, 0);
    EXPECT_GT(refused, 0);
}

TEST(MountPath, TraversalFormsAreRefusedWithAReportAndWellFormedOnesCompose)
{
    struct row {
        const char *url;
        const char *want; // null: refused
    } rows[] = {
        {"ftp://srv:21%2f..%2f..%2f../canary", nullptr},
        {"ftp://srv;mgmt%2f..%2f..%2f../canary", nullptr},
        {"ftp://../x", nullptr},
        {"ftp://%2e%2e/x", nullptr},
        {"ftp://./x", nullptr},
        {"tftp://h/..", nullptr},
        {"tftp://h/%2e", nullptr},
        {"ftp:///x", nullptr},
        {"ftp://h/..%2fx", "/mnt/fuse/ftp/h/..%2fx"},
        {"ftp://u@../x", "/mnt/fuse/ftp/u@../x"}, // one component "u@..", not ".."
        {"ftp://srv:21/canary", "/mnt/fuse/ftp/srv:21/canary"},
        {"tftp://h;mgmt/a/b", "/mnt/fuse/tftp/h;mgmt/a%2fb"},
    };
    for (const row &r : rows) {
        url_rec u;
        ASSERT_EQ(ferry_parsed_url_parse(&u, r.url), 0) << r.url;
        str_rec out;
        std::string reported;
        int rc;
        {
            ft::FdCapture err(2);
            rc = url_to_path(&u, &out, 1);
            reported = err.stop();
        }
        if (r.want != nullptr) {
            EXPECT_EQ(rc, 0) << r.url << "\n" << reported;
            EXPECT_EQ(out.text(), r.want);
            continue;
        }
        EXPECT_EQ(rc, EINVAL) << r.url << " gave " << out.text();
        EXPECT_EQ(out.s.len, 0u) << r.url;
        EXPECT_NE(reported.find("(url_to_path@"), std::string::npos) << r.url << "\n" << reported;
    }
}

// Parse -> compose (encoded, with the VRF) -> parse gives the same record, or
// the composer refuses the record; it refuses only ports and VRFs, and only
// for bytes that would not read back as themselves.
TEST(RoundTrip, EveryByteInEveryFieldReadsBackOrIsRefused)
{
    const std::string verbatim = "?=&$-_.+!*'(),";
    for (ferry_protocol_t protocol : {FERRY_PROTOCOL_FTP, FERRY_PROTOCOL_HTTP, FERRY_PROTOCOL_SCP}) {
        for (int f = 0; f < FIELD_COUNT; ++f) {
            for (int b = 1; b < 256; ++b) {
                const std::string text = "a" + std::string(1, static_cast<char>(b)) + "b";
                url_rec u;
                fill(u, protocol, f, text);
                str_rec composed;
                int rc = ferry_parsed_url_to_url(&u, &composed, nullptr, 0, 1, 1);
                const bool plain = std::isalnum(b) || verbatim.find(static_cast<char>(b)) != std::string::npos;
                if (rc != 0) {
                    EXPECT_TRUE((f == PORT || f == VRF) && !plain) << kFieldNames[f] << " byte " << b;
                    continue;
                }
                url_rec again;
                ASSERT_EQ(ferry_parsed_url_parse(&again, composed.s.str), 0) << composed.text();
                EXPECT_EQ(describe(again.u), describe(u.u))
                    << kFieldNames[f] << " byte " << b << ": " << composed.text();
            }
        }
    }
}

TEST(Parse, AnUnclosedBracketDoesNotReachIntoThePath)
{
    struct row {
        const char *text;
        const char *want;
        int code;
    } rows[] = {
        {"http://[::1/a:b", "", EINVAL},
        {"http://[::1/x", "http|||[::1|||x", 0}, // accepted, refused at transfer time
        {"http://[::1]/a", "http|||[::1]|||a", 0},
    };
    for (const row &r : rows) {
        url_rec u;
        EXPECT_EQ(ferry_parsed_url_parse(&u, r.text), r.code) << r.text;
        if (r.code == 0) {
            EXPECT_EQ(describe(u.u), r.want);
        }
    }
}

TEST(CheckRemoteUrl, FieldsMustMeanWhatTheySay)
{
    struct row {
        const char *url;
        const char *reported; // null: accepted
    } rows[] = {
        {"http://h/x", nullptr},
        {"scp://op@host-1.example_2.net:22;mgmt/x", nullptr},
        {"http://10.0.0.5:65535/x", nullptr},
        {"http://[fe80::1%25eth0]:1/x", nullptr},
        {"http://[::ffff:10.0.0.1]/x", nullptr},
        {"ftp://u:pass@h;default/x", nullptr},
        {"http://127.0.0.1:1%40127.0.0.2/x", "port (1@127.0.0.2)"},
        {"scp://good%40evil.com/x", "host (good@evil.com)"},
        {"http://h%3a80/x", "host (h:80)"},
        {"http://h%3bv/x", "host (h;v)"},
        {"http://h%2fx/y", "host (h/x)"},
        {"http://h%20x/y", "host (h\\x20x)"},
        {"http://-oProxy/y", "host (-oProxy)"},
        {"http://../y", "host (..)"},
        {"http:///y", "host ()"},
        {"http://[::1/y", "host ([::1)"},
        {"http://a[::1]/y", "host (a[::1])"},
        {"http://[::1%25a%2fb]/y", "host ([::1%a/b])"},
        {"http://[zz::1]/y", "host ([zz::1])"},
        {"http://h:0/x", "port (0)"},
        {"http://h:65536/x", "port (65536)"},
        {"http://h:4294967297/x", "port (4294967297)"},
        {"http://h:8443?x=1/x", "port (8443?x=1)"},
        {"http://h:+80/x", "port (+80)"},
        {"http://h:8%0a0/x", "port (8\\x0a0)"},
        {"scp://h;mgmt%2f..%2f../x", "vrf (mgmt/../..)"},
        {"scp://h;a234567890123456/x", "vrf (a234567890123456)"},
        {"scp://h;../x", "vrf (..)"},
        {"scp://h;m%09t/x", "vrf (m\\x09t)"},
        {"scp://u%0d%0aX@h/x", "username (u\\x0d\\x0aX)"},
        {"scp://u:se%0acret@h/x", "password holds a control character"},
        // Dot segments anywhere in the path, written plain or escaped.
        {"ftp://h/nosuchdir/..", "path (nosuchdir/..) holds the segment \"..\""},
        {"ftp://h/pub/%2e%2e", "path (pub/..) holds the segment \"..\""},
        {"ftp://h/pub/file.txt/..", "holds the segment \"..\""},
        {"tftp://h/%2E%2e/x", "path (../x) holds the segment \"..\""},
        {"http://h/nosuch/../private.txt", "path (nosuch/../private.txt) holds the segment \"..\""},
        {"https://h/a/./b", "path (a/./b) holds the segment \".\""},
        {"http://h/.", "holds the segment \".\""},
        {"scp://h//etc/./passwd", "holds the segment \".\""},
        {"scp://h/..%2fx", "path (../x) holds the segment \"..\""},
        {"ftp://h/a%2f.%2fb", "holds the segment \".\""},
        {"ftp://h/a/..b/.c/d../...", nullptr}, // names with dots, no dot segment
        // A file transport needs a file; for HTTP(S) "/" is a resource.
        {"ftp://h", "no file named in ftp://h/"},
        {"tftp://h/", "no file named in tftp://h/"},
        {"ftp://u:secret@h;mgmt/", "no file named in ftp://u:*@h;mgmt/"},
        {"scp://u:secret@h:22//", "no file named in scp://u:*@h:22/"},
        {"ftp://h/pub/", "no file named in ftp://h/pub/"},
        {"tftp://h/a%2f", "no file named in tftp://h/a/"},
        {"http://h", nullptr},
        {"https://h/", nullptr},
        {"https://h/dir/", nullptr},
    };
    for (const row &r : rows) {
        url_rec u;
        int parsed = ferry_parsed_url_parse(&u, r.url);
        if (parsed != 0) {
            ADD_FAILURE() << r.url << " did not parse: the check after parsing is not reached";
            continue;
        }
        ft::nyx_reset();
        std::string out;
        int rc;
        {
            ft::FdCapture err(2);
            rc = ferry_check_remote_url(&u.u);
            out = err.stop();
        }
        if (r.reported == nullptr) {
            EXPECT_EQ(rc, 0) << r.url << "\n" << out;
            EXPECT_EQ(out, "") << r.url;
            continue;
        }
        EXPECT_EQ(rc, EINVAL) << r.url;
        EXPECT_NE(out.find("(ferry_check_remote_url@"), std::string::npos) << r.url << "\n" << out;
        EXPECT_NE(out.find(r.reported), std::string::npos) << r.url << "\n" << out;
        EXPECT_NE(out.find(": Invalid argument\n"), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line only: " << out;
        EXPECT_EQ(out.find("cret"), std::string::npos) << out;
        for (const ft::nyx_call &c : ft::nyx_calls())
            EXPECT_EQ(c.text.find("cret"), std::string::npos) << c.text;
    }
}

TEST(CheckRemoteUrl, AnEmptyHostIsRefusedAlsoWithAPortOrVrf)
{
    url_rec u(FERRY_PROTOCOL_SCP);
    ASSERT_EQ(ferry_parsed_url_set_port(&u, "22"), 0);
    ASSERT_EQ(ferry_parsed_url_set_vrfname(&u, "mgmt", 0), 0);
    ft::FdCapture err(2);
    EXPECT_EQ(ferry_check_remote_url(&u.u), EINVAL);
    EXPECT_NE(err.stop().find("host () is not a host name"), std::string::npos);
}

// Every remote route refuses a bad record before its transport runs: the
// check's report is the only one the transport side makes.
TEST(CheckRemoteUrl, EveryRouteRefusesBeforeItsTransport)
{
    const std::string local = ::testing::TempDir() + "ferry_hostile_local";
    const std::string fetched = ::testing::TempDir() + "ferry_hostile_fetched";
    ft::write_file(local, "local bytes");
    for (const char *url :
         {"http://127.0.0.1:1%40127.0.0.2/x", "https://h:0/x", "scp://good%40evil.com/x", "scp://u@h;mgmt%2f..%2f../x",
          "ftp://h:21%2f..%2f../x", "tftp://h%0a/x", "ftp://h/nosuchdir/..", "ftp://h/pub/%2e%2e", "tftp://h/a/./b",
          "ftp://h", "tftp://h/", "http://h/nosuch/../secret.txt", "https://h/%2e%2E", "scp://h/a/../b", "scp://h/"}) {
        for (bool upload : {true, false}) {
            ct::endpoint remote(url), here(upload ? local : fetched);
            ASSERT_EQ(remote.rc, 0) << url;
            int rc = -1;
            auto reports =
                ct::reports_of([&] { rc = upload ? ferry(here.file, remote.file) : ferry(remote.file, here.file); });
            EXPECT_EQ(rc, EINVAL) << url;
            ASSERT_FALSE(reports.empty()) << url;
            EXPECT_EQ(reports.front().func, "ferry_check_remote_url") << url;
            for (const ct::report &r : reports)
                EXPECT_TRUE(r.func.rfind("ferry_remote_", 0) != 0 && r.func != "ferry_http" &&
                            r.func != "fopen_wrapper")
                    << url << ": a transport ran: " << r;
        }
    }
    unlink(local.c_str());
    unlink(fetched.c_str());
}

// Every file below dir, as paths relative to it.
void list_tree(const std::string &dir, const std::string &rel, std::set<std::string> *out)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        out->insert(rel + name);
        if (S_ISDIR(st.st_mode))
            list_tree(path, rel + name + "/", out);
    }
    closedir(d);
}

// Hostile URLs through ferry() against the mounted FTP/TFTP directories,
// each as a download and as an upload: a clean refusal (EINVAL or a missing
// file, with a report) or a transfer of exactly the named file; nothing
// outside the named file is read or written.
TEST(HostileUrls, ThroughFerryNothingOutsideTheNamedFileIsTouched)
{
    CT_RUN_IN_CHILD(true, []() -> std::string {
        const std::string root = "/mnt/fuse";
        for (const char *dir : {"/mnt/fuse/ftp/srv", "/mnt/fuse/ftp/srv:21", "/mnt/fuse/tftp/srv"})
            if (mkdir(dir, 0755) != 0)
                return std::string("mkdir ") + dir + ": " + std::strerror(errno);
        const std::string canary = "canary bytes";
        for (const char *f : {"/mnt/fuse/canary", "/mnt/fuse/ftp/canary", "/mnt/fuse/ftp/srv/canary"})
            ft::write_file(f, canary);
        ft::write_file("/mnt/fuse/ftp/srv:21/in", "the named file");
        ft::write_file("/mnt/fuse/tftp/srv/in", "the named tftp file");

        struct row {
            const char *url;
            const char *file; // the mounted file it names, or null when it must be refused
        } rows[] = {
            {"ftp://srv:21%2f..%2f..%2f../canary", nullptr},
            {"ftp://srv:21%2f..%2f..%2fcanary", nullptr}, // would be /mnt/fuse/canary
            {"ftp://srv:21%2f..%2fsrv/canary", nullptr},
            {"ftp://srv;mgmt%2f..%2f..%2f../canary", nullptr},
            {"ftp://srv;%2e%2e/canary", nullptr},
            {"ftp://../canary", nullptr},
            {"ftp://%2e%2e/canary", nullptr},
            {"ftp://./canary", nullptr},
            {"ftp://srv/..", nullptr},
            {"ftp://srv/%2e%2e", nullptr},
            {"ftp://:21/canary", nullptr},
            {"ftp://srv:0/in", nullptr},
            {"ftp://srv:65536/in", nullptr},
            {"ftp://srv:4294967297/in", nullptr},
            {"ftp://srv:8443?x=1/in", nullptr},
            {"ftp://srv%3a21/in", nullptr},
            {"ftp://u%40srv/in", nullptr},
            {"ftp://srv%0a/in", nullptr},
            {"ftp://srv;m%0a/in", nullptr},
            {"ftp://u%0a@srv/in", nullptr},
            {"ftp://u:p%0a@srv/in", nullptr},
            {"tftp://srv:6%2f9/in", nullptr},
            {"ftp://srv:21/in", "/mnt/fuse/ftp/srv:21/in"},
            {"ftp://srv/..%2fcanary", nullptr}, // the server would read "../canary"
            {"ftp://srv/nosuchdir/..", nullptr},
            {"ftp://srv/in/..", nullptr},
            {"ftp://srv/%2e%2E", nullptr},
            {"ftp://srv", nullptr},
            {"tftp://srv/", nullptr},
            {"ftp://srv/x%0ay", "/mnt/fuse/ftp/srv/x%0ay"},
            {"tftp://srv/in", "/mnt/fuse/tftp/srv/in"},
        };
        const std::string local = "/tmp/ferry_hostile_out";
        const std::string upload_bytes = "uploaded bytes";
        for (const row &r : rows) {
            std::set<std::string> before, after;
            list_tree(root, "", &before);

            // Download.
            unlink(local.c_str());
            {
                ct::endpoint src(r.url), dest(local);
                if (src.rc != 0) {
                    if (r.file != nullptr)
                        return std::string(r.url) + ": refused by the parser";
                    continue; // refused by the parser: nothing can be touched
                }
                int rc = -1;
                auto reports = ct::reports_of([&] { rc = ferry(src.file, dest.file); });
                const bool named_exists = r.file != nullptr && ft::file_exists(r.file);
                if (named_exists) {
                    if (rc != 0 || ft::read_file(local) != ft::read_file(r.file))
                        return std::string(r.url) + ": download did not move the named file";
                } else {
                    if (rc == 0 || reports.empty())
                        return std::string(r.url) + ": download not refused with a report";
                    if (r.file == nullptr && rc != EINVAL)
                        return std::string(r.url) + ": refused with " + std::strerror(rc);
                    if (ft::file_exists(local) && ft::read_file(local).find("canary") != std::string::npos)
                        return std::string(r.url) + ": a file outside was read";
                }
            }

            // Upload.
            ft::write_file(local, upload_bytes);
            {
                ct::endpoint src(local), dest(r.url);
                int rc = -1;
                auto reports = ct::reports_of([&] { rc = ferry(src.file, dest.file); });
                if (r.file != nullptr) {
                    if (rc != 0 || ft::read_file(r.file) != upload_bytes)
                        return std::string(r.url) + ": upload did not write the named file";
                } else if (rc != EINVAL || reports.empty()) {
                    return std::string(r.url) + ": upload not refused with EINVAL and a report";
                }
            }
            list_tree(root, "", &after);
            std::set<std::string> added;
            for (const std::string &p : after)
                if (!before.count(p))
                    added.insert(p);
            if (r.file != nullptr)
                added.erase(std::string(r.file).substr(root.size() + 1));
            if (!added.empty())
                return std::string(r.url) + ": wrote " + *added.begin();
            for (const char *f : {"/mnt/fuse/canary", "/mnt/fuse/ftp/canary", "/mnt/fuse/ftp/srv/canary"})
                if (ft::read_file(f) != canary)
                    return std::string(r.url) + ": overwrote " + f;
        }
        unlink(local.c_str());
        return "";
    });
}

} // namespace
