// The line editor driven at a pseudo-terminal: editing keys, abandoning a
// line, the terminal's settings on every way out (also when a signal arrives
// in the middle of a line), yes_or_no, and plain reading off a terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "pty_child.h"
#include "test_support.h"
#include "zt_getline.h"

namespace
{

const char *const prompt = "edit> ";

// A handle lives as long as the process (there is no call to release one).
zt_getline_data_t *process_handle()
{
    // Made on the first call, so a child that is the first to ask creates the handle itself, with
    // its own terminal already in place.
    static zt_getline_data_t *gd = getline_init();
    return gd;
}

// Reads lines in the child until n were read, printing each as
// "RESULT <status> [<line>]".
int read_lines(int n)
{
    zt_getline_data_t *gd = process_handle();
    if (gd == nullptr)
        return 2;
    for (int i = 0; i < n; i++) {
        // Reset before each line, so a call that leaves status alone prints 1 and not the value of
        // the line before.
        uint8_t status = 1;
        char *line = zt_getline(gd, prompt, nullptr, &status);
        printf("RESULT %d [%s]\n", status, line != nullptr ? ft::escaped(line).c_str() : "(null)");
        fflush(stdout);
    }
    return 0;
}

std::string next_result(ft::PtyChild &child)
{
    std::string text;
    // Matching "RESULT " first skips what the editor drew while keys were typed. The terminal's
    // output processing turns the printed \n into \r\n, so for "RESULT 1 [x]" the text returned is
    // "1 [x]".
    if (!child.expect("RESULT ") || !child.expect("\r\n", 5000, &text))
        return "(no result)";
    return text;
}

TEST(LineEditor, EditingKeys)
{
    // Some key strings are split into two literals because a hex escape takes every hex digit that
    // follows: \x06 directly before b would be read as \x06b. In that row the cursor goes 2, 1, 0,
    // 1 over "ac", so b lands in the middle. Each wanted text starts with the status: 1 for a
    // finished line or end of input, 2 for control-C, 3 for control-Z; the last two keep the
    // abandoning key at the end of the line.
    struct row {
        const char *name;
        std::string keys;
        std::string want;
    } rows[] = {
        {"typing", "hello\r", "1 [hello\\x0a]"},
        {"line feed also ends", "hi\n", "1 [hi\\x0a]"},
        {"left arrow then insert", "helo\x1b[Dl\r", "1 [hello\\x0a]"},
        {"left and right arrows", "ac\x1b[D\x1b[D\x1b[Cb\r", "1 [abc\\x0a]"},
        {"control-B and control-F",
         "ac\x02\x02\x06"
         "b\r",
         "1 [abc\\x0a]"},
        {"home and end", "world\x1b[Hhello \x1b[F!\r", "1 [hello world!\\x0a]"},
        {"home and end, O form",
         "bc\x1bOHa\x1bOF"
         "d\r",
         "1 [abcd\\x0a]"},
        {"home and end, tilde form", "bc\x1b[1~a\x1b[4~d\r", "1 [abcd\\x0a]"},
        {"control-A and control-E",
         "bc\x01"
         "a\x05"
         "d\r",
         "1 [abcd\\x0a]"},
        {"backspace at the end", "abcx\x7f\r", "1 [abc\\x0a]"},
        {"backspace inside", "abxc\x1b[D\x7f\r", "1 [abc\\x0a]"},
        {"backspace at the start does nothing",
         "\x7f"
         "abc\r",
         "1 [abc\\x0a]"},
        {"delete key", "xabc\x01\x1b[3~\r", "1 [abc\\x0a]"},
        {"control-D deletes under the cursor", "xabc\x01\x04\r", "1 [abc\\x0a]"},
        {"control-U clears the line", "junk\x15ok\r", "1 [ok\\x0a]"},
        {"backspace takes a whole UTF-8 character",
         "caf\xc3\xa9\x7f"
         "e\r",
         "1 [cafe\\x0a]"},
        {"line longer than the terminal",
         std::string(100, 'a') + "\x01"
                                 "b\r",
         "1 [b" + std::string(100, 'a') + "\\x0a]"},
        {"control-C abandons", "abc\x03", "2 [abc\\x03]"},
        {"control-Z abandons", "ab\x1a", "3 [ab\\x1a]"},
        {"control-D on an empty line is end of input", "\x04", "1 [(null)]"},
    };
    constexpr int n = static_cast<int>(std::size(rows));
    // One child serves all rows, so the count must match the rows sent, and state left over from
    // one line would spoil the next.
    ft::PtyChild child([] { return read_lines(n); });
    for (const row &r : rows) {
        // Keys wait for the prompt, because in the terminal's ordinary mode control-C would become
        // a signal and not reach the editor as a byte.
        ASSERT_TRUE(child.expect(prompt)) << r.name;
        child.send(r.keys);
        EXPECT_EQ(next_result(child), r.want) << r.name;
    }
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(ft::same_settings(child.settings(), child.initial_settings()));
}

TEST(LineEditor, RawWhileReadingAndRestoredAfter)
{
    ft::PtyChild child([] { return read_lines(1); });
    ASSERT_TRUE(child.expect(prompt));
    // Read straight after the prompt shows, so raw mode must already be on by then.
    struct termios during = child.settings();
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u) << "not raw while reading";
    child.send("x\r");
    EXPECT_EQ(next_result(child), "1 [x\\x0a]");
    child.wait();
    EXPECT_TRUE(ft::same_settings(child.settings(), child.initial_settings()));
}

