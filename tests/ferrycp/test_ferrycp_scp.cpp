// The installed ferrycp copying both ways over scp, against the tests' own
// sshd on loopback in a private mount namespace; the password given in the
// URL never shows in what ferrycp prints.
#include <gtest/gtest.h>

#include <string>

#include "sshd_suite.h"
#include "test_support.h"

namespace {

using namespace sshd_harness;

struct result {
    int status = -1;
    std::string out, err;
};

result run_ferrycp(const std::string &src, const std::string &dest)
{
    ft::TempDir io;
    std::string cmd = "'" FERRYCP_PATH "' '" + src + "' '" + dest + "' </dev/null >'" + io / "out" + "' 2>'" +
                      io / "err" + "'";
    result r;
    r.status = ft::run_shell(cmd);
    r.out = ft::read_file(io / "out");
    r.err = ft::read_file(io / "err");
    return r;
}

class FerrycpScp : public SshdSuite {};

TEST_F(FerrycpScp, BothWaysWithThePasswordInTheUrl)
{
    const std::string data = ft::pattern_bytes(400000, 21);
    ft::write_file(env->path("send.bin"), data);
    result up = run_ferrycp(env->path("send.bin"), env->url("sent.bin"));
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(ft::read_file(env->user_home + "/sent.bin"), data);

    result down = run_ferrycp(env->url("sent.bin"), env->path("back.bin"));
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(ft::read_file(env->path("back.bin")), data);

    for (const result *r : {&up, &down}) {
        EXPECT_EQ((r->out + r->err).find(env->password), std::string::npos) << "password shown";
        EXPECT_EQ((r->out + r->err).find(percent_encode(env->password)), std::string::npos) << "password shown";
    }
    EXPECT_NE(down.out.find(std::string(TEST_USER) + ":*@127.0.0.1"), std::string::npos) << down.out;
}

TEST_F(FerrycpScp, AMissingRemoteFileIsAFailure)
{
    result r = run_ferrycp(env->url("no-such-file"), env->path("never.bin"));
    EXPECT_EQ(r.status, 1);
    auto lines = ft::lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("ferrycp: scp://" + std::string(TEST_USER) + ":*@127.0.0.1:", 0), 0u) << r.err;
    EXPECT_NE(lines.back().find(" -> " + env->path("never.bin") + ": scp exited with status 1"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(env->password), std::string::npos);
}

} // namespace
