// The command runner: results, the attached mode, and the password dialogue on
// its own terminal, driven by small scripts that behave like ssh's prompting.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "sshpass.h"
#include "test_support.h"

namespace
{

std::string shq(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// A script that prompts on the controlling terminal like ssh does and stores
// the line it reads in <dir>/got<N>, once per prompt it is given.
std::string prompting_script(const ft::TempDir &dir, const std::string &prompts)
{
    std::string path = dir / "fake_ssh.sh";
    ft::write_file(path, "#!/bin/sh\n"
                         "echo $$ > " +
                             shq(dir / "pid") +
                             "\n"
                             "echo 'Banner on the terminal' > /dev/tty\n"
                             "n=0\n"
                             "for p in " +
                             prompts +
                             "; do\n"
                             "  n=$((n+1))\n"
                             "  case $p in\n"
                             "    pw) printf \"tester@127.0.0.1's password: \" > /dev/tty ;;\n"
                             "    pam) printf 'Password: ' > /dev/tty ;;\n"
                             "    key) printf \"Enter passphrase for key '/k/id': \" > /dev/tty ;;\n"
                             "    yn) printf 'Are you sure you want to continue connecting (yes/no/[fingerprint])? ' "
                             "> /dev/tty ;;\n"
                             "  esac\n"
                             "  IFS= read -r line < /dev/tty || exit 9\n"
                             "  printf '%s' \"$line\" > " +
                             shq(dir.path()) +
                             "/got$n\n"
                             "  printf '\\n' > /dev/tty\n"
                             "done\n"
                             "echo transferred\n"
                             "echo to-stderr >&2\n");
    chmod(path.c_str(), 0755);
    return path;
}

TEST(Sshpass, ResultsSayHowTheCommandEnded)
{
    struct row {
        const char *cmd;
        int expected;
    } rows[] = {
        {"true", 0},
        {"exit 3", SSHPASS_EXITED_BASE + 3},
        {"exit 255", SSHPASS_EXITED_BASE + 255},
        {"kill -TERM $$", SSHPASS_SIGNALED_BASE + SIGTERM},
        {"/nonexistent/program", SSHPASS_EXITED_BASE + 127},
    };
    for (const row &r : rows) {
        for (const char *pw : {(const char *)nullptr, "secret"}) {
            int fds = ft::count_open_fds();
            int got;
            {
                ft::FdCapture err(2);
                got = parser_sshpass(r.cmd, pw);
            }
            EXPECT_EQ(got, r.expected) << r.cmd << (pw ? " (terminal)" : " (attached)");
            EXPECT_EQ(ft::count_open_fds(), fds) << r.cmd;
        }
    }
    EXPECT_TRUE(SSHPASS_IS_EXIT_STATUS(SSHPASS_EXITED_BASE + 1));
    EXPECT_EQ(SSHPASS_SIGNAL(SSHPASS_SIGNALED_BASE + 9), 9);
    EXPECT_EQ(parser_sshpass(nullptr, nullptr), EINVAL);
}

TEST(Sshpass, ShellUndoesSingleQuotes)
{
    ft::TempDir dir;
    std::string tricky = "a b'c\"d;e|f$(g)`h`\n-i";
    std::string cmd = "printf '%s' " + shq(tricky) + " > " + shq(dir / "out");
    ASSERT_EQ(parser_sshpass(cmd.c_str(), nullptr), 0);
    EXPECT_EQ(ft::read_file(dir / "out"), tricky);
}

TEST(Sshpass, WithoutPasswordTheCommandUsesTheCallersDescriptors)
{
    // The caller's standard input is a pipe with known text; an attached
    // command reads it and writes to the caller's standard output.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "from-caller\n", 12), 12);
    close(p[1]);
    int saved_in = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    ft::FdCapture out(1);
    int rc = parser_sshpass("cat; tty >/dev/null || echo no-terminal", nullptr);
    std::string text = out.stop();
    dup2(saved_in, 0);
    close(saved_in);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, "from-caller\nno-terminal\n");
}

TEST(Sshpass, AnswersThePasswordPromptWithEveryByteIntact)
{
    // Bytes a terminal would normally act on (interrupt, erase, kill line,
    // end of file, flow control) must reach the command as typed.
    const std::string passwords[] = {
        "plain-Secret-1",
        "sp ace'quote\"dq\\bs$(x)`y`;|&",
        std::string("ctl\x03\x04\x15\x17\x7f\x11\x13\x1a\x16z"),
        "",
    };
    for (const std::string &pw : passwords) {
        ft::TempDir dir;
        std::string script = prompting_script(dir, "pw");
        ft::FdCapture out(1);
        ft::FdCapture err(2);
        int rc = parser_sshpass(script.c_str(), pw.c_str());
        std::string errtext = err.stop();
        std::string text = out.stop();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ft::read_file(dir / "got1"), pw);
        // What reaches the terminal is relayed, the prompt and the password
        // are not; standard output and error are the caller's own.
        EXPECT_EQ(text, "Banner on the terminal\ntransferred\n");
        EXPECT_EQ(errtext, "to-stderr\n");
    }
}

TEST(Sshpass, AnswersPamStylePromptSkipsKeyPassphraseAndRefusesUnknownHost)
{
    ft::TempDir dir;
    std::string script = prompting_script(dir, "key yn pam");
    ft::FdCapture out(1);
    int rc = parser_sshpass(script.c_str(), "pw-42");
    std::string text = out.stop();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ft::read_file(dir / "got1"), ""); // the key is skipped, not given the password
    EXPECT_EQ(ft::read_file(dir / "got2"), "no");
    EXPECT_EQ(ft::read_file(dir / "got3"), "pw-42");
    EXPECT_EQ(text, "Banner on the terminal\ntransferred\n");
}