TEST(LineEditor, SignalWithDefaultActionRestoresTheTerminal)
{
    ft::PtyChild child([] { return read_lines(1); });
    ASSERT_TRUE(child.expect(prompt));
    child.send("secret-ish");
    // Seeing the typed text drawn proves that the signal will arrive in the middle of a line.
    ASSERT_TRUE(child.expect("secret-ish"));
    kill(child.pid(), SIGTERM);
    int status = child.wait();
    // The child must be seen to die of the signal itself; restoring the terminal and then exiting
    // normally would fail here.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(ft::same_settings(child.settings(), child.initial_settings()));
}

// Set only in the forked children, so the parent's copy stays 0 and each test's child starts from
// 0.
volatile sig_atomic_t handler_ran = 0;
void on_term(int)
{
    handler_ran = 1;
}

TEST(LineEditor, CallersHandlerRunsAndTheLineGoesOn)
{
    ft::PtyChild child([] {
        struct sigaction sa = {}, after = {};
        sa.sa_handler = on_term;
        sigaction(SIGTERM, &sa, nullptr);
        zt_getline_data_t *gd = process_handle();
        uint8_t status = 1;
        char *line = zt_getline(gd, prompt, nullptr, &status);
        // Asks for the action in force after the call; same=1 requires that the caller's own
        // handler is installed again.
        sigaction(SIGTERM, nullptr, &after);
        printf("RESULT ran=%d same=%d [%s]\n", int(handler_ran), after.sa_handler == on_term,
               line ? ft::escaped(line).c_str() : "(null)");
        return 0;
    });
    ASSERT_TRUE(child.expect(prompt));
    child.send("ab");
    // This moves the match position past the first "ab", so the prompt followed by "ab" expected
    // below can only come from a redraw.
    ASSERT_TRUE(child.expect("ab"));
    kill(child.pid(), SIGTERM);
    // The line is shown again once the terminal is back in the editor's hands.
    ASSERT_TRUE(child.expect(std::string(prompt) + "ab"));
    EXPECT_EQ(child.settings().c_lflag & ECHO, 0u);
    // Typed after the signal; the result "abc" shows that the "ab" from before it was kept.
    child.send("c\r");
    EXPECT_EQ(next_result(child), "ran=1 same=1 [abc\\x0a]");
    child.wait();
    EXPECT_TRUE(ft::same_settings(child.settings(), child.initial_settings()));
}

// The signal is taken by a thread that is not reading: the reading thread is
// woken all the same, takes the terminal back into raw mode and redraws.
TEST(LineEditor, SignalOnAnotherThreadWakesTheReader)
{
    ft::PtyChild child([] {
        struct sigaction sa = {};
        sa.sa_handler = on_term;
        // Installed before the reader starts; blocking SIGTERM in the reader then leaves the main
        // thread, waiting in join, to run the handler.
        sigaction(SIGTERM, &sa, nullptr);
        std::string result;
        std::thread reader([&result] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &set, nullptr); // the main thread takes it
            zt_getline_data_t *gd = process_handle();
            uint8_t status = 1;
            char *line = zt_getline(gd, prompt, nullptr, &status);
            result = line ? ft::escaped(line) : "(null)";
        });
        // The join also makes it valid to read result, which the reader thread writes.
        reader.join();
        printf("RESULT ran=%d [%s]\n", int(handler_ran), result.c_str());
        return 0;
    });
    ASSERT_TRUE(child.expect(prompt));
    child.send("ab");
    ASSERT_TRUE(child.expect("ab"));
    kill(child.pid(), SIGTERM);
    ASSERT_TRUE(child.expect(std::string(prompt) + "ab")) << ft::escaped(child.output());
    EXPECT_EQ(child.settings().c_lflag & (ECHO | ICANON), 0u);
    child.send("c\r");
    EXPECT_EQ(next_result(child), "ran=1 [abc\\x0a]");
    child.wait();
    EXPECT_TRUE(ft::same_settings(child.settings(), child.initial_settings()));
}

