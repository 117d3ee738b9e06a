// The scp transport's command line, checked by what a shell makes of it: the
// test takes the runner's place, records the line and the password, and runs
// the line with an argument printer in scp's place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ferry_internal.h"
#include "nyx_recorder.h"
#include "test_support.h"

namespace
{

struct runner_record {
    int calls = 0;
    std::string command;
    bool password_null = true;
    std::string password;
    int result = 0;
};
runner_record g_runner;

} // namespace

// Takes the platform runner's place for this program.
extern "C" int parser_sshpass(const char *command_line, const char *password)
{
    ++g_runner.calls;
    g_runner.command = command_line;
    g_runner.password_null = password == nullptr;
    g_runner.password = password ? password : "";
    return g_runner.result;
}

namespace
{

const char SCP_PREFIX[] = "exec /usr/bin/scp ";

struct url_fields {
    const char *user = nullptr;
    const char *password = nullptr;
    const char *host = nullptr;
    const char *port = nullptr;
    const char *path = nullptr;
    const char *vrf = nullptr;
};

void put(dyn_str_t *field, const char *text)
{
    if (text != nullptr) {
        ASSERT_EQ(dyn_str_append_str(field, text), 0);
    }
}

// An endpoint filled field by field, exactly as given (no parsing).
struct endpoint {
    ferry_file_t f;
    endpoint(ferry_protocol_t protocol, const url_fields &u, FILE *fp = nullptr)
    {
        ferry_file_zero_init(&f);
        f.parsed_url.protocol = protocol;
        put(&f.parsed_url.username, u.user);
        put(&f.parsed_url.password, u.password);
        put(&f.parsed_url.host, u.host);
        put(&f.parsed_url.port, u.port);
        put(&f.parsed_url.filepath, u.path);
        put(&f.parsed_url.vrfname, u.vrf);
        f.fp = fp;
    }
    ~endpoint() { ferry_file_free(&f); }
};

// A download's command line ends in " 2>'/proc/<pid>/fd/<n>'": the line
// without it, or the line unchanged when it does not end so.
std::string without_message_redirect(const std::string &line)
{
    size_t at = line.rfind(" 2>'/proc/");
    if (at == std::string::npos || line.back() != '\'')
        return line;
    std::string inner = line.substr(at + 10, line.size() - at - 11); // "<pid>/fd/<n>"
    size_t fd = inner.find("/fd/");
    auto digits = [](const std::string &t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (fd == std::string::npos || !digits(inner.substr(0, fd)) || !digits(inner.substr(fd + 4)))
        return line;
    return line.substr(0, at);
}

// Runs a recorded command line with an argument printer in scp's place and
// returns the arguments scp would have got.
std::vector<std::string> scp_arguments(const std::string &command, const ft::TempDir &dir)
{
    std::string printer = dir / "argv.sh";
    ft::write_file(printer, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$ARGV_OUT\"\n");
    chmod(printer.c_str(), 0755);
    EXPECT_EQ(command.compare(0, strlen(SCP_PREFIX), SCP_PREFIX), 0) << command;
    // A download sends scp's messages to a descriptor of the copying process
    // that is gone by now: that redirection is no argument.
    std::string rest = without_message_redirect(command.substr(strlen(SCP_PREFIX)));
    std::string line = "ARGV_OUT='" + (dir / "argv") + "' '" + printer + "' " + rest;
    EXPECT_EQ(ft::run_shell("cd '" + dir.path() + "' && " + line), 0);
    std::string raw = ft::read_file(dir / "argv");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
            args.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

const std::vector<std::string> FIXED = {"-o", "StrictHostKeyChecking=accept-new",
                                        "-o", "LogLevel=ERROR",
                                        "-o", "ConnectTimeout=10",
                                        "-o", "ServerAliveInterval=5",
                                        "-o", "ServerAliveCountMax=3"};

std::vector<std::string> with_fixed(std::vector<std::string> rest)
{
    std::vector<std::string> all = FIXED;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

class ScpCommand : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_runner = runner_record{};
        ft::nyx_reset();
    }
    FILE *local_fp() { return stdin; } // any stream marks the local side
    ft::TempDir dir;
};

TEST_F(ScpCommand, OperandsAndOptionsInOrder)
{
    struct row {
        const char *name;
        url_fields remote;
        bool download;
        const char *local_path;
        std::vector<std::string> expected;
    } rows[] = {
        {"download, port and user",
         {"alice", "pw", "host1", "2222", "dir/file.bin"},
         true,
         "/tmp/out.bin",
         with_fixed({"-P", "2222", "-o", "User=alice", "--", "host1:dir/file.bin", "/tmp/out.bin"})},
        {"upload, port and user",
         {"alice", nullptr, "host1", "2222", "dir/file.bin"},
         false,
         "/tmp/in.bin",
         with_fixed({"-P", "2222", "-o", "User=alice", "--", "/tmp/in.bin", "host1:dir/file.bin"})},
        {"neither port nor user",
         {nullptr, nullptr, "10.0.0.1", nullptr, "/abs/path"},
         true,
         "/tmp/o",
         with_fixed({"--", "10.0.0.1:/abs/path", "/tmp/o"})},
        {"no host: the path alone",
         {nullptr, nullptr, nullptr, nullptr, "/only/path"},
         false,
         "/tmp/i",
         with_fixed({"--", "/tmp/i", "/only/path"})},
        {"IPv6 without brackets gets them",
         {nullptr, nullptr, "fe80::1", nullptr, "f"},
         true,
         "/tmp/o",
         with_fixed({"--", "[fe80::1]:f", "/tmp/o"})},
        {"IPv6 with brackets stays",
         {nullptr, nullptr, "[2001:db8::5]", "22", "f"},
         true,
         "/tmp/o",
         with_fixed({"-P", "22", "--", "[2001:db8::5]:f", "/tmp/o"})},
        {"temporary endpoint name",
         {nullptr, nullptr, "h", nullptr, "x"},
         false,
         "/proc/123/fd/7",
         with_fixed({"--", "/proc/123/fd/7", "h:x"})},
    };
    // Standard input is not a terminal here: ssh, with no password to be
    // answered, is not allowed to ask (BatchMode) and fails at once instead.
    const int saved_in = dup(0);
    const int null_in = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(null_in, 0), 0);
    close(null_in);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_runner = runner_record{};
        endpoint remote(FERRY_PROTOCOL_SCP, r.remote);
        endpoint local(FERRY_PROTOCOL_FILE, url_fields{nullptr, nullptr, nullptr, nullptr, r.local_path}, local_fp());
        int rc = r.download ? ferry_remote_scp(remote.f, local.f) : ferry_remote_scp(local.f, remote.f);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(g_runner.calls, 1);
        std::vector<std::string> expected = r.expected;
        if (r.remote.password == nullptr)
            expected.insert(expected.begin() + static_cast<long>(FIXED.size()), {"-o", "BatchMode=yes"});
        EXPECT_EQ(scp_arguments(g_runner.command, dir), expected) << g_runner.command;
        EXPECT_EQ(g_runner.password_null, r.remote.password == nullptr);
        if (r.remote.password != nullptr) {
            EXPECT_EQ(g_runner.password, r.remote.password);
        }
    }
    dup2(saved_in, 0);
    close(saved_in);
}

