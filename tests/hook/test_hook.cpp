// The location-source hook answers every request with EOPNOTSUPP and writes
// nothing, from any arguments and from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "parser_hook.h"

namespace
{

TEST(ParserHook, AnswersEveryRequestWithEopnotsuppAndWritesNothing)
{
    // The pointer value is only compared and never followed, so any change to it would show that
    // the hook wrote through srcs.
    char *sentinel_src = reinterpret_cast<char *>(0x1234);
    char **srcs_in = &sentinel_src;
    char **srcs = srcs_in;
    size_t num = 77;
    struct Case {
        const char *location;
        char ***srcs;
        size_t *num;
    };
    // The last row passes the non-null addresses 1, 8 and 16, which are not mapped in an ordinary
    // process: a hook that tested only for null and then read or wrote through them would crash
    // here.
    const Case cases[] = {
        {nullptr, nullptr, nullptr},
        {"bootflash:", nullptr, nullptr},
        {nullptr, &srcs, &num},
        {"", &srcs, &num},
        {"usb1:/dir", &srcs, nullptr},
        {reinterpret_cast<const char *>(1), reinterpret_cast<char ***>(8), reinterpret_cast<size_t *>(16)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(EOPNOTSUPP, platform_parser_get_location_srcs(c.location, c.srcs, c.num));
        // The number is checked as well as the name: EOPNOTSUPP is 95 on Linux, but the value
        // differs between platforms.
        EXPECT_EQ(95, platform_parser_get_location_srcs(c.location, c.srcs, c.num));
    }
    EXPECT_EQ(srcs_in, srcs);
    EXPECT_EQ(reinterpret_cast<char *>(0x1234), *srcs);
    EXPECT_EQ(77u, num);
}

TEST(ParserHook, ManyThreadsAtOnceAllGetTheSameAnswer)
{
    constexpr int threads = 16;
    constexpr int calls = 20000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while earlier threads still run.
        pool.emplace_back([&wrong, t] {
            char **srcs = nullptr;
            size_t num = static_cast<size_t>(t);
            for (int i = 0; i < calls; ++i) {
                // The parity alternates null and real arguments and staggers the threads: at i = 0
                // thread 0 passes nulls while thread 1 passes pointers.
                const bool nulls = (i + t) % 2 == 0;
                if (platform_parser_get_location_srcs(nulls ? nullptr : "bootflash:", nulls ? nullptr : &srcs,
                                                      nulls ? nullptr : &num) != EOPNOTSUPP)
                    wrong.fetch_add(1);
            }
            if (srcs != nullptr || num != static_cast<size_t>(t))
                wrong.fetch_add(1);
        });
    }
    for (auto &t : pool)
        t.join();
    EXPECT_EQ(0, wrong.load());
}

} // namespace
