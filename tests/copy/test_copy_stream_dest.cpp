// A caller's stream as the destination (a FILE*, with or without a name, or
// a /proc/self/fd/N name alone): the copy writes the new bytes into the
// stream at its position once they are all in hand, and never reopens,
// truncates, replaces or removes the file behind it, whatever the outcome.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "copy_test_util.h"
#include "dest_state.h"
#include "ferry.h"
#include "http_env.h"
#include "test_support.h"

namespace
{

// How the caller hands its stream to the library.
enum class form { bare_stream, stream_and_own_name, stream_and_fd_name, fd_name_only };

const char *form_name(form f)
{
    switch (f) {
    case form::bare_stream:
        return "stream";
    case form::stream_and_own_name:
        return "stream with its file's name";
    case form::stream_and_fd_name:
        return "stream with its /proc/PID/fd name";
    case form::fd_name_only:
        return "/proc/self/fd name";
    }
    return "?";
}

std::string fd_name(FILE *fp, bool self)
{
    return std::string("/proc/") + (self ? "self" : std::to_string(getpid())) + "/fd/" + std::to_string(fileno(fp));
}

// Copies src into the stream fp in the given form; returns ferry's result.
int copy_into(const std::string &src, FILE *fp, const std::string &file, form f)
{
    ct::endpoint s(src);
    std::string name;
    FILE *stream = fp;
    switch (f) {
    case form::bare_stream:
        break;
    case form::stream_and_own_name:
        name = file;
        break;
    case form::stream_and_fd_name:
        name = fd_name(fp, false);
        break;
    case form::fd_name_only:
        std::fflush(fp);
        name = fd_name(fp, true);
        stream = nullptr;
        break;
    }
    ct::endpoint d(name, stream);
    if (s.rc != 0 || d.rc != 0)
        return -1;
    ft::FdCapture out(1), err(2);
    return ferry(s.file, d.file);
}

class StreamDest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ft::write_file(root / "served.txt", served);
        ft::write_file(work / "local.txt", served);
        ASSERT_TRUE(srv.start(root.path()));
    }

    const std::string served = "served bytes\n";
    ft::TempDir root, work;
    ht::server srv;
};

TEST_F(StreamDest, BytesLandAtTheStreamsPositionOnlyOnSuccess)
{
    const std::string file = work / "log.txt";
    struct source {
        const char *what;
        std::string src;
        bool ok;
    } sources[] = {
        {"HTTP file", srv.url("files/served.txt"), true},
        {"missing HTTP file", srv.url("files/missing"), false},
        {"local file", work / "local.txt", true},
        {"directory", work.path(), false},
    };
    for (const source &s : sources)
        for (form f : {form::bare_stream, form::stream_and_own_name, form::stream_and_fd_name, form::fd_name_only})
            for (const char *mode : {"a", "w"}) {
                SCOPED_TRACE(std::string(s.what) + " into " + form_name(f) + " opened \"" + mode + "\"");
                ft::write_file(file, "precious line\n");
                FILE *fp = std::fopen(file.c_str(), mode);
                ASSERT_NE(fp, nullptr);
                // What the caller wrote before: still in the stream's buffer.
                std::fputs("caller's own line\n", fp);
                struct stat before;
                ASSERT_EQ(stat(file.c_str(), &before), 0);
                int rc = copy_into(s.src, fp, file, f);
                std::fputs("after\n", fp);
                ASSERT_EQ(std::fclose(fp), 0);

                EXPECT_EQ(rc == 0, s.ok) << rc;
                struct stat after;
                ASSERT_EQ(stat(file.c_str(), &after), 0) << "the file behind the stream is gone";
                EXPECT_EQ(after.st_ino, before.st_ino) << "the file behind the stream was replaced";
                const std::string kept = std::string(*mode == 'a' ? "precious line\n" : "") + "caller's own line\n";
                EXPECT_EQ(ft::read_file(file), kept + (s.ok ? served : "") + "after\n");
                EXPECT_EQ(ct::dir_names(work.path()), (std::vector<std::string>{"local.txt", "log.txt"}));
            }
}

// A stream on a device: the node stays whatever the outcome, and a device
// that refuses the bytes fails the copy.
TEST_F(StreamDest, DeviceBehindTheStreamIsNeverRemoved)
{
    CT_RUN_IN_CHILD(true, [this]() -> std::string {
        const std::string full = "/mnt/fuse/full";
        if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
            return "cannot make a device node";
        std::string problems;
        for (form f : {form::bare_stream, form::stream_and_own_name, form::stream_and_fd_name, form::fd_name_only})
            for (const std::string &src : {srv.url("files/missing"), srv.url("files/served.txt")}) {
                FILE *fp = std::fopen(full.c_str(), "w");
                if (fp == nullptr)
                    return "cannot open the device";
                int rc = copy_into(src, fp, full, f);
                std::fclose(fp);
                struct stat st;
                if (lstat(full.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
                    problems += std::string("device node gone after a copy into ") + form_name(f) + "; ";
                if (rc == 0)
                    problems += std::string("a copy into a full device succeeded: ") + form_name(f) + "; ";
            }
        return problems;
    });
}

} // namespace