TEST_F(ScpCommand, ConnectTimeoutFollowsTheCopysOption)
{
    // ssh counts whole seconds: a part of one is a whole one, never none.
    struct row {
        int connect_ms;
        const char *option;
    } rows[] = {{0, "-o ConnectTimeout=10 "}, {1, "-o ConnectTimeout=1 "}, {1500, "-o ConnectTimeout=2 "},
                {3000, "-o ConnectTimeout=3 "}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.connect_ms);
        g_runner = runner_record{};
        std::string src = "scp://h/f", dest = dir / "got";
        ferry_file_t s, d;
        ASSERT_EQ(ferry_file_init(&s, src.data(), nullptr, 0), 0);
        ASSERT_EQ(ferry_file_init(&d, dest.data(), nullptr, 0), 0);
        ferry_copy_options_t opt = {};
        opt.size = sizeof opt;
        opt.quiet = 1;
        opt.connect_timeout_ms = r.connect_ms;
        EXPECT_EQ(ferry_copy(s, d, &opt, nullptr), FERRY_OK);
        ferry_file_free(&s);
        ferry_file_free(&d);
        ASSERT_EQ(g_runner.calls, 1);
        EXPECT_NE(g_runner.command.find(r.option), std::string::npos) << g_runner.command;
        EXPECT_EQ(g_runner.command.find("ConnectTimeout"), g_runner.command.rfind("ConnectTimeout")) << "one only";
    }
}

