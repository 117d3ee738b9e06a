// The remote dispatcher's refusals and the FTP and TFTP transports, which run
// against plain directories standing in for the mounted file systems (in a
// private mount namespace, so nothing appears under /mnt on the machine).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "copy_test_util.h"
#include "ferry_internal.h"
#include "test_support.h"

namespace
{

using reports_t = std::vector<ct::report>;

using ct::without_lines;

std::string describe(const reports_t &reports)
{
    std::string s;
    for (const auto &r : reports)
        s += "\n  {" + r.func + ": " + r.msg + "}";
    return s;
}

// Creates every directory on the way to the file at path.
std::string make_parents(const std::string &path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return "mkdir " + dir + ": " + std::strerror(errno);
    }
    return "";
}

TEST(RemoteDispatch, RefusesWhatNoTransportTakes)
{
    FILE *fp = tmpfile();
    ferry_file_t local = ct::zero_endpoint();
    local.fp = fp;
    auto remote = [](int protocol) {
        ferry_file_t f = ct::zero_endpoint();
        f.parsed_url.protocol = static_cast<ferry_protocol_t>(protocol);
        return f;
    };
    struct row {
        const char *name;
        ferry_file_t src, dest;
        std::string want;
    } rows[] = {
        {"both local", local, local, "both src and dest are local"},
        {"both remote", remote(FERRY_PROTOCOL_FTP), remote(FERRY_PROTOCOL_FTP), "both src and dest are remote"},
        {"file", local, remote(FERRY_PROTOCOL_FILE), "should not be file protocol"},
        {"rcp", remote(FERRY_PROTOCOL_RCP), local, "unknown protocol: 2"},
        {"sftp", local, remote(FERRY_PROTOCOL_SFTP), "unknown protocol: 8"},
        {"none", local, remote(FERRY_PROTOCOL_UNKNOWN), "unknown protocol: 0"},
        {"past the table", remote(FERRY_PROTOCOL_COUNT), local,
         "unknown protocol: " + std::to_string(FERRY_PROTOCOL_COUNT)},
        {"negative", local, remote(-1), "unknown protocol: -1"},
    };
    for (const row &r : rows) {
        int rc = -1;
        auto reports = ct::reports_of([&] { rc = ferry_remote(r.src, r.dest); });
        EXPECT_EQ(rc, EINVAL) << r.name;
        EXPECT_EQ(reports, (reports_t{{"ferry_remote", r.want}})) << r.name;
    }
    std::fclose(fp);
}

// A URL and the path below the mount directories that it must be reached by.
struct mount_case {
    const char *url;
    const char *mounted;
};
const mount_case MOUNT_CASES[] = {
    {"ftp://u:pw@h:21;mgmt/d//f", "/mnt/fuse/ftp/u:pw@h:21;mgmt/d%2ff"},                // VRF kept, slashes collapsed
    {"ftp://user@host;default/dir/file.bin", "/mnt/fuse/ftp/user@host/dir%2ffile.bin"}, // "default" left out
    {"ftp://h/a%20b%7ec", "/mnt/fuse/ftp/h/a%20b%7ec"},                                 // re-encoded path
    {"tftp://h:69;blue/x", "/mnt/fuse/tftp/h:69;blue/x"},
    {"tftp://[fe80::1]/boot/img", "/mnt/fuse/tftp/%5bfe80%3a%3a1%5d/boot%2fimg"},
};

