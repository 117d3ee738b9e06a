// URL-addressed streams over HTTP against the tests' own server: reading a
// remote file, writing one back (an upload), and a write-back the server
// refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ferry.h"
#include "http_env.h"
#include "openfile_test_util.h"
#include "test_support.h"

namespace {

class OpenfileHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A /tmp of this test's own, for the fixed upload answer file.
        if (!ht::isolate_tmp_and_name_lookup())
            GTEST_SKIP() << "needs root for a private mount namespace";
        root_ = std::make_unique<ft::TempDir>();
        ASSERT_TRUE(server_.start(root_->path()));
    }
    std::unique_ptr<ft::TempDir> root_;
    ht::server server_;
};

TEST_F(OpenfileHttp, ReadThenWriteBackAsAnUpload)
{
    const std::string data = ft::pattern_bytes(123457, 8);
    ft::write_file(*root_ / "cfg.txt", data);
    openfile_t obj;
    ASSERT_EQ(oft::open_target(&obj, server_.url("files/cfg.txt"), "r"), 0);
    EXPECT_EQ(oft::slurp(obj.fp), data);
    EXPECT_EQ(closefile(&obj), 0);
    EXPECT_EQ(server_.requests().size(), 1u) << "mode r sends nothing back";

    ASSERT_EQ(oft::open_target(&obj, server_.url("upload/new.txt"), "w"), 0);
    fputs("written through the stream", obj.fp);
    EXPECT_EQ(closefile(&obj), 0);
    EXPECT_EQ(ft::read_file(*root_ / "uploads/new.txt"), "written through the stream");
}

TEST_F(OpenfileHttp, ARefusedWriteBackIsReturned)
{
    openfile_t obj;
    ASSERT_EQ(oft::open_target(&obj, server_.url("no-such-route/x"), "w"), 0);
    fputs("refused", obj.fp);
    ft::FdCapture err(2);
    EXPECT_EQ(closefile(&obj), 1) << "a failed HTTP transfer ends in 1";
    EXPECT_NE(err.stop().find("failed to copy local<->remote"), std::string::npos);
}

TEST_F(OpenfileHttp, AppendCreatesAMissingFileAndRefusesAnyOtherFailure)
{
    openfile_t obj;
    {
        ft::FdCapture out(1);
        ft::FdCapture err(2);
        EXPECT_EQ(oft::open_target(&obj, server_.url("status/500"), "a"), 1) << "a server error fails the open";
    }
    EXPECT_EQ(server_.requests().size(), 1u) << "and nothing is sent back";

    // Not there yet (404): the stream starts empty and the write-back creates it.
    ASSERT_EQ(oft::open_target(&obj, server_.url("upload/added.txt"), "a"), 0);
    fputs("appended", obj.fp);
    EXPECT_EQ(closefile(&obj), 0);
    EXPECT_EQ(ft::read_file(*root_ / "uploads/added.txt"), "appended");
}

} // namespace