TEST_F(ScpCommand, ExactLineForTheUsualCase)
{
    endpoint remote(FERRY_PROTOCOL_SCP, {"bob", "s3cret", "h", "22", "a b"});
    endpoint local(FERRY_PROTOCOL_FILE, {nullptr, nullptr, nullptr, nullptr, "/l"}, local_fp());
    ASSERT_EQ(ferry_remote_scp(remote.f, local.f), 0);
    EXPECT_NE(without_message_redirect(g_runner.command), g_runner.command) << "scp's messages are caught";
    EXPECT_EQ(without_message_redirect(g_runner.command),
              "exec /usr/bin/scp -o StrictHostKeyChecking=accept-new -o LogLevel=ERROR "
              "-o ConnectTimeout=10 -o ServerAliveInterval=5 -o ServerAliveCountMax=3 "
              "-P '22' -o 'User=bob' -- 'h:a b' '/l'");
    EXPECT_EQ(g_runner.password, "s3cret");
    EXPECT_EQ(g_runner.command.find("s3cret"), std::string::npos);
}

TEST_F(ScpCommand, VrfBindsSshToItsDeviceAndAnUnknownOneIsRefused)
{
    // "lo" is a device in every network namespace; the other name is in none.
    struct row {
        const char *vrf;
        int want_rc;
        std::vector<std::string> expected; // empty: scp never runs
    } rows[] = {
        {"default", 0, with_fixed({"--", "h:f", "/l"})},
        {"lo", 0, with_fixed({"-o", "BindInterface=lo", "--", "h:f", "/l"})},
        {"novrf9", ENODEV, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.vrf);
        g_runner = runner_record{};
        endpoint remote(FERRY_PROTOCOL_SCP, {nullptr, "pw", "h", nullptr, "f", r.vrf});
        endpoint local(FERRY_PROTOCOL_FILE, {nullptr, nullptr, nullptr, nullptr, "/l"}, local_fp());
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_remote_scp(remote.f, local.f), r.want_rc);
        std::string text = err.stop();
        if (r.expected.empty()) {
            EXPECT_EQ(g_runner.calls, 0);
            EXPECT_NE(text.find("vrf novrf9: no such device: " + std::string(strerror(ENODEV))), std::string::npos)
                << text;
        } else {
            ASSERT_EQ(g_runner.calls, 1);
            EXPECT_EQ(scp_arguments(g_runner.command, dir), r.expected) << g_runner.command;
        }
    }
}

TEST_F(ScpCommand, VrfDeviceOfAPrivateNetworkNamespace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace with a VRF device";
    // In a child: the namespace and its device go away with it. A VRF device
    // where the kernel has them, else any device under that name.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0 ||
            ft::run_shell(
                "ip link add mgmt0 type vrf table 10 2>/dev/null || ip link add mgmt0 type dummy 2>/dev/null ||"
                " ip link add mgmt0 type veth peer name mgmt1 2>/dev/null") != 0)
            _exit(77);
        g_runner = runner_record{};
        endpoint remote(FERRY_PROTOCOL_SCP, {nullptr, "pw", "h", nullptr, "f", "mgmt0"});
        endpoint local(FERRY_PROTOCOL_FILE, {nullptr, nullptr, nullptr, nullptr, "/l"}, local_fp());
        int rc = ferry_remote_scp(remote.f, local.f);
        _exit(rc == 0 && g_runner.calls == 1 && g_runner.command.find("-o 'BindInterface=mgmt0' ") != std::string::npos
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot make a network namespace with a device here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "ssh is not bound to the namespace's VRF device";
}