TEST(MountedTransfer, BytesMoveBothWaysThroughTheComposedPath)
{
    CT_RUN_IN_CHILD(true, []() -> std::string {
        ft::TempDir dir;
        const int fds_before = ft::count_open_fds();
        for (const mount_case &m : MOUNT_CASES) {
            std::string err = make_parents(m.mounted);
            if (!err.empty())
                return err;
            // Download: the mounted file is read into a local file.
            const std::string remote_data = ft::pattern_bytes(50000, 11) + m.url;
            ft::write_file(m.mounted, remote_data);
            ct::endpoint src(m.url), dest(dir / "local");
            if (src.rc != 0 || dest.rc != 0)
                return std::string("endpoints not made for ") + m.url;
            int rc = -1;
            auto reports = ct::reports_of([&] { rc = ferry(src.file, dest.file); });
            if (rc != 0 || !reports.empty())
                return std::string("download from ") + m.url + ": " + std::strerror(rc) + describe(reports);
            if (ft::read_file(dir / "local") != remote_data)
                return std::string("download from ") + m.url + " gave other bytes";

            // Upload: a local file replaces the mounted one.
            const std::string local_data = ft::pattern_bytes(9000, 5);
            ft::write_file(dir / "up", local_data);
            ct::endpoint up(dir / "up");
            reports = ct::reports_of([&] { rc = ferry(up.file, src.file); });
            if (rc != 0 || !reports.empty())
                return std::string("upload to ") + m.url + ": " + std::strerror(rc) + describe(reports);
            if (ft::read_file(m.mounted) != local_data)
                return std::string("upload to ") + m.url + " left other bytes at " + m.mounted;
        }
        if (ft::count_open_fds() != fds_before)
            return "descriptors left open";
        return "";
    });
}

TEST(MountedTransfer, FailedOpenShowsThePasswordMasked)
{
    CT_RUN_IN_CHILD(true, []() -> std::string {
        ft::TempDir dir;
        ft::write_file(dir / "local", "x");
        for (const char *url : {"ftp://u:s3cr%40t@h;mgmt/missing", "tftp://u:s3cr%40t@h/missing"}) {
            const bool ftp = url[0] == 'f';
            ct::endpoint remote(url), local(dir / "local");
            for (bool download : {true, false}) {
                int rc = -1;
                std::string raw;
                std::vector<std::string> logged;
                auto reports = without_lines(ct::reports_of(
                    [&] { rc = download ? ferry(remote.file, local.file) : ferry(local.file, remote.file); }, &raw,
                    &logged));
                const std::string transport = ftp ? "ferry_remote_ftp" : "ferry_remote_tftp";
                const std::string shown = ftp ? "/mnt/fuse/ftp/u:*@h;mgmt/missing" : "/mnt/fuse/tftp/u:*@h/missing";
                const reports_t want = {{"fopen_wrapper", "fopen(" + shown + ", " + (download ? "rb" : "wb") + ") (" +
                                                              transport + "@N) failed: No such file or directory"},
                                        {"ferry_internal", "failed to copy local<->remote: No such file or directory"}};
                if (rc != ENOENT || reports != want)
                    return std::string(url) + ": result " + std::to_string(rc) + describe(reports);
                std::string everything = raw;
                for (const auto &l : logged)
                    everything += l;
                if (everything.find("s3cr") != std::string::npos)
                    return std::string(url) + ": the password appears in a report";
            }
        }
        return "";
    });
}

TEST(MountedTransfer, TwoRemoteSidesGoThroughATemporaryFile)
{
    CT_RUN_IN_CHILD(true, []() -> std::string {
        const std::string data = ft::pattern_bytes(200000, 9);
        std::string err = make_parents("/mnt/fuse/ftp/h/x");
        if (err.empty())
            err = make_parents("/mnt/fuse/tftp/t/x");
        if (!err.empty())
            return err;
        ft::write_file("/mnt/fuse/ftp/h/in.bin", data);
        ct::endpoint src("ftp://h/in.bin"), dest("tftp://t/out.bin"), refused("rcp://h/x");
        const int fds_before = ft::count_open_fds();

        int rc = -1;
        auto reports = ct::reports_of([&] { rc = ferry(src.file, dest.file); });
        if (rc != 0 || !reports.empty())
            return std::string("ftp to tftp: ") + std::strerror(rc) + describe(reports);
        if (ft::read_file("/mnt/fuse/tftp/t/out.bin") != data)
            return "ftp to tftp moved other bytes";
        if (ft::count_open_fds() != fds_before)
            return "the temporary file is still open after the copy";

        // The fetch works, the sending is refused: the temporary file goes too.
        reports = ct::reports_of([&] { rc = ferry(src.file, refused.file); });
        const reports_t want = {{"ferry_remote", "unknown protocol: 2"},
                                {"ferry_internal", "failed to copy local tmp to remote dest: Invalid argument"}};
        if (rc != EINVAL || reports != want)
            return "ftp to rcp: result " + std::to_string(rc) + describe(reports);
        if (ft::count_open_fds() != fds_before)
            return "the temporary file is still open after a failed copy";
        return "";
    });
}

