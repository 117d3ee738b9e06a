// URL-addressed streams over scp, against the tests' own sshd on loopback in
// a private mount namespace: the transport writes and reads the temporary
// file through its name rather than through the stream.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "ferry.h"
#include "openfile_test_util.h"
#include "sshd_suite.h"
#include "test_support.h"

namespace {

using namespace sshd_harness;

class OpenfileScp : public SshdSuite {
protected:
    static std::string remote(const std::string &name) { return env->user_home + "/" + name; }
};

TEST_F(OpenfileScp, ReadWriteAndAppend)
{
    const std::string original = ft::pattern_bytes(50000, 4);
    ft::write_file(remote("cfg"), original);
    ASSERT_EQ(chown(remote("cfg").c_str(), env->uid, static_cast<gid_t>(-1)), 0); // the login user's file
    openfile_t obj;

    ASSERT_EQ(oft::open_target(&obj, env->url("cfg"), "r"), 0);
    EXPECT_EQ(ftell(obj.fp), 0);
    EXPECT_EQ(oft::slurp(obj.fp), original);
    EXPECT_EQ(closefile(&obj), 0);

    // Appending continues after the fetched bytes, although scp wrote the
    // temporary file through its name.
    ASSERT_EQ(oft::open_target(&obj, env->url("cfg"), "a"), 0);
    fputs("appended", obj.fp);
    EXPECT_EQ(closefile(&obj), 0);
    EXPECT_EQ(ft::read_file(remote("cfg")), original + "appended");

    ASSERT_EQ(oft::open_target(&obj, env->url("cfg"), "w"), 0);
    EXPECT_EQ(oft::slurp(obj.fp), "");
    fputs("replaced", obj.fp);
    EXPECT_EQ(closefile(&obj), 0);
    EXPECT_EQ(ft::read_file(remote("cfg")), "replaced");
}

TEST_F(OpenfileScp, AppendToAMissingFileCreatesIt)
{
    openfile_t obj;
    ft::FdCapture err(2);
    ASSERT_EQ(oft::open_target(&obj, env->url("fresh"), "a"), 0);
    fputs("first line\n", obj.fp);
    EXPECT_EQ(closefile(&obj), 0);
    err.stop();
    EXPECT_EQ(ft::read_file(remote("fresh")), "first line\n");
}

TEST_F(OpenfileScp, AppendRefusesAFetchThatFailedForAnotherReason)
{
    // A directory cannot be fetched, and is no missing file: appending must
    // not replace it with the appended bytes alone.
    ASSERT_EQ(mkdir(remote("adir").c_str(), 0755), 0);
    ft::write_file(remote("adir/kept"), "kept");
    openfile_t obj;
    ft::FdCapture err(2);
    EXPECT_NE(oft::open_target(&obj, env->url("adir"), "a"), 0);
    err.stop();
    EXPECT_EQ(obj.fp, nullptr);
    EXPECT_EQ(ft::read_file(remote("adir/kept")), "kept");
}

TEST_F(OpenfileScp, ARefusedWriteBackIsReturned)
{
    openfile_t obj;
    ASSERT_EQ(oft::open_target(&obj, env->url("no/such/dir/f"), "w"), 0);
    fputs("nowhere to go", obj.fp);
    ft::FdCapture err(2);
    EXPECT_NE(closefile(&obj), 0);
    std::string out = err.stop();
    EXPECT_NE(out.find("failed to copy local<->remote"), std::string::npos) << out;
    EXPECT_EQ(out.find(env->password), std::string::npos);
}

} // namespace