TEST_F(ScpCommand, HostilePiecesStayOneLiteralArgumentAndRunNothing)
{
    std::string marker = dir / "marker";
    std::string plant = "$(touch " + marker + ")";
    std::string tick = "`touch " + marker + "`";
    struct row {
        std::string user, host, port, path;
    } rows[] = {
        {"u'; touch " + marker + "; '", "h o s t", "22", "p a t h"},
        {plant, "h\"q" + tick, "2$(x)2", "a;b|c&d>e<f" + plant},
        {"-oProxyCommand=touch " + marker, "-oProxyCommand=touch " + marker, "-1", "-rf " + tick},
        {"new\nline", "h\nx", "22\n", "'\n'" + plant + "\\'"},
        {"'", "''", "'''", "\\'\"$IFS*?[a]"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.user + " | " + r.host + " | " + r.path);
        g_runner = runner_record{};
        endpoint remote(FERRY_PROTOCOL_SCP, {r.user.c_str(), nullptr, r.host.c_str(), r.port.c_str(), r.path.c_str()});
        endpoint local(FERRY_PROTOCOL_FILE, {nullptr, nullptr, nullptr, nullptr, "/tmp/x y"}, local_fp());
        ASSERT_EQ(ferry_remote_scp(local.f, remote.f), 0);
        std::vector<std::string> want =
            with_fixed({"-P", r.port, "-o", "User=" + r.user, "--", "/tmp/x y", r.host + ":" + r.path});
        if (isatty(0) != 1) // no password and nothing that may ask for one
            want.insert(want.begin() + static_cast<long>(FIXED.size()), {"-o", "BatchMode=yes"});
        EXPECT_EQ(scp_arguments(g_runner.command, dir), want) << g_runner.command;
        EXPECT_FALSE(ft::file_exists(marker)) << "a command planted in the URL ran";
    }
}

TEST_F(ScpCommand, EndpointWithoutPathIsRefusedBeforeAnythingRuns)
{
    endpoint remote(FERRY_PROTOCOL_SCP, {nullptr, nullptr, "h", nullptr, "f"});
    endpoint no_path(FERRY_PROTOCOL_SCP, {nullptr, nullptr, "h", nullptr, nullptr});
    endpoint bare_stream(FERRY_PROTOCOL_UNKNOWN, {}, local_fp());
    endpoint empty_path(FERRY_PROTOCOL_SCP, {nullptr, nullptr, "h", nullptr, ""});
    struct row {
        const ferry_file_t *src, *dest;
    } rows[] = {{&bare_stream.f, &remote.f}, {&no_path.f, &bare_stream.f}, {&empty_path.f, &bare_stream.f}};
    for (const row &r : rows) {
        ft::nyx_reset();
        dyn_str_fail_nth_alloc(0); // restarts the count of storage requests
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_remote_scp(*r.src, *r.dest), EINVAL);
        std::string text = err.stop();
        EXPECT_EQ(dyn_str_fail_nth_alloc(0), 0u) << "no string may be made";
        EXPECT_NE(text.find("(ferry_remote_scp@"), std::string::npos) << text;
        EXPECT_NE(text.find("): scp infra in ZT does not support using file pointers, so both src and dest must "
                            "have paths!"),
                  std::string::npos)
            << text;
        EXPECT_EQ(ft::nyx_calls().size(), 1u);
    }
    EXPECT_EQ(g_runner.calls, 0);
}