// The kernel moves a regular file's bytes into and out of the mount; a
// failure in the middle still names its side, as the read/write loop does.
TEST(MountedTransfer, AFailureInTheMiddleNamesItsSide)
{
    CT_RUN_IN_CHILD(true, []() -> std::string {
        std::string err = make_parents("/mnt/fuse/ftp/h/x");
        if (err.empty())
            err = ct::mount_tmpfs("/mnt/fuse/ftp/h", "size=256k");
        if (!err.empty())
            return err;
        ft::TempDir dir;
        const std::string data = ft::pattern_bytes(1 << 20, 3);
        ft::write_file(dir / "big", data);
        ct::endpoint local(dir / "big"), remote("ftp://h/full.bin");
        if (local.rc != 0 || remote.rc != 0)
            return "endpoints not made";
        int rc = -1;
        auto reports = ct::reports_of([&] { rc = ferry(local.file, remote.file); });
        const reports_t want = {{"ferry_local", "write hit error: No space left on device"},
                                {"ferry_remote_ftp", "ferry_local failed: No space left on device"},
                                {"ferry_internal", "failed to copy local<->remote: No space left on device"}};
        if (rc != ENOSPC || reports != want)
            return "upload into a full mount: result " + std::to_string(rc) + describe(reports);
        return "";
    });
}

TEST(MountedTransfer, FailuresAfterTheOpenCloseTheMountedFile)
{
    CT_RUN_IN_CHILD(true, []() -> std::string {
        std::string err = make_parents("/mnt/fuse/ftp/u:pw@h/f");
        if (!err.empty())
            return err;
        ft::write_file("/mnt/fuse/ftp/u:pw@h/f", "remote bytes");
        ct::endpoint src("ftp://u:pw@h/f");
        if (src.rc != 0)
            return "endpoint not made";
        const int fds_before = ft::count_open_fds();

        // The copy into a pipe fails at its rewind.
        int p[2];
        if (pipe(p) != 0)
            return "pipe";
        FILE *pipe_out = fdopen(p[1], "wb");
        ferry_file_t dest = ct::zero_endpoint();
        dest.fp = pipe_out;
        int rc = -1;
        auto reports = ct::reports_of([&] { rc = ferry_remote(src.file, dest); });
        std::fclose(pipe_out);
        close(p[0]);
        if (rc != ESPIPE || reports.size() != 2 ||
            reports[1] != ct::report{"ferry_remote_ftp", "ferry_local failed: Illegal seek"})
            return "copy into a pipe: result " + std::to_string(rc) + describe(reports);
        if (ft::count_open_fds() != fds_before)
            return "the mounted file is still open after a failed copy";

        // Out of memory anywhere in the transfer: an error, never a leak or a
        // password in a report.
        FILE *out = tmpfile();
        ferry_file_t local = ct::zero_endpoint();
        local.fp = out;
        bool succeeded = false;
        for (unsigned long n = 1; n < 100 && !succeeded; ++n) {
            std::string raw;
            reports = ct::reports_of(
                [&] {
                    dyn_str_fail_nth_alloc(n);
                    rc = ferry_remote(src.file, local);
                    dyn_str_fail_nth_alloc(0);
                },
                &raw);
            if (rc == 0)
                succeeded = true;
            else if (rc != ENOMEM || reports.empty())
                return "allocation " + std::to_string(n) + " failing gave " + std::to_string(rc) + describe(reports);
            if (raw.find("pw@") != std::string::npos)
                return "a password in the report of allocation failure " + std::to_string(n);
        }
        std::fclose(out);
        if (!succeeded)
            return "the transfer never succeeded";
        if (ft::count_open_fds() != fds_before)
            return "descriptors left open by failed allocations";
        return "";
    });
}

} // namespace
