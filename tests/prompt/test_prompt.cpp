// Questions for missing URL fields asked at a pseudo-terminal: the exact
// prompts, defaults on Enter, hidden input, cancellation, limits, and the
// terminal's settings on every way out, also when a signal arrives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dyn_str.h"
#include "ferry_internal.h"
#include "pty_child.h"
#include "test_support.h"

namespace
{

std::string host_name()
{
    // One byte is held back from gethostname and the array starts as zeros, so the name ends in a
    // terminator even if it was cut.
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// A dyn_str_t can have a null str, which must not reach printf's %s or a std::string. Null and
// empty therefore look the same in the printed record.
const char *text_of(const dyn_str_t &s)
{
    return s.str != nullptr ? s.str : "";
}

// Child side: parse url, ask, print the record. fail_alloc makes the n-th
// allocation of the questions fail.
int prompt_for(const char *url, unsigned int flags, unsigned long fail_alloc = 0)
{
    ferry_parsed_url_t u;
    ferry_parsed_url_init(&u);
    int rc = ferry_parsed_url_parse(&u, url);
    // Armed after the parse, so that n counts from the first allocation made by the questions and
    // a failure cannot hit the parser instead.
    dyn_str_fail_nth_alloc(fail_alloc);
    if (rc == 0)
        rc = ferry_parsed_url_prompt_missing_fields(&u, flags);
    // Disarmed before the record is printed and the URL freed, so that a count not yet used up
    // cannot disturb later work.
    dyn_str_fail_nth_alloc(0);
    // Printed whatever rc is, since the failure rows also check which fields were filled before
    // the questions stopped.
    printf("RESULT rc=%d user=[%s] pass=[%s] host=[%s] port=[%s] path=[%s]\n", rc, text_of(u.username),
           text_of(u.password), text_of(u.host), text_of(u.port), text_of(u.filepath));
    ferry_parsed_url_free(&u);
    return 0;
}

// Takes the text between "RESULT " and the line end. The child writes a plain line feed, which the
// terminal turns into "\r\n"; seeing that form also needs output processing to be back on after
// the question. A timeout gives "(no result)", which matches no expected record.
std::string result_of(ft::PtyChild &child)
{
    std::string text;
    if (!child.expect("RESULT ") || !child.expect("\r\n", 5000, &text))
        return "(no result)";
    return text;
}

// Builds the full question as the user sees it: q("filename", "/scp:") is "filename (control-c to
// cancel): [/scp:]?". A question without a default shows empty brackets.
std::string q(const std::string &label, const std::string &def)
{
    return label + " (control-c to cancel): [" + def + "]?";
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// One exchange: wait until prompt has appeared, then type keys. The keys carry their own "\r", or
// a control character that ends the question.
struct step {
    std::string prompt, keys;
};

// The two lists at the end have defaults, so a row can stop after want. An empty steps list means
// that no question may appear at all.
struct scenario {
    const char *name;
    const char *url;
    unsigned int flags;
    // An empty string differs from null here: the variable is then set but empty, and a row checks
    // that it is not taken as the default.
    const char *aaa_user; // null: unset
    std::vector<step> steps;
    std::string want;                    // the printed record
    std::vector<std::string> shows = {}; // must appear in the output
    std::vector<std::string> never = {}; // must not appear in the output
};

// Plays one scenario in a child process on its own pseudo-terminal. The order matters: answer the
// questions, read the record, reap the child, and only then judge the whole output and the final
// terminal settings.
void run(const scenario &s)
{
    SCOPED_TRACE(s.name);
    // The environment is changed inside the child, so AAA_USER does not leak from one row into the
    // next or into the test program.
    ft::PtyChild child([&s] {
        if (s.aaa_user != nullptr)
            setenv("AAA_USER", s.aaa_user, 1);
        else
            unsetenv("AAA_USER");
        return prompt_for(s.url, s.flags);
    });
    for (const step &st : s.steps) {
        // Keys are sent only once the question is visible; typed earlier, they could be echoed or
        // handled under the wrong terminal settings. A failed ASSERT leaves only this function, so
        // the remaining rows still run.
        ASSERT_TRUE(child.expect(st.prompt))
            << "no question " << st.prompt << "\noutput: " << ft::escaped(child.output());
        child.send(st.keys);
    }
    EXPECT_EQ(result_of(child), s.want) << ft::escaped(child.output());
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // What the user saw, up to the record the child prints at the end.
    const std::string shown = child.output().substr(0, child.output().find("RESULT "));
    for (const std::string &text : s.shows)
        EXPECT_NE(shown.find(text), std::string::npos) << "missing: " << text;
    for (const std::string &text : s.never)
        EXPECT_EQ(shown.find(text), std::string::npos) << "should not show: " << text;
    // Every question shown (the editor may redraw one) is one of the expected.
    size_t expected = 0;
    // count() already finds all showings of a prompt, so a prompt used by two steps must be added
    // once. Shown twice and added twice, it would give 4 where the output holds 2.
    for (size_t i = 0; i < s.steps.size(); i++) {
        bool repeated = false;
        for (size_t k = 0; k < i; k++)
            repeated |= s.steps[k].prompt == s.steps[i].prompt;
        if (!repeated)
            expected += count(shown, s.steps[i].prompt);
    }
    // The words common to all questions are counted against the expected prompts. Three expected
    // questions and one stray give 4 against 3, even though the stray one's label is unknown here.
    EXPECT_EQ(count(shown, "(control-c to cancel)"), expected) << "other questions were asked";
    EXPECT_TRUE(ft::same_settings(child.settings(), child.initial_settings())) << "terminal left changed";
}

// SRC and DST choose the word in front of the label: "Source", "Destination", or
// "Source/Destination" with both. With neither, the label stands alone, as in "filename".
constexpr unsigned P = FERRY_FLAG_PROMPT, SRC = FERRY_FLAG_SOURCE, DST = FERRY_FLAG_DESTINATION;

TEST(Prompt, Scenarios)
{
    // Looked up at run time because it is part of two defaults: the anonymous password
    // "anonymous@" plus this name, and the user name when AAA_USER is unset or empty.
    const std::string h = host_name();
    // 127 and 128 lie on both sides of the https limit: the first is accepted, the second gives
    // rc=22 and leaves the field unset.
    const std::string u127(127, 'u'), u128(128, 'u'), p128(128, 'p');
    const scenario rows[] = {
        {"ftp without user: anonymous defaults on Enter",
         "ftp://host/dir/",
         P | SRC,
         nullptr,
         {{q("Source username", "anonymous"), "\r"},
          {q("Source password", "anonymous@" + h), "\r"},
          {q("Source filename", "/ftp:"), "\r"}},
         "rc=0 user=[anonymous] pass=[anonymous@" + h + "] host=[host] port=[] path=[/ftp:]"},
        {"ftp user with * password: hidden question replaces it",
         "ftp://bob:*@host/f",
         P | SRC,
         nullptr,
         {{q("Source password", ""), "hunter 2 \r"}},
         "rc=0 user=[bob] pass=[hunter 2 ] host=[host] port=[] path=[f]",
         {},
         {"hunter"}},
        {"ftp anonymous with * password: visible with default",
         "ftp://anonymous:*@host/f",
         P | DST,
         nullptr,
         {{q("Destination password", "anonymous@" + h), " me@there \r"}},
         "rc=0 user=[anonymous] pass=[me@there] host=[host] port=[] path=[f]"},
        {"ftp hidden password may be empty",
         "ftp://bob@host/f",
         P,
         nullptr,
         {{q("password", ""), "\r"}},
         "rc=0 user=[bob] pass=[] host=[host] port=[] path=[f]"},
        {"scp without host: host, user, hidden password, file name",
         "scp:",
         P | DST,
         "operator",
         {{q("Host name or IP address", ""), "  10.0.0.1:2222 \r"},
          {q("Destination username", "operator"), "\r"},
          {q("Destination password", ""), " pa ss\r"},
          {q("Destination filename", "/scp:"), "/x/y\r"}},
         "rc=0 user=[operator] pass=[ pa ss] host=[10.0.0.1] port=[2222] path=[/x/y]",
         {},
         {"pa ss"}},
        {"scp with host asks only the file name",
         "scp://h/dir/",
         P,
         "operator",
         {{q("filename", "/scp:"), "f\r"}},
         "rc=0 user=[] pass=[] host=[h] port=[] path=[f]",
         {},
         {"username"}},
        {"a file path not ending in / is not asked",
         "scp://h/file",
         P | FERRY_FLAG_ASK_FILENAME,
         nullptr,
         {},
         "rc=0 user=[] pass=[] host=[h] port=[] path=[file]"},
        {"no password question without a user name",
         "tftp://h/f",
         P | FERRY_FLAG_ASK_PASSWORD,
         nullptr,
         {},
         "rc=0 user=[] pass=[] host=[h] port=[] path=[f]"},
        {"both source and destination",
         "tftp://h/",
         P | SRC | DST,
         nullptr,
         {{q("Source/Destination filename", "/tftp:"), "x\r"}},
         "rc=0 user=[] pass=[] host=[h] port=[] path=[x]"},
        {"local directory: file name default /",
         "/tmp/dir/",
         P,
         nullptr,
         {{q("filename", "/"), "\r"}},
         "rc=0 user=[] pass=[] host=[] port=[] path=[/]"},
        {"user name default from AAA_USER",
         "scp://h/f",
         P | FERRY_FLAG_ASK_USERNAME,
         "admin",
         {{q("username", "admin"), "\r"}},
         "rc=0 user=[admin] pass=[] host=[h] port=[] path=[f]"},
        {"user name default is the host name without AAA_USER",
         "scp://h/f",
         P | FERRY_FLAG_ASK_USERNAME,
         nullptr,
         {{q("username", h), "\r"}},
         "rc=0 user=[" + h + "] pass=[] host=[h] port=[] path=[f]"},
        {"an empty AAA_USER is not a default",
         "scp://h/f",
         P | FERRY_FLAG_ASK_USERNAME,
         "",
         {{q("username", h), "\r"}},
         "rc=0 user=[" + h + "] pass=[] host=[h] port=[] path=[f]"},
        {"empty host answer",
         "scp:",
         P,
         nullptr,
         {{q("Host name or IP address", ""), "   \r"}},
         "rc=22 user=[] pass=[] host=[] port=[] path=[]",
         {},
         {"not specified", "username"}},
        {"control-C at a visible question",
         "ftp://host/f",
         P | SRC,
         nullptr,
         {{q("Source username", "anonymous"), "ab\x03"}},
         "rc=4 user=[] pass=[] host=[host] port=[] path=[f]",
         {"Copy operation cancelled"},
         {"password"}},
        {"control-Z at a visible question",
         "ftp://host/f",
         P | SRC,
         nullptr,
         {{q("Source username", "anonymous"), "\x1a"}},
         "rc=4 user=[] pass=[] host=[host] port=[] path=[f]",
         {"Copy operation cancelled"},
         {"password"}},
        {"control-C at the hidden question",
         "ftp://bob@host/",
         P | SRC,
         nullptr,
         {{q("Source password", ""), "xy\x03"}},
         "rc=4 user=[bob] pass=[] host=[host] port=[] path=[]",
         {"Copy operation cancelled"},
         {"filename"}},
        {"the quit key at the hidden question cancels too",
         "ftp://bob@host/f",
         P,
         nullptr,
         {{q("password", ""), "ab\x1c"}},
         "rc=4 user=[bob] pass=[] host=[host] port=[] path=[f]",
         {"Copy operation cancelled"}},
        {"https user name of 127 bytes",
         "https://h/f",
         FERRY_FLAG_ASK_USERNAME,
         "me",
         {{q("username", "me"), u127 + "\r"}},
         "rc=0 user=[" + u127 + "] pass=[] host=[h] port=[] path=[f]"},
        {"https user name of 128 bytes",
         "https://h/f",
         FERRY_FLAG_ASK_USERNAME,
         "me",
         {{q("username", "me"), u128 + "\r"}},
         "rc=22 user=[] pass=[] host=[h] port=[] path=[f]",
         {"username has max length of 127 bytes"}},
        {"https hidden password of 128 bytes",
         "https://me@h/f",
         FERRY_FLAG_ASK_PASSWORD,
         nullptr,
         {{q("password", ""), p128 + "\r"}},
         "rc=22 user=[me] pass=[] host=[h] port=[] path=[f]",
         {"password has max length of 127 bytes"},
         {"ppp"}},
    };
    for (const scenario &s : rows)
        run(s);
}

TEST(Prompt, HiddenQuestionKeepsTheEchoOffAndGivesItBack)
{
    ft::PtyChild child([] { return prompt_for("ftp://bob@host/f", P); });
    ASSERT_TRUE(child.expect(q("password", "")));
    // Read while the child still waits for the answer, since the settings are back to normal once
    // the question ends.
    struct termios during = child.settings();
    EXPECT_EQ(during.c_lflag & ECHO, 0u);
    // With ISIG off, control-C reaches the question as the byte 0x03, and the question itself can
    // turn it into a cancel.
    EXPECT_EQ(during.c_lflag & ISIG, 0u) << "control-C would arrive as a signal";
    child.send("s3cret\r");
    EXPECT_EQ(result_of(child), "rc=0 user=[bob] pass=[s3cret] host=[host] port=[] path=[f]");
    child.wait();
    EXPECT_TRUE(ft::same_settings(child.settings(), child.initial_settings()));
    // The one permitted match is the record printed by the child; an echo of the typed password
    // would make it 2.
    EXPECT_EQ(count(child.output(), "s3cret"), 1u) << "echoed: " << ft::escaped(child.output());
}

// The terminal outlives the process, so dying without cleaning up would leave the user's shell
// without echo. The settings must be put back first, and the signal must still take its normal
// effect.
TEST(Prompt, SignalWithDefaultActionAtHiddenQuestionRestoresTheTerminal)
{
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        ft::PtyChild child([] { return prompt_for("ftp://bob@host/f", P); });
        ASSERT_TRUE(child.expect(q("password", "")));
        // Sent without a return, so the question is still open and partly answered when the signal
        // arrives.
        child.send("half");
        // Gives the child time to take in the typed bytes before it is killed.
        usleep(50 * 1000);
        kill(child.pid(), sig);
        int status = child.wait();
        // The child has to end by the signal itself and not by a normal exit, because a parent
        // process tells the two apart.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(ft::same_settings(child.settings(), child.initial_settings()));
        EXPECT_EQ(child.output().find("half"), std::string::npos);
    }
}

// The type that C and C++ allow a signal handler to write and the interrupted code to read.
volatile sig_atomic_t handler_ran = 0;
void on_term(int)
{
    handler_ran = 1;
}

// The caller's own signal setup must survive the question: its SIGTERM handler runs and is still
// installed afterwards, and SIGINT stays ignored. As the handler returns instead of ending the
// process, the question gives up with EINTR.
TEST(Prompt, CallersHandlerRunsAndTheHiddenQuestionIsCancelled)
{
    ft::PtyChild child([] {
        struct sigaction sa = {}, after = {};
        sa.sa_handler = on_term;
        sigaction(SIGTERM, &sa, nullptr);
        signal(SIGINT, SIG_IGN);
        int rc = prompt_for("ftp://bob@host/f", P);
        sigaction(SIGTERM, nullptr, &after);
        // signal() returns the previous setting, so comparing it with SIG_IGN shows whether SIGINT
        // was still ignored after the question.
        printf("AFTER ran=%d same=%d int_ignored=%d\n", int(handler_ran), after.sa_handler == on_term,
               signal(SIGINT, SIG_IGN) == SIG_IGN);
        return rc;
    });
    ASSERT_TRUE(child.expect(q("password", "")));
    kill(child.pid(), SIGINT); // ignored by the caller: nothing happens
    // Keeps the two signals apart. Had SIGINT ended the question, the child could finish before
    // SIGTERM came, and the line below would show ran=0.
    usleep(50 * 1000);
    kill(child.pid(), SIGTERM);
    EXPECT_EQ(result_of(child), "rc=4 user=[bob] pass=[] host=[host] port=[] path=[f]");
    EXPECT_TRUE(child.expect("AFTER ran=1 same=1 int_ignored=1"));
    EXPECT_NE(child.output().find("Copy operation cancelled"), std::string::npos);
    child.wait();
    EXPECT_TRUE(ft::same_settings(child.settings(), child.initial_settings()));
}

// A hidden answer holds at most 8095 bytes. Of the 8100 letters and the return sent, 8101 bytes in
// all, 6 remain: five letters and the return. Reading them afterwards shows that the question
// neither failed nor swallowed them.
TEST(Prompt, LongHiddenLineIsCutAndTheRestLeftUnread)
{
    ft::PtyChild child([] {
        dyn_str_t answer;
        dyn_str_init(&answer, 16);
        // The arguments after the answer ask for hidden input, set no field limit and allow an
        // empty answer, so only the length of the line itself is tested.
        int rc = prompt_url_field("secret", nullptr, &answer, 1, 0, 1);
        // What is left on the terminal comes next.
        struct termios t;
        tcgetattr(0, &t);
        // Without ICANON, read returns bytes that do not form a finished line.
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        // VMIN 0 with VTIME 5 lets read give up after half a second, so the test does not hang if
        // nothing was left over.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 5;
        // TCSANOW keeps the unread input; TCSAFLUSH would discard the very bytes to be counted.
        tcsetattr(0, TCSANOW, &t);
        char rest[64];
        ssize_t n = read(0, rest, sizeof rest);
        printf("RESULT rc=%d len=%zu rest=%zd\n", rc, answer.len, n);
        dyn_str_free(&answer);
        return 0;
    });
    ASSERT_TRUE(child.expect(q("secret", "")));
    child.send(std::string(8100, 'k') + "\r");
    EXPECT_EQ(result_of(child), "rc=0 len=8095 rest=6");
    child.wait();
}

// The first allocation fails, which gives rc=12, ENOMEM on Linux. The record holds no question
// mark, so finding one in the output would mean that a question was shown.
TEST(Prompt, AnswerStringFailureAsksNothing)
{
    ft::PtyChild child([] { return prompt_for("ftp://host/f", P, 1); });
    EXPECT_EQ(result_of(child), "rc=12 user=[] pass=[] host=[host] port=[] path=[f]");
    child.wait();
    EXPECT_EQ(child.output().find("?"), std::string::npos);
}

// Runs in the test process itself, so descriptor 0 is saved, replaced by /dev/null and put back.
// The URL has both a * password and a path ending in /, which lead to questions on a terminal.
TEST(Prompt, NothingIsAskedWhenStandardInputIsNotATerminal)
{
    int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    int saved = dup(0);
    dup2(devnull, 0);
    close(devnull);

    ferry_parsed_url_t u;
    ferry_parsed_url_init(&u);
    ASSERT_EQ(ferry_parsed_url_parse(&u, "ftp://bob:*@host/dir/"), 0);
    ft::FdCapture out(1), err(2);
    // The low eight flag bits are set, so that the silence comes from the input not being a
    // terminal. That case is a success, not an error.
    int rc = ferry_parsed_url_prompt_missing_fields(&u, 0xff);
    // Both captures stop before the first EXPECT, so that messages from the test framework go to
    // the real output.
    std::string o = out.stop(), e = err.stop();
    dup2(saved, 0);
    close(saved);

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(o, "");
    EXPECT_EQ(e, "");
    EXPECT_STREQ(text_of(u.password), "*") << "the * stays when nothing is asked";
    EXPECT_STREQ(text_of(u.filepath), "dir/");
    ferry_parsed_url_free(&u);
}

} // namespace