TEST(Sshpass, SecondPasswordPromptEndsTheCommand)
{
    // The command would ask for ever and keeps a child in its process group;
    // the runner must end them all and report the refusal.
    ft::TempDir dir;
    std::string script = dir / "ask_forever.sh";
    ft::write_file(script, "#!/bin/sh\n"
                           "sleep 300 & echo $! > " +
                               shq(dir / "child") +
                               "\n"
                               "while :; do\n"
                               "  printf 'Password: ' > /dev/tty\n"
                               "  IFS= read -r line < /dev/tty\n"
                               "  echo 'Permission denied, please try again.' > /dev/tty\n"
                               "done\n");
    chmod(script.c_str(), 0755);
    ft::FdCapture out(1);
    int rc = parser_sshpass(script.c_str(), "wrong-one");
    std::string text = out.stop();
    EXPECT_EQ(rc, SSHPASS_ERR_PASSWORD);
    EXPECT_EQ(text.find("wrong-one"), std::string::npos);
    pid_t child = std::stoi(ft::read_file(dir / "child"));
    // Killed and reaped by init (or a zombie at worst): no longer running.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        std::string stat = ft::read_file("/proc/" + std::to_string(child) + "/stat");
        gone = stat.empty() || stat.find(") Z") != std::string::npos;
        if (!gone)
            usleep(20000);
    }
    EXPECT_TRUE(gone) << "the command's child still runs";
}

// Scans every process's argument list and environment for a text.
bool proc_holds(const std::string &needle)
{
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        for (const char *f : {"/cmdline", "/environ"}) {
            std::string text = ft::read_file(std::string("/proc/") + e->d_name + f);
            if (text.find(needle) != std::string::npos)
                found = true;
        }
    }
    closedir(d);
    return found;
}

TEST(Sshpass, PasswordNeverInArgumentsEnvironmentOrFiles)
{
    ft::TempDir dir;
    const std::string pw = "Zq7-unique-" + std::to_string(getpid()) + "-pw";
    std::string script = dir / "slow.sh";
    ft::write_file(script, "#!/bin/sh\n"
                           "printf 'Password: ' > /dev/tty\n"
                           "IFS= read -r line < /dev/tty\n"
                           "sleep 1\n"
                           "ls -la " +
                               shq(dir.path()) + "\n");
    chmod(script.c_str(), 0755);
    std::atomic<bool> done{false};
    std::atomic<bool> seen{false};
    std::atomic<int> scans{0};
    std::thread watcher([&] {
        while (!done) {
            if (proc_holds(pw))
                seen = true;
            ++scans;
            usleep(10000);
        }
    });
    ft::FdCapture out(1);
    int rc = parser_sshpass(script.c_str(), pw.c_str());
    std::string text = out.stop();
    done = true;
    watcher.join();
    EXPECT_EQ(rc, 0);
    EXPECT_GT(scans.load(), 1);
    EXPECT_FALSE(seen) << "the password appeared in a process's arguments or environment";
    EXPECT_EQ(text.find(pw), std::string::npos);
    EXPECT_NE(text.find("slow.sh"), std::string::npos); // the listing reached the caller
    EXPECT_EQ(ft::run_shell("grep -r -q -F " + shq(pw) + " " + shq(dir.path())), 1) << "password in a file";
}

TEST(Sshpass, CommandEndsWithTheProcessThatStartedIt)
{
    // A caller killed outright (no chance to clean up) while the command runs,
    // attached and on its own terminal: the command must not outlive it.
    for (const char *password : {static_cast<const char *>(nullptr), "pw"}) {
        SCOPED_TRACE(password == nullptr ? "attached" : "own terminal");
        ft::TempDir dir;
        std::string pidfile = dir / "pid";
        std::string cmd = "echo $$ > " + shq(pidfile + ".tmp") + " && mv " + shq(pidfile + ".tmp") + " " +
                          shq(pidfile) + " && exec sleep 30";
        pid_t caller = fork();
        ASSERT_GE(caller, 0);
        if (caller == 0) {
            parser_sshpass(cmd.c_str(), password);
            _exit(0);
        }
        pid_t command = 0;
        for (int i = 0; i < 500 && command == 0; ++i) {
            if (ft::file_exists(pidfile))
                command = static_cast<pid_t>(std::stol(ft::read_file(pidfile)));
            else
                usleep(10000);
        }
        ASSERT_GT(command, 0) << "the command never started";
        kill(caller, SIGKILL);
        waitpid(caller, nullptr, 0);
        bool gone = false;
        for (int i = 0; i < 300 && !gone; ++i) {
            // Reparented to init (or a subreaper); a zombie counts as gone.
            std::string stat = ft::file_exists("/proc/" + std::to_string(command) + "/stat")
                                   ? ft::read_file("/proc/" + std::to_string(command) + "/stat")
                                   : "";
            size_t close_paren = stat.rfind(')');
            gone = stat.empty() || (close_paren != std::string::npos && stat.compare(close_paren + 2, 1, "Z") == 0);
            if (!gone)
                usleep(10000);
        }
        EXPECT_TRUE(gone) << "the command outlived its caller";
        if (!gone)
            kill(command, SIGKILL);
    }
}

} // namespace
