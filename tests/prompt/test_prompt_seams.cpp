// One question at a time with the line editor replaced by a scripted one
// (this program's getline_init and zt_getline take the platform's place):
// trimming, defaults, limits, cancellation, and the serialisation of
// visible questions from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "dyn_str.h"
#include "ferry_internal.h"
#include "ptd.h"
#include "test_support.h"
#include "zt_getline.h"

namespace
{

struct script {
    const char *line = nullptr; // null: the editor fails
    uint8_t status = 1;
};

// Set before a question starts and read by the editor without a lock, so it must not change while
// asking threads run.
script next_answer;
std::string last_prompt;
std::atomic<int> inits{0};
// Owns the returned line: the editor hands out a writable char pointer, which stays valid until
// the next call refills this string.
std::string line_buf;

// Blocking editor for the contention test.
std::mutex gate_mutex;
// Wakes editors held at the gate. Both flags are guarded by gate_mutex; with gate_enabled false
// the editor passes straight through.
std::condition_variable gate_cv;
bool gate_enabled = false, gate_open = false;
// Counts entries into the editor and is not lowered on leaving, so it is a running total, not the
// number of threads inside now.
std::atomic<int> inside{0};

} // namespace

struct zt_getline_data {
    int unused;
};

// Hands out the same static handle each time and counts the calls, which lets a test see whether
// the caller keeps it. C linkage is needed for the name to match the platform's.
extern "C" zt_getline_data_t *getline_init(void)
{
    static zt_getline_data_t handle;
    inits++;
    return &handle;
}

extern "C" char *zt_getline(zt_getline_data_t *, const char *prompt, void *, uint8_t *status)
{
    // Raised before the gate, so that a test can tell that a thread has arrived while it is still
    // held there.
    inside++;
    {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate_cv.wait(lock, [] { return !gate_enabled || gate_open; });
    }
    last_prompt = prompt;
    *status = next_answer.status;
    if (next_answer.line == nullptr)
        return nullptr;
    line_buf = next_answer.line;
    return line_buf.data();
}