TEST_F(ScpCommand, RunnerFailureIsReportedAndReturnedUnchanged)
{
    // The runner's exit status and signal are named as such, never read as errno values.
    const std::pair<int, std::string> cases[] = {
        {EACCES, strerror(EACCES)}, {0x100 + 1, "scp exited with status 1"}, {0x200 + 9, "scp was ended by signal 9"}};
    for (const auto &[code, words] : cases) {
        g_runner = runner_record{};
        g_runner.result = code;
        ft::nyx_reset();
        endpoint remote(FERRY_PROTOCOL_SCP, {"u", "Pw-never-shown", "h", "22", "f"});
        endpoint local(FERRY_PROTOCOL_FILE, {nullptr, nullptr, nullptr, nullptr, "/l"}, local_fp());
        ft::FdCapture err(2);
        EXPECT_EQ(ferry_remote_scp(remote.f, local.f), code);
        std::string text = err.stop();
        EXPECT_NE(text.find("(ferry_remote_scp@"), std::string::npos);
        EXPECT_NE(text.find("): failed: " + words + "\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("Pw-never-shown"), std::string::npos);
        ASSERT_EQ(ft::nyx_calls().size(), 1u);
        EXPECT_EQ(ft::nyx_calls()[0].text.find("Pw-never-shown"), std::string::npos);
    }
}

TEST_F(ScpCommand, EveryAllocationFailureReturnsItsErrorAndLeaksNothing)
{
    // Long fields make the strings grow, so later failures are in appends.
    std::string long_path(3000, 'p');
    endpoint remote(FERRY_PROTOCOL_SCP, {"user", "pw", "fe80::2", "22", long_path.c_str()});
    endpoint local(FERRY_PROTOCOL_FILE, {nullptr, nullptr, nullptr, nullptr, "/local"}, local_fp());
    dyn_str_fail_nth_alloc(0);
    ASSERT_EQ(ferry_remote_scp(local.f, remote.f), 0);
    unsigned long allocations = dyn_str_fail_nth_alloc(0);
    ASSERT_GT(allocations, 3u);
    const char *const first_reports[] = {
        "dyn_str_init src failed: ", "dyn_str_init dest failed: ", "dyn_str_init cmd failed: "};
    for (unsigned long n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        g_runner = runner_record{};
        ft::FdCapture err(2);
        dyn_str_fail_nth_alloc(n);
        int rc = ferry_remote_scp(local.f, remote.f);
        dyn_str_fail_nth_alloc(0);
        std::string text = err.stop();
        EXPECT_EQ(rc, ENOMEM);
        EXPECT_EQ(g_runner.calls, 0);
        if (n <= 3) {
            EXPECT_NE(text.find(first_reports[n - 1]), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("(ferry_remote_scp@"), std::string::npos) << text;
            EXPECT_NE(text.find("): failed: " + std::string(strerror(ENOMEM))), std::string::npos) << text;
        }
    }
}

TEST_F(ScpCommand, OperandReportsNameTheFailingPiece)
{
    endpoint remote(FERRY_PROTOCOL_SCP, {nullptr, nullptr, std::string(2000, 'h').c_str(), nullptr, "f"});
    // Growing the string for the long host is the first storage request after
    // the string itself was made.
    dyn_str_t out;
    ASSERT_EQ(dyn_str_init(&out, 1024), 0);
    dyn_str_fail_nth_alloc(1);
    ft::FdCapture err(2);
    EXPECT_EQ(scp_url_to_path(&out, remote.f), ENOMEM);
    std::string text = err.stop();
    dyn_str_fail_nth_alloc(0);
    dyn_str_free(&out);
    EXPECT_NE(text.find("(scp_url_to_path@"), std::string::npos) << text;
    EXPECT_NE(text.find("): failed to append host: "), std::string::npos) << text;
}

} // namespace

// A ferry_copy call's limits reach ssh ahead of the fixed options (ssh keeps
// the first value of an option): a silent server (keep-alive probes every
// third of the stall time) and the rate as scp's -l in Kbit/s; the connect
// time-out takes the fixed option's place.
TEST_F(ScpCommand, TheCallsLimitsComeFirst)
{
    std::string src_text = "scp://bob@h/x", dest_text = dir / "out";
    ferry_file_t src, dest;
    ASSERT_EQ(ferry_file_init(&src, src_text.data(), nullptr, 0), 0);
    ASSERT_EQ(ferry_file_init(&dest, dest_text.data(), nullptr, 0), 0);
    ferry_copy_options_t o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.quiet = 1;
    o.connect_timeout_ms = 3500;
    o.stall_timeout_ms = 9000;
    o.limit_rate = 2 * 1024 * 1024;
    ferry_outcome_t out;
    EXPECT_EQ(ferry_copy(src, dest, &o, &out), FERRY_OK) << out.message;
    ferry_file_free(&src);
    ferry_file_free(&dest);
    ASSERT_EQ(g_runner.calls, 1);
    std::vector<std::string> args = scp_arguments(g_runner.command, dir);
    const std::vector<std::string> limits = {"-o", "ServerAliveInterval=3", "-o", "ServerAliveCountMax=3",
                                             "-l", "16777"};
    std::vector<std::string> fixed = FIXED;
    fixed[5] = "ConnectTimeout=4"; // the call's connect time-out, rounded up
    ASSERT_GE(args.size(), limits.size() + fixed.size());
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + limits.size()), limits);
    EXPECT_EQ(std::vector<std::string>(args.begin() + limits.size(), args.begin() + limits.size() + fixed.size()),
              fixed);
}
