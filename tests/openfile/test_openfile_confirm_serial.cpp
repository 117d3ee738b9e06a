// Overwrite confirmations asked by several threads at once are asked one
// after the other. This program supplies the line editor itself and records
// how many questions are open at the same moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ferry.h"
#include "test_support.h"
#include "zt_getline.h"

namespace {
std::atomic<int> g_open{0};
// Highest value g_open ever reached; 1 at the end means that the questions came one after the
// other.
std::atomic<int> g_most{0};
std::atomic<int> g_asked{0};
std::atomic<int> g_handles{0};
int g_handle_storage;
} // namespace

extern "C" __attribute__((visibility("default"))) zt_getline_data_t *getline_init(void)
{
    g_handles.fetch_add(1);
    // The handle only has to be a non-null address: yes_or_no below ignores it and nothing here
    // reads through it.
    return reinterpret_cast<zt_getline_data_t *>(&g_handle_storage);
}

extern "C" __attribute__((visibility("default"))) int yes_or_no(zt_getline_data_t *, const char *question, int, int)
{
    int now = g_open.fetch_add(1) + 1;
    int most = g_most.load();
    // A failed exchange reloads most, so the loop ends once this thread has stored its count or
    // another has stored one at least as high.
    while (now > most && !g_most.compare_exchange_weak(most, now)) {
    }
    g_asked.fetch_add(1);
    // Holding the question open for 20 ms gives the other threads time to arrive, so missing
    // serialization shows up in g_most.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_open.fetch_sub(1);
    // Any other wording is answered with no, which leaves ok short of kThreads.
    return std::string(question) == "The destination file already exists. Do you want to overwrite";
}

TEST(OpenfileConfirm, QuestionsOfManyThreadsNeverOverlap)
{
    ft::TempDir dir;
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; ++t) {
        std::string path = dir / ("f" + std::to_string(t));
        // The file has to exist beforehand, or there would be nothing to confirm.
        ft::write_file(path, "old");
        threads.emplace_back([path, &ok] {
            std::string p = path;
            char mode[] = "w";
            openfile_t obj;
            if (openfile(&obj, p.data(), nullptr, mode, FERRY_FLAG_CONFIRM_OVERWRITE) == 0) {
                fputs("new", obj.fp);
                if (closefile(&obj) == 0)
                    ok.fetch_add(1);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(ok.load(), kThreads);
    EXPECT_EQ(g_asked.load(), kThreads);
    EXPECT_EQ(g_most.load(), 1) << "two questions were open at once";
    EXPECT_EQ(g_handles.load(), 1) << "one line editor handle for the process";
}