TEST(YesOrNo, RepeatsUntilAnsweredAndCountsAbandonAsNo)
{
    // All three questions use default no and repeat on empty. The parent's answers must therefore
    // settle exactly three calls, with refused answers in between not counted.
    ft::PtyChild child([] {
        zt_getline_data_t *gd = process_handle();
        for (int i = 0; i < 3; i++) {
            printf("RESULT %d\n", yes_or_no(gd, "Overwrite", 0, 1));
            fflush(stdout);
        }
        return 0;
    });
    const std::string question = "Overwrite [yes/no]: ";
    ASSERT_TRUE(child.expect(question));
    child.send("maybe\r");
    ASSERT_TRUE(child.expect(question)) << "garbage must ask again";
    // Surrounding blanks and upper case are accepted, so this counts as yes.
    child.send("  YES \r");
    EXPECT_EQ(next_result(child), "1");

    ASSERT_TRUE(child.expect(question));
    child.send("\r");
    ASSERT_TRUE(child.expect(question)) << "empty must ask again when repeating on empty";
    child.send("n\r");
    EXPECT_EQ(next_result(child), "0");

    ASSERT_TRUE(child.expect(question));
    // Abandoning ends the question at once: were it treated like garbage, the question would be
    // asked again and next_result would time out.
    child.send("ye\x03");
    EXPECT_EQ(next_result(child), "0");
    child.wait();
}

// Off a terminal: standard input is a pipe holding input.
class PipedStdin
{
  public:
    explicit PipedStdin(const std::string &input)
    {
        int fds[2];
        // All input is written before anyone reads, so it has to fit into the pipe's buffer or the
        // write would block.
        if (pipe(fds) != 0 || write(fds[1], input.data(), input.size()) != ssize_t(input.size()))
            throw std::runtime_error("pipe");
        // With the write end closed, the reader meets end of input after the last byte instead of
        // waiting for more.
        close(fds[1]);
        saved_ = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        // The end-of-file mark on stdin is sticky; left from an earlier pipe, it could make the
        // next read fail at once.
        clearerr(stdin);
    }
    ~PipedStdin()
    {
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
    }

  private:
    int saved_;
};

TEST(LineEditor, OffATerminalPrintsThePromptAndReadsPlainLines)
{
    zt_getline_data_t *gd = process_handle();
    ASSERT_NE(gd, nullptr);
    // The arrow sequence must come back as plain bytes, and "last" has no newline, so it tests a
    // final line cut off by end of input.
    PipedStdin in("line \x1b[D one\nlast");
    ft::FdCapture out(1);
    uint8_t status = 1;
    char *a = zt_getline(gd, "p1> ", nullptr, &status);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a), "line \x1b[D one\n") << "no editing off a terminal";
    EXPECT_EQ(status, 1);
    char *b = zt_getline(gd, "p2> ", nullptr, &status);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b), "last");
    EXPECT_EQ(zt_getline(gd, "p3> ", nullptr, &status), nullptr);
    // The prompts stand back to back because piped input is not echoed.
    EXPECT_EQ(out.stop(), "p1> p2> p3> ");
}

TEST(YesOrNo, OffATerminal)
{
    // An empty line takes the default only when repeating is off: "\n" with 1, 0 gives 1. End of
    // input is not an empty answer: "" with 1, 0 gives 0, and "garbage\n" with 1, 1 asks again,
    // meets the end and gives 0 despite the default of yes.
    struct row {
        const char *input;
        int default_yes, repeat_on_empty, want;
    } rows[] = {
        {"y\n", 0, 1, 1},       {"No\n", 1, 1, 0}, {"what\nyes\n", 0, 1, 1}, {"\n", 1, 0, 1}, {"\n", 0, 0, 0},
        {"\n\nyes\n", 0, 1, 1}, {"", 1, 0, 0},     {"garbage\n", 1, 1, 0},
    };
    zt_getline_data_t *gd = process_handle();
    for (const row &r : rows) {
        // Each row gets a fresh pipe, and the old standard input returns at the end of the pass.
        PipedStdin in(r.input);
        ft::FdCapture out(1);
        EXPECT_EQ(yes_or_no(gd, "Sure", r.default_yes, r.repeat_on_empty), r.want) << ft::escaped(r.input);
        out.stop();
    }
}

} // namespace
