// A test fixture for suites that copy against the private sshd of
// sshd_env.h: one server for the whole suite, every test skipped (with the
// reason) when it cannot run, and the machine's files checked at the end.
#pragma once

#include <gtest/gtest.h>

#include "sshd_env.h"

namespace sshd_harness {

class SshdSuite : public ::testing::Test {
protected:
    inline static sshd_env *env = nullptr;

    static void SetUpTestSuite()
    {
        env = new sshd_env;
        env->skip = env->prepare();
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(env->finish(), "") << "the machine's account or ssh files changed";
        delete env;
        env = nullptr;
    }
    void SetUp() override
    {
        if (!env->skip.empty())
            GTEST_SKIP() << env->skip;
    }
};

} // namespace sshd_harness
