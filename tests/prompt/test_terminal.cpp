// The library's questions from several threads at one pseudo-terminal: a
// password question and an overwrite question asked at once are put one
// after the other, and afterwards the terminal's settings, the signal
// dispositions and the default action of SIGTERM are the caller's again.
// A signal taken by a thread other than the one reading a password ends the
// question at once instead of leaving the read going with the echo back on.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "dyn_str.h"
#include "ferry_internal.h"
#include "pty_child.h"
#include "test_support.h"

namespace
{

const std::string password_q = "Password (control-c to cancel): []?";
const std::string overwrite_q = "The destination file already exists. Do you want to overwrite [yes/no]: ";
constexpr int watched[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE};

void ask_password(const char *tag)
{
    dyn_str_t answer;
    dyn_str_init(&answer, 8);
    int rc = prompt_url_field("Password", nullptr, &answer, 1, 0, 1);
    printf("%s rc=%d [%s]\n", tag, rc, answer.str != nullptr ? answer.str : "");
    fflush(stdout);
    dyn_str_free(&answer);
}

// Child side: both questions at once from two threads; then the dispositions
// of the guarded signals, and a wait for SIGTERM.
int two_questions(const char *existing)
{
    std::thread password([] { ask_password("PASSWORD"); });
    std::thread overwrite([existing] {
        openfile_t obj;
        std::string path = existing;
        std::string mode = "w";
        int rc = openfile(&obj, path.data(), nullptr, mode.data(), FERRY_FLAG_CONFIRM_OVERWRITE);
        printf("OVERWRITE rc=%d\n", rc);
        fflush(stdout);
        if (rc == 0)
            closefile(&obj);
    });
    password.join();
    overwrite.join();
    int changed = 0;
    for (int sig : watched) {
        struct sigaction now;
        sigaction(sig, nullptr, &now);
        if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL)
            changed++;
    }
    printf("DISPOSITIONS changed=%d\n", changed);
    fflush(stdout);
    for (;;)
        pause();
}

// Waits until one of the two questions shows; returns it, or "" on time-out.
std::string next_question(ft::PtyChild &child, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string &q : {password_q, overwrite_q})
            if (child.expect(q, 20))
                return q;
    }
    return "";
}

TEST(Terminal, QuestionsOfTwoThreadsTakeTurnsAndLeaveTheTerminalAsFound)
{
    ft::TempDir dir;
    std::string existing = dir / "exists.txt";
    ft::write_file(existing, "old");
    ft::PtyChild child([&] { return two_questions(existing.c_str()); });

    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        std::string q = next_question(child, 5000);
        ASSERT_FALSE(q.empty()) << ft::escaped(child.output());
        // One question at a time: the other is not shown while this one waits.
        usleep(100 * 1000);
        std::string other = q == password_q ? overwrite_q : password_q;
        EXPECT_EQ(child.since_last_match().find(other), std::string::npos) << ft::escaped(child.output());
        child.send(q == password_q ? "pw-s3cret\r" : "yes\r");
    }
    ASSERT_TRUE(child.expect("DISPOSITIONS changed=0")) << ft::escaped(child.output());
    EXPECT_NE(child.output().find("PASSWORD rc=0 [pw-s3cret]"), std::string::npos) << ft::escaped(child.output());
    EXPECT_NE(child.output().find("OVERWRITE rc=0"), std::string::npos);
    EXPECT_EQ(child.output().find("pw-s3cret\r\n"), std::string::npos) << "echoed: " << ft::escaped(child.output());

    struct termios after = child.settings();
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
    EXPECT_NE(after.c_lflag & ISIG, 0u);
    EXPECT_TRUE(ft::same_settings(after, child.initial_settings()));

    kill(child.pid(), SIGTERM);
    int status = child.wait(3000);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

volatile sig_atomic_t usr1_seen = 0;
void on_usr1(int)
{
    usr1_seen = 1;
}

TEST(Terminal, SignalOnAnotherThreadEndsTheHiddenQuestionBeforeEchoReturns)
{
    ft::PtyChild child([] {
        struct sigaction sa = {};
        sa.sa_handler = on_usr1;
        sigaction(SIGUSR1, &sa, nullptr);
        std::thread reader([] {
            // The reading thread never takes SIGUSR1 itself: the main thread does.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGUSR1);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            ask_password("HIDDEN");
        });
        reader.join();
        printf("AFTER seen=%d\n", int(usr1_seen));
        fflush(stdout);
        return 0;
    });
    ASSERT_TRUE(child.expect(password_q));
    child.send("half");
    usleep(50 * 1000);
    kill(child.pid(), SIGUSR1);
    // The question ends without another key; nothing typed so far is kept.
    ASSERT_TRUE(child.expect("HIDDEN rc=4 []", 2000)) << ft::escaped(child.output());
    EXPECT_TRUE(child.expect("AFTER seen=1"));
    child.wait();
    EXPECT_EQ(child.output().find("half"), std::string::npos) << ft::escaped(child.output());
    EXPECT_TRUE(ft::same_settings(child.settings(), child.initial_settings()));
}

} // namespace