namespace
{

struct outcome {
    int rc;
    std::string answer, out, err;
};

// Asks one visible question with both output streams captured. The answer starts as "previous", so
// a failing row can show that the old value was kept and not cleared or half overwritten.
outcome ask(const char *label, const char *def, size_t max_len, int allow_empty)
{
    dyn_str_t answer;
    dyn_str_init(&answer, 8);
    dyn_str_append_str(&answer, "previous");
    ft::FdCapture out(1), err(2);
    outcome o;
    o.rc = prompt_url_field(label, def, &answer, 0, max_len, allow_empty);
    o.out = out.stop();
    o.err = err.stop();
    o.answer = answer.str != nullptr ? answer.str : "";
    dyn_str_free(&answer);
    return o;
}

TEST(VisibleQuestion, TrimsDefaultsLimitsAndCancels)
{
    // 8095 is the longest line accepted. One more is refused with EINVAL, not cut as at the hidden
    // question, and the same limit holds for a default.
    const std::string max_line(8095, 'a'), over_line(8096, 'a');
    // Trimming depends on the line feed: " \t word  \n" becomes "word", but "  word  " without one
    // loses only its leading blanks. The default is used only if nothing is left after trimming.
    // Not every refusal prints a message, so want_err is empty in some EINVAL rows.
    struct row {
        const char *name;
        script in;
        const char *def;
        size_t max_len;
        int allow_empty;
        int want_rc;
        std::string want_answer, want_out, want_err;
    } rows[] = {
        {"completed line is trimmed both ends", {" \t word  \n"}, nullptr, 0, 0, 0, "word", "", ""},
        {"inner white space stays", {"a b\n"}, nullptr, 0, 0, 0, "a b", "", ""},
        {"only leading space goes without a line feed", {"  word  "}, nullptr, 0, 0, 0, "word  ", "", ""},
        {"cut at the first line feed", {"one\ntwo\n"}, nullptr, 0, 0, 0, "one", "", ""},
        {"blank line takes the default", {" \t\n"}, "dflt", 0, 0, 0, "dflt", "", ""},
        {"empty default accepted where empty is allowed", {"\n"}, "", 0, 1, 0, "", "", ""},
        {"empty default refused where empty is not allowed",
         {"\n"},
         "",
         0,
         0,
         EINVAL,
         "previous",
         "",
         "label not specified\n"},
        {"blank line without default", {"\n"}, nullptr, 0, 1, EINVAL, "previous", "", ""},
        {"editor failure", {nullptr}, "dflt", 0, 0, EINVAL, "previous", "", ""},
        {"abandoned line", {"abc\x03", 2}, "dflt", 0, 0, EINTR, "previous", "Copy operation cancelled\n", ""},
        {"control-Z inside a completed line",
         {"a\x1a"
          "b\n"},
         nullptr,
         0,
         0,
         EINTR,
         "previous",
         "Copy operation cancelled\n",
         ""},
        {"over the field limit",
         {"abcd\n"},
         nullptr,
         3,
         0,
         EINVAL,
         "previous",
         "",
         "label has max length of 3 bytes\n"},
        {"at the field limit", {"abc\n"}, nullptr, 3, 0, 0, "abc", "", ""},
        {"8095 characters", {max_line.c_str()}, nullptr, 0, 0, 0, max_line, "", ""},
        {"8096 characters", {over_line.c_str()}, nullptr, 0, 0, EINVAL, "previous", "", ""},
        {"default of 8096 characters", {"\n"}, over_line.c_str(), 0, 0, EINVAL, "previous", "", ""},
    };
    for (const row &r : rows) {
        next_answer = r.in;
        outcome o = ask("label", r.def, r.max_len, r.allow_empty);
        EXPECT_EQ(o.rc, r.want_rc) << r.name;
        EXPECT_EQ(o.answer, r.want_answer) << r.name;
        EXPECT_EQ(o.out, r.want_out) << r.name;
        EXPECT_EQ(o.err, r.want_err) << r.name;
    }
}

TEST(VisibleQuestion, PromptLineAndOneSharedEditor)
{
    next_answer = {"x\n"};
    ask("Source username", "anonymous", 0, 0);
    EXPECT_EQ(last_prompt, "Source username (control-c to cancel): [anonymous]?");
    ask("Host name or IP address", nullptr, 0, 0);
    EXPECT_EQ(last_prompt, "Host name or IP address (control-c to cancel): []?");
    // The counter is not reset between tests, so this covers all the visible questions asked so
    // far in the process.
    EXPECT_EQ(inits.load(), 1) << "the editor handle is made once and kept";
    // A missing label is refused even though a default is given.
    EXPECT_EQ(ask(nullptr, "x", 0, 0).rc, EINVAL);
}

TEST(VisibleQuestion, ConcurrentQuestionsWaitRegisteredUnderTheirName)
{
    next_answer = {"x\n"};
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        gate_enabled = true;
        gate_open = false;
    }
    // Earlier tests also raised the counter, so it must start from 0 for the totals below.
    inside = 0;
    auto asker = [](int *rc) {
        dyn_str_t answer;
        dyn_str_init(&answer, 8);
        *rc = prompt_url_field("label", nullptr, &answer, 0, 0, 0);
        dyn_str_free(&answer);
    };
    int rc1 = -1, rc2 = -1;
    std::thread first(asker, &rc1);
    // The second thread starts only once the first is held in the editor, which fixes who has to
    // wait.
    while (inside.load() == 0)
        std::this_thread::yield();
    std::thread second(asker, &rc2);

    bool registered = false;
    // Polls up to 500 times with 10 ms pauses, about five seconds, as there is no event for the
    // moment at which the second thread begins to wait.
    for (int i = 0; i < 500 && !registered; i++) {
        ptd_mutex_block_t blocks[8];
        size_t n = ptd_list_mutex_blocks(blocks, 8);
        // Bounded by the array as well as by n, in case the reported number exceeds the 8 slots.
        for (size_t k = 0; k < n && k < 8; k++)
            registered |= blocks[k].func != nullptr && strcmp(blocks[k].func, "get_visible_input") == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EXPECT rather than ASSERT: returning here with both threads still joinable would make their
    // destructors end the program.
    EXPECT_TRUE(registered) << "the waiting thread did not announce its wait";
    EXPECT_EQ(inside.load(), 1) << "the second question reached the editor while the first was open";
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        gate_open = true;
    }
    // The second thread need not be at the gate yet; it finds gate_open already true when it
    // arrives and does not wait.
    gate_cv.notify_all();
    first.join();
    second.join();
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(inside.load(), 2);
    // Taken after both joins, so no asker still depends on the gate when it is switched off for
    // later tests.
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_enabled = false;
}

} // namespace
