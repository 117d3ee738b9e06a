// The installed ferrycp, run as a person runs it: local and HTTP copies, FTP
// through the mount namespace, the standard streams, prompting at a terminal,
// errors and exit statuses, verified copies, signals, and no password in any
// output or in the process's command line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http_env.h"
#include "held_files.h"
#include "pty_child.h"
#include "test_support.h"

namespace
{

struct result {
    int status = -1;
    std::string out, err;
};

std::string quoted(const std::vector<std::string> &args)
{
    std::string cmd = "'" FERRYCP_PATH "'";
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    return cmd;
}

// Runs ferrycp with args, standard input from /dev/null (or as input says).
// env: assignments put before the command.
result run_ferrycp(const std::vector<std::string> &args, const std::string &input = "</dev/null",
                   const std::string &env = "")
{
    ft::TempDir io;
    std::string cmd = env + " " + quoted(args) + " " + input + " >'" + io / "out" + "' 2>'" + io / "err" + "'";
    result r;
    r.status = ft::run_shell(cmd);
    r.out = ft::read_file(io / "out");
    r.err = ft::read_file(io / "err");
    return r;
}

std::string last_line(const std::string &text)
{
    auto lines = ft::lines_of(text);
    return lines.empty() ? "" : lines.back();
}

// A test HTTP server on a free loopback port, stopped at destruction.
class http_server
{
  public:
    explicit http_server(const std::string &dir, const std::string &extra = "", bool tls = false) : tls_(tls)
    {
        std::string cmd = "python3 '" FERRYCP_SERVER "' '" + dir + "' " + extra + " > '" + port_file_.path() +
                          "/port' 2>/dev/null & echo $!";
        FILE *p = popen(cmd.c_str(), "r");
        if (p != nullptr) {
            if (fscanf(p, "%d", &pid_) != 1)
                pid_ = -1;
            pclose(p);
        }
        for (int i = 0; i < 100 && port_ == 0; ++i) {
            usleep(50000);
            port_ = std::atoi(ft::read_file(port_file_ / "port").c_str());
        }
    }
    ~http_server()
    {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
    }
    int port() const { return port_; }
    std::string url(const std::string &rest) const
    {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + rest;
    }

  private:
    bool tls_;
    ft::TempDir port_file_;
    int pid_ = -1;
    int port_ = 0;
};

// A ferrycp running in the background, its output in files.
struct background {
    ft::TempDir io;
    pid_t pid = -1;
    explicit background(const std::vector<std::string> &args, const std::string &input = "/dev/null")
    {
        pid = fork();
        if (pid == 0) {
            int in = open(input.c_str(), O_RDONLY);
            int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char *> argv{const_cast<char *>("ferrycp")};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(FERRYCP_PATH, argv.data());
            _exit(127);
        }
    }
    ~background()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The wait status, or -1 when it has not ended within ms.
    int wait(int ms = 30000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return st;
            }
            usleep(20000);
        }
        return -1;
    }
    std::string err() const { return ft::read_file(io / "err"); }
};

// The names in dir, "." and ".." left out, sorted.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> out;
    for (const std::string &n : ft::lines_of([&] {
             ft::TempDir io;
             ft::run_shell("ls -A '" + dir + "' > '" + io / "ls" + "'");
             return ft::read_file(io / "ls");
         }()))
        out.insert(n);
    return out;
}

std::string sha256_of(const std::string &path)
{
    ft::TempDir io;
    ft::run_shell("sha256sum < '" + path + "' | cut -c1-64 > '" + io / "sum" + "'");
    auto lines = ft::lines_of(ft::read_file(io / "sum"));
    return lines.empty() ? "" : lines[0];
}

TEST(Ferrycp, LocalToLocalQuietAndOptionsAnywhere)
{
    ft::TempDir dir;
    std::string data = ft::pattern_bytes(300001, 7);
    ft::write_file(dir / "a", data);
    result r = run_ferrycp({dir / "a", dir / "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(dir / "b"), data);
    EXPECT_EQ(r.out, "") << "standard output carries data only";
    EXPECT_EQ(r.err, "ferrycp: " + dir / "a" + " -> " + dir / "b" + ": copied\n");

    // -q after the operands, and "--" before an operand that starts with '-'.
    for (const std::vector<std::string> &args : {std::vector<std::string>{dir / "a", dir / "c", "-q"},
                                                 {"-q", "--", dir / "a", dir / "c"},
                                                 {dir / "a", "--quiet", dir / "c"}}) {
        unlink((dir / "c").c_str());
        r = run_ferrycp(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "") << "-q prints nothing on success";
        EXPECT_EQ(ft::read_file(dir / "c"), data);
    }
    ft::write_file(dir / "-q", "a file named like an option");
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    r = run_ferrycp({"--", "-q", dir / "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(dir / "d"), "a file named like an option");
}

TEST(Ferrycp, UsageErrorsHelpAndVersion)
{
    ft::TempDir dir;
    for (const std::vector<std::string> &args : {std::vector<std::string>{},
                                                 {"only-one"},
                                                 {"a", "b", "c"},
                                                 {"--bogus", "a", "b"},
                                                 {"--vrf"},
                                                 {"--checksum", "sha256:12", "a", "b"},
                                                 {"--checksum", "crc:00", "a", "b"},
                                                 {"--print-checksum=sha1", "a", "b"},
                                                 {"--password-file", dir / "missing", "a", "b"}}) {
        result r = run_ferrycp(args);
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("ferrycp: "), std::string::npos) << r.err;
    }
    // An empty password file says so rather than "Success".
    ft::write_file(dir / "empty-pw", "");
    result r = run_ferrycp({"--password-file", dir / "empty-pw", "a", "b"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
    // An empty password in a URL has nothing to hide: the copy fails on its
    // own terms (nothing listens there), never by a crash.
    ft::write_file(dir / "src", "x");
    r = run_ferrycp({dir / "src", "ftp://user:@127.0.0.1:1/x"});
    if (!ft::file_exists("/mnt/fuse/ftp"))
        EXPECT_EQ(r.status, 11) << r.err; // ferryfs is not mounted here
    else
        EXPECT_NE(r.status, 0) << r.err;
    r = run_ferrycp({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: ferrycp"), std::string::npos);
    r = run_ferrycp({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ferrycp 1.0.0\n");
}

TEST(Ferrycp, UnknownSchemeIsRefusedUnlessItIsALocalPath)
{
    ft::TempDir dir;
    struct row {
        std::string operand, message;
    };
    for (const row &c : {row{"HTTP://127.0.0.1/x", "ferrycp: unknown scheme 'HTTP' (schemes are lower case)"},
                         row{"htp://127.0.0.1/x", "ferrycp: unknown scheme 'htp'"},
                         row{"Scp://u@h/x", "ferrycp: unknown scheme 'Scp' (schemes are lower case)"}}) {
        result r = run_ferrycp({c.operand, dir / "out"});
        EXPECT_EQ(r.status, 2) << c.operand;
        EXPECT_EQ(ft::lines_of(r.err).at(0), c.message);
        r = run_ferrycp({dir / "src", c.operand});
        EXPECT_EQ(r.status, 2) << c.operand;
    }
    EXPECT_TRUE(names_in(dir.path()).empty());

    // An existing local path that only looks like such a URL is copied.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(ft::run_shell("mkdir -p HTTP:/host && echo local > HTTP:/host/x"), 0);
    result r = run_ferrycp({"HTTP://host/x", dir / "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(dir / "out"), "local\n");
}

// Every option the help lists is one the parser accepts, and the other way
// round; the man page lists the same.
TEST(Ferrycp, HelpManPageAndParserAgreeOnTheOptions)
{
    auto options_in = [](std::string text) {
        // The man page writes a minus as "\-".
        for (size_t at; (at = text.find("\\-")) != std::string::npos;)
            text.replace(at, 2, "-");
        // Words that are "-x" or "--name", as a word stands in help text:
        // after a blank, ',' or '[', ending at a blank, ',', '=', '[' or ']'.
        std::set<std::string> out;
        auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '-' || (i > 0 && std::string(" \t\n,[").find(text[i - 1]) == std::string::npos))
                continue;
            size_t j = text.compare(i, 2, "--") == 0 ? i + 2 : i + 1;
            const bool is_long = j == i + 2;
            size_t k = j;
            while (k < text.size() && (lower(text[k]) || (is_long && text[k] == '-' && k > j)))
                ++k;
            const bool ends = k == text.size() || std::string(" \t\n,=[]\"").find(text[k]) != std::string::npos;
            if (ends && k > j && lower(text[k - 1]) && (is_long || k == j + 1))
                out.insert(text.substr(i, k - i));
            i = k;
        }
        return out;
    };
    result help = run_ferrycp({"--help"});
    ASSERT_EQ(help.status, 0);
    std::set<std::string> in_help = options_in(help.out);
    std::set<std::string> in_man = options_in(ft::read_file(FERRYCP_SOURCE_DIR "/ferrycp.1"));

    // What the parser accepts: its table of long options and its short ones.
    const std::string source = ft::read_file(FERRYCP_SOURCE_DIR "/ferrycp.cpp");
    std::set<std::string> parsed;
    for (const char *kind : {"no_argument", "required_argument", "optional_argument"})
        for (size_t at = source.find(kind); at != std::string::npos; at = source.find(kind, at + 1)) {
            // {"name", kind, ...
            size_t open = source.rfind("{\"", at);
            size_t close = source.find('"', open + 2);
            if (open != std::string::npos && close < at && source.compare(close + 1, 1, ",") == 0)
                parsed.insert("--" + source.substr(open + 2, close - open - 2));
        }
    const std::string short_decl = "short_opts[] = \"";
    size_t at = source.find(short_decl);
    ASSERT_NE(at, std::string::npos);
    at += short_decl.size();
    for (; at < source.size() && source[at] != '"'; ++at)
        parsed.insert(std::string("-") + source[at]);

    EXPECT_EQ(in_help, parsed);
    EXPECT_EQ(in_man, parsed);
    // And the parser really takes each of them.
    for (const std::string &o : parsed) {
        result r = run_ferrycp({o, "x"});
        EXPECT_EQ(r.err.find("unknown or incomplete option"), std::string::npos) << o << ": " << r.err;
    }
    // The help shows an absolute file URL that works and says what the other form means.
    EXPECT_NE(help.out.find("file:////"), std::string::npos);
    EXPECT_NE(help.out.find("file:///path names path relative to the working directory"), std::string::npos);
}

TEST(Ferrycp, StandardStreamsCarryTheDataByteForByte)
{
    ft::TempDir dir;
    const std::string big = ft::pattern_bytes(64u << 20, 3);
    ft::write_file(dir / "big", big);
    // Pipes both ways, with options after the operands.
    int st = ft::run_shell("cat '" + dir / "big" + "' | " + quoted({"-", "-", "-q"}) + " 2>'" + dir / "err" +
                           "' | cat > '" + dir / "piped" + "'");
    EXPECT_EQ(st, 0) << ft::read_file(dir / "err");
    EXPECT_TRUE(ft::read_file(dir / "piped") == big) << "64 MiB through two pipes";
    EXPECT_EQ(ft::read_file(dir / "err"), "");

    const std::string small = ft::pattern_bytes(100000, 4);
    ft::write_file(dir / "small", small);
    // /dev/stdout is standard output too: the "copied" line never joins the data.
    for (const std::string &dest : {std::string("-"), std::string("/dev/stdout")}) {
        result r = run_ferrycp({dir / "small", dest});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == small) << dest;
        EXPECT_EQ(last_line(r.err), "ferrycp: " + dir / "small" + " -> " + dest + ": copied");
    }
    result r = run_ferrycp({"-", dir / "from-stdin"}, "<'" + dir / "small" + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(dir / "from-stdin"), small);

    // Files shared with the shell go on from where the shell left them.
    ft::write_file(dir / "lines", "first\nsecond\n");
    st = ft::run_shell("{ read -r skipped; " + quoted({"-q", "-", dir / "rest"}) + "; } < '" + dir / "lines" + "'");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(ft::read_file(dir / "rest"), "second\n");
    st = ft::run_shell("{ echo header; " + quoted({"-q", dir / "small", "-"}) + "; } > '" + dir / "joined" + "'");
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(ft::read_file(dir / "joined") == "header\n" + small);
}

TEST(Ferrycp, ClosedStandardDescriptorsAreNoObstacle)
{
    ft::TempDir dir;
    ft::write_file(dir / "a", "some bytes");
    for (const char *closing : {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"}) {
        unlink((dir / "b").c_str());
        int st = ft::run_shell(quoted({dir / "a", dir / "b"}) + " " + closing);
        EXPECT_EQ(st, 0) << closing;
        EXPECT_EQ(ft::read_file(dir / "b"), "some bytes") << closing;
    }
}

// Standard output named as the destination but closed, or open only for
// reading: the data would go nowhere, so the copy fails and says why. A
// closed standard input as the source likewise.
TEST(Ferrycp, UnusableStandardStreamsAreAnError)
{
    ft::TempDir dir;
    ft::write_file(dir / "a", "some bytes");
    struct row {
        std::string args, redirect, last;
    } rows[] = {
        {quoted({dir / "a", "-"}), ">&-", "ferrycp: " + dir / "a" + " -> -: write error: Bad file descriptor"},
        {quoted({dir / "a", "/dev/stdout"}), ">&-",
         "ferrycp: " + dir / "a" + " -> /dev/stdout: write error: Bad file descriptor"},
        {quoted({dir / "a", "-"}), "1<'" + dir / "a" + "'",
         "ferrycp: " + dir / "a" + " -> -: write error: Bad file descriptor"},
        {quoted({"-", dir / "b"}), "<&-", "ferrycp: - -> " + dir / "b" + ": read error: Bad file descriptor"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args + " " + r.redirect);
        int st = ft::run_shell(r.args + " " + r.redirect + " 2>'" + dir / "err" + "'");
        EXPECT_EQ(st, 3);
        EXPECT_EQ(last_line(ft::read_file(dir / "err")), r.last) << ft::read_file(dir / "err");
        EXPECT_FALSE(ft::file_exists(dir / "b"));
    }
    EXPECT_EQ(ft::read_file(dir / "a"), "some bytes");
    // The digest asked for has nowhere to go either.
    int st = ft::run_shell(quoted({"--print-checksum", dir / "a", dir / "c"}) + " >&- 2>'" + dir / "err" + "'");
    EXPECT_EQ(st, 3);
    EXPECT_EQ(last_line(ft::read_file(dir / "err")),
              "ferrycp: " + dir / "a" + " -> " + dir / "c" + ": cannot write the checksum: Bad file descriptor");
    // A write that fails on the way is an error too.
    st = ft::run_shell(quoted({dir / "a", "-"}) + " >/dev/full 2>'" + dir / "err" + "'");
    EXPECT_EQ(st, 3);
    EXPECT_NE(last_line(ft::read_file(dir / "err")).find("No space left on device"), std::string::npos);
}

// A password file holding a NUL byte is refused, not cut at the NUL; the
// password is shown nowhere.
TEST(Ferrycp, PasswordFileWithANulByteIsRefused)
{
    ft::TempDir dir;
    ft::write_file(dir / "pw", std::string("Zq8k\0Wr5m\n", 10));
    result r = run_ferrycp({"--password-file", dir / "pw", "http://op@127.0.0.1:1/x", dir / "out"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(last_line(r.err), "ferrycp: the password file " + dir / "pw" + " holds a NUL byte") << r.err;
    EXPECT_EQ((r.out + r.err).find("Zq8k"), std::string::npos);
    EXPECT_EQ((r.out + r.err).find("Wr5m"), std::string::npos);
    EXPECT_FALSE(ft::file_exists(dir / "out"));
}

// Names and URLs in every line ferrycp writes show their control bytes as
// \xNN, its own lines and the library's alike.
TEST(Ferrycp, ControlBytesOfNamesAreShownEscaped)
{
    ft::TempDir dir;
    const std::string src = dir / "a\x1b[31mb", dest = dir / "c\ad"; // \a: BEL
    const std::string src_shown = dir / "a\\x1b[31mb", dest_shown = dir / "c\\x07d";
    ft::write_file(src, "bytes");
    struct row {
        std::vector<std::string> args;
        int status;
        std::string last;
    } rows[] = {
        {{src, dest}, 0, "ferrycp: " + src_shown + " -> " + dest_shown + ": copied"},
        {{dir / "no\x1b]0;title\x07", dest},
         4,
         "ferrycp: " + dir / "no\\x1b]0;title\\x07" + " -> " + dest_shown + ": No such file or directory"},
        {{"ftp://h/x\x1b[2J", dest}, 2, "ferrycp: ftp://h/x\\x1b[2J -> " + dest_shown + ": Invalid argument"},
        {{"--password-file", dir / "p\x1b", src, dest},
         2,
         "ferrycp: cannot read the password file " + dir / "p\\x1b" + ": No such file or directory"},
        {{"--\x1bx", src, dest}, 2, "usage: ferrycp [OPTION]... SOURCE DESTINATION"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.last);
        result r = run_ferrycp(w.args);
        EXPECT_EQ(r.status, w.status) << r.err;
        EXPECT_EQ(last_line(r.err), w.last);
        for (char c : r.err)
            ASSERT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) << r.err;
    }
    EXPECT_EQ(ft::read_file(dest), "bytes");
}

TEST(Ferrycp, HttpDownloadWithCredentialsNeverShowsThePassword)
{
    ft::TempDir www, dir;
    std::string data = ft::pattern_bytes(2 * 1024 * 1024 + 3, 9);
    ft::write_file(www / "image.bin", data);
    http_server server(www.path(), "--user op --password 'pa ss'");
    ASSERT_NE(server.port(), 0);
    std::string url = "http://op:pa%20ss@127.0.0.1:" + std::to_string(server.port()) + "/image.bin";
    result r = run_ferrycp({url, dir / "image.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(dir / "image.bin"), data);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("op:*@127.0.0.1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('!'), std::string::npos) << "progress marks on a file";
    EXPECT_EQ((r.out + r.err).find("pa%20ss"), std::string::npos);
    EXPECT_EQ((r.out + r.err).find("pa ss"), std::string::npos);

    // The password from the environment or a file, for a URL that names only
    // the user; a wrong one is refused and still shown nowhere.
    std::string user_url = "http://op@127.0.0.1:" + std::to_string(server.port()) + "/image.bin";
    ft::write_file(dir / "pw", "pa ss\nsecond line\n");
    r = run_ferrycp({"--password-file", dir / "pw", user_url, dir / "from-file"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(dir / "from-file"), data);
    r = run_ferrycp({user_url, dir / "from-env"}, "</dev/null", "FERRYCP_PASSWORD='pa ss'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(dir / "from-env"), data);
    r = run_ferrycp({user_url, dir / "refused"}, "</dev/null", "FERRYCP_PASSWORD=wrong");
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ((r.out + r.err).find("wrong"), std::string::npos);
    EXPECT_FALSE(ft::file_exists(dir / "refused"));
}

// A URL that fails to parse because its password holds a '/', '@' or ':'
// is shown with the whole password masked, in the library's report and in
// ferrycp's last line.
TEST(Ferrycp, UrlThatFailsToParseNeverShowsItsPassword)
{
    ft::TempDir dir;
    struct row {
        const char *url, *shown, *secret;
    } rows[] = {
        {"ftp://u:S3CRET/x@srv/y", "ftp://u:*@srv/y", "S3CRET"},
        {"http://u:Kw9@Kv0/Zq1@srv/y", "http://u:*@srv/y", "Zq1"},
        {"ftp:/u:Hx5x/@srv/y", "ftp:/u:*@srv/y", "Hx5x"},
    };
    for (const row &w : rows) {
        result r = run_ferrycp({w.url, dir / "out"});
        EXPECT_EQ(r.status, 2) << w.url; // a usage error
        EXPECT_EQ(last_line(r.err), std::string("ferrycp: ") + w.shown + " -> " + dir / "out" + ": Invalid argument")
            << r.err;
        EXPECT_EQ((r.out + r.err).find(w.secret), std::string::npos) << r.err;
    }
}

// The last line names the cause of a failed HTTP(S) transfer, and an
// existing destination survives it untouched.
TEST(Ferrycp, HttpFailuresNameTheirCause)
{
    ft::TempDir www, dir, ca_dir;
    ht::test_ca ca;
    ASSERT_TRUE(ca.make(ca_dir.path()));
    http_server plain(www.path(), "--user op --password pw");
    http_server tls(www.path(), "--cert '" + ca.cert_pem + "' --key '" + ca.key_pem + "'", true);
    ASSERT_NE(plain.port(), 0);
    ASSERT_NE(tls.port(), 0);
    ft::write_file(www / "f", "served");
    const int refused_port = ht::unused_port();

    // The last line names the server's own status line (Python's server words
    // a missing file as "File not found") or the client's reason.
    struct row {
        std::string url, cause;
        int status;
    };
    const std::string base = "http://op:pw@127.0.0.1:" + std::to_string(plain.port()) + "/";
    const row rows[] = {
        {base + "missing", "HTTP 404 File not found", 4},
        {base + "status/500", "HTTP 500 Internal Server Error", 1},
        {"http://op:bad@127.0.0.1:" + std::to_string(plain.port()) + "/f", "HTTP 401 Unauthorized", 5},
        {"http://127.0.0.1:" + std::to_string(refused_port) + "/f", "connection refused", 7},
        {tls.url("f"), "certificate not trusted", 8},
        {"https://127.0.0.1:" + std::to_string(plain.port()) + "/f", "TLS: wrong version number", 8},
    };
    for (const row &c : rows) {
        ft::write_file(dir / "keep", "precious");
        ASSERT_EQ(chmod((dir / "keep").c_str(), 0640), 0);
        result r = run_ferrycp({"--retry", "0", c.url, dir / "keep"}); // no attempt lines
        EXPECT_EQ(r.status, c.status) << c.url;
        const std::string tail = ": " + c.cause;
        EXPECT_EQ(last_line(r.err).substr(std::max<size_t>(last_line(r.err).size(), tail.size()) - tail.size()),
                  tail)
            << r.err;
        EXPECT_EQ(ft::lines_of(r.err).size(), 1u) << "one line per failure: " << r.err;
        EXPECT_EQ(r.err.find("Operation not permitted"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Unknown error"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(":pw@"), std::string::npos);
        EXPECT_EQ(ft::read_file(dir / "keep"), "precious") << c.url;
        struct stat st;
        ASSERT_EQ(stat((dir / "keep").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"keep"}) << "a temporary file was left";
    }
}

// The exit statuses that the server tables above do not reach: local files,
// a server that never answers, and FTP without ferryfs.
TEST(Ferrycp, ExitStatusesByCause)
{
    ft::TempDir dir;
    ft::write_file(dir / "src", "x");
    // A server whose answer stops after its first bytes.
    ht::server stalling;
    ASSERT_TRUE(stalling.start(dir.path()));
    struct row {
        std::vector<std::string> args;
        std::string env;
        int status;
    } rows[] = {
        {{dir / "missing", dir / "d1"}, "", 4},
        {{dir / "src", dir / "no-such-dir/d2"}, "", 3},
        {{"--checksum", "md5:" + std::string(32, '0'), dir / "src", dir / "d3"}, "", 10},
        {{stalling.url("stall"), dir / "d4"}, "HTTPC_STALL_TIMEOUT_MS=300", 9},
    };
    for (const row &rw : rows) {
        result r = run_ferrycp(rw.args, "</dev/null", rw.env);
        EXPECT_EQ(r.status, rw.status) << rw.args.back() << ": " << r.err;
    }
    if (!ft::file_exists("/mnt/fuse/ftp")) {
        result r = run_ferrycp({"ftp://u:p@127.0.0.1/f", dir / "d5"});
        EXPECT_EQ(r.status, 11) << r.err;
        EXPECT_EQ(last_line(r.err).substr(last_line(r.err).rfind(": ") + 2), "ferryfs is not mounted on /mnt/fuse");
    }
}

// The library's own report lines only with -v; the last line is the same.
TEST(Ferrycp, LibraryLinesOnlyWhenVerbose)
{
    ft::TempDir www, dir;
    http_server server(www.path());
    ASSERT_NE(server.port(), 0);
    result quiet = run_ferrycp({server.url("missing"), dir / "x"});
    result verbose = run_ferrycp({"-v", server.url("missing"), dir / "x"});
    EXPECT_EQ(quiet.status, 4);
    EXPECT_EQ(verbose.status, 4);
    EXPECT_EQ(ft::lines_of(quiet.err).size(), 1u) << quiet.err;
    EXPECT_NE(verbose.err.find("ERROR(libferry)"), std::string::npos) << verbose.err;
    EXPECT_EQ(last_line(verbose.err), last_line(quiet.err));
    EXPECT_EQ(verbose.out, "");
}

// --cacert names the authority that a server's certificate is checked
// against; --stall-timeout and --connect-timeout set the HTTP limits.
TEST(Ferrycp, CacertAndTimeouts)
{
    ft::TempDir www, dir, ca_dir;
    ht::test_ca ca;
    ASSERT_TRUE(ca.make(ca_dir.path()));
    http_server tls(www.path(), "--cert '" + ca.cert_pem + "' --key '" + ca.key_pem + "'", true);
    ASSERT_NE(tls.port(), 0);
    ft::write_file(www / "f", "over TLS");
    ht::server stalling;
    ASSERT_TRUE(stalling.start(dir.path()));
    struct row {
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {{"--cacert", ca.ca_pem, tls.url("f"), dir / "ok"}, 0},
        {{"--cacert", ca_dir / "missing.pem", tls.url("f"), dir / "no-ca"}, 8},
        {{"--stall-timeout", "300", stalling.url("stall"), dir / "stalled"}, 9},
        {{"--connect-timeout", "1500", tls.url("f"), dir / "not-trusted"}, 8},
        {{"--connect-timeout", "soon", tls.url("f"), dir / "bad"}, 2},
        {{"--stall-timeout", "-1", tls.url("f"), dir / "bad"}, 2},
    };
    for (const row &rw : rows) {
        result r = run_ferrycp(rw.args);
        EXPECT_EQ(r.status, rw.status) << rw.args[0] << " " << rw.args[1] << ": " << r.err;
    }
    EXPECT_EQ(ft::read_file(dir / "ok"), "over TLS");
}

// http_proxy names the proxy (here one where nothing listens: the copy
// cannot connect), and no_proxy the hosts reached without it.
TEST(Ferrycp, ProxyVariablesAsDocumented)
{
    ft::TempDir www, dir;
    ft::write_file(www / "f", "direct");
    http_server server(www.path());
    ASSERT_NE(server.port(), 0);
    const std::string proxy = "http_proxy=http://127.0.0.1:" + std::to_string(ht::unused_port());
    result r = run_ferrycp({server.url("f"), dir / "via-proxy"}, "</dev/null", proxy + " no_proxy=");
    EXPECT_EQ(r.status, 7) << r.err;
    r = run_ferrycp({server.url("f"), dir / "direct"}, "</dev/null", proxy + " no_proxy=127.0.0.1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(dir / "direct"), "direct");
}

// "*" as the password asks for it at a terminal, whatever the protocol;
// where nothing may ask, nothing is sent and the run fails as a login.
TEST(Ferrycp, StarAsksForThePassword)
{
    ft::TempDir www, dir;
    ft::write_file(www / "f", "behind a password");
    http_server server(www.path(), "--user op --password pw");
    ASSERT_NE(server.port(), 0);
    const std::string url = "http://op:*@127.0.0.1:" + std::to_string(server.port()) + "/f";
    const std::string got = dir / "got";
    ft::PtyChild child([&] {
        execl(FERRYCP_PATH, "ferrycp", url.c_str(), got.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    ASSERT_TRUE(child.expect("Source password (control-c to cancel): []?", 20000)) << ft::escaped(child.output());
    child.send("pw\r");
    const int st = child.wait(20000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << ft::escaped(child.output());
    EXPECT_EQ(ft::read_file(got), "behind a password");

    result r = run_ferrycp({url, dir / "never"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(last_line(r.err), "ferrycp: " + url + " -> " + dir / "never" + ": password needed");
    EXPECT_FALSE(ft::file_exists(dir / "never"));
}

// ferrycp with its standard output a pipe (read by cat).
result run_into_pipe(const std::vector<std::string> &args)
{
    ft::TempDir io;
    result r;
    ft::run_shell("( " + quoted(args) + " </dev/null 2>'" + io / "err" + "'; echo $? >'" + io / "status" +
                  "' ) | cat >'" + io / "out" + "'");
    r.status = std::atoi(ft::read_file(io / "status").c_str());
    r.out = ft::read_file(io / "out");
    r.err = ft::read_file(io / "err");
    return r;
}

// "-" as the destination is written as the bytes arrive: a server that
// sends its first bytes and then falls silent has them on the pipe, and the
// run still fails.
TEST(Ferrycp, StandardOutputGetsTheBytesAsTheyArrive)
{
    ft::TempDir www;
    const std::string data = ft::pattern_bytes(1 << 20, 9);
    ft::write_file(www / "f.bin", data);
    ht::server server;
    ASSERT_TRUE(server.start(www.path()));
    result r = run_into_pipe({"--stall-timeout", "500", server.url("stall"), "-"});
    EXPECT_EQ(r.status, 9) << r.err;
    EXPECT_EQ(r.out.size(), 10u) << "the bytes that arrived before the silence";
    EXPECT_NE(last_line(r.err).find(": timed out"), std::string::npos) << r.err;

    r = run_into_pipe({server.url("files/f.bin"), "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == data) << r.out.size();
}

TEST(Ferrycp, UnknownHostIsNamed)
{
    ft::TempDir scratch, dir;
    if (geteuid() != 0 || !ht::isolate_name_lookup(scratch.path()))
        GTEST_SKIP() << "needs root for a private name lookup (no query may leave the machine)";
    result r = run_ferrycp({"http://no-such-host.invalid/f", dir / "x"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(last_line(r.err), "ferrycp: http://no-such-host.invalid/f -> " + dir / "x" + ": host not found");
}

TEST(Ferrycp, HttpUpload)
{
    ft::TempDir www, dir;
    std::string data = ft::pattern_bytes(100000, 11);
    ft::write_file(dir / "up.bin", data);
    http_server server(www.path());
    ASSERT_NE(server.port(), 0);
    const char *answer_file = "/tmp/httpc_upload_response.txt";
    bool answer_file_was_there = ft::file_exists(answer_file);
    result r = run_ferrycp({dir / "up.bin", server.url("stored.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(www / "stored.bin"), data);
    // Checked before it is sent: the bytes sent are the ones checked.
    r = run_ferrycp({"--checksum", "sha256:" + sha256_of(dir / "up.bin"), dir / "up.bin", server.url("checked.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(www / "checked.bin"), data);
    r = run_ferrycp({"--checksum", "sha256:" + std::string(64, '0'), dir / "up.bin", server.url("never.bin")});
    EXPECT_EQ(r.status, 10);
    EXPECT_FALSE(ft::file_exists(www / "never.bin"));
    if (!answer_file_was_there)
        unlink(answer_file); // the server's answer to the upload; not the test's to keep
}

TEST(Ferrycp, VerifiedCopies)
{
    ft::TempDir dir;
    const std::string data = ft::pattern_bytes(1 << 20, 5);
    ft::write_file(dir / "src", data);
    const std::string right = sha256_of(dir / "src");
    const std::string wrong = std::string(63, '0') + "1";

    // A wrong digest leaves an existing destination as it was and a missing one missing.
    ft::write_file(dir / "old", "old bytes");
    ASSERT_EQ(chmod((dir / "old").c_str(), 0600), 0);
    for (const char *dest : {"old", "new"}) {
        result r = run_ferrycp({"--checksum", "sha256:" + wrong, dir / "src", dir / dest});
        EXPECT_EQ(r.status, 10);
        EXPECT_EQ(last_line(r.err), "ferrycp: " + dir / "src" + " -> " + dir / dest +
                                        ": checksum mismatch: expected sha256:" + wrong + ", got sha256:" + right);
    }
    EXPECT_EQ(ft::read_file(dir / "old"), "old bytes");
    EXPECT_FALSE(ft::file_exists(dir / "new"));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"old", "src"}));

    // The right one (upper-case hex too) puts the copy in place, keeping the replaced file's mode.
    std::string upper = right;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    result r = run_ferrycp({dir / "src", dir / "old", "--checksum", "SHA256:" + upper, "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(ft::read_file(dir / "old"), data);
    struct stat st;
    ASSERT_EQ(stat((dir / "old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // --print-checksum prints what sha256sum prints for the result; md5 as md5sum does.
    r = run_ferrycp({"--print-checksum", dir / "src", dir / "printed"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, sha256_of(dir / "printed") + "  " + dir / "printed" + "\n");
    r = run_ferrycp({"--print-checksum=md5", dir / "src", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == data) << "the digest never joins the data";
    ft::TempDir io;
    ft::run_shell("md5sum < '" + dir / "src" + "' | cut -c1-32 > '" + io / "md5" + "'");
    EXPECT_NE(r.err.find(ft::lines_of(ft::read_file(io / "md5")).at(0) + "  -\n"), std::string::npos) << r.err;
}

// A destination that is a link to a regular file: the file it points to is
// replaced and the link stays a link.
TEST(Ferrycp, LinkDestinationStaysALink)
{
    ft::TempDir dir;
    ft::write_file(dir / "src", "new contents");
    ft::write_file(dir / "target", "old");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    result r = run_ferrycp({dir / "src", dir / "link"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ft::read_file(dir / "target"), "new contents");
}

// A user who may replace another's file (a directory open to all) but not
// give the copy that file's owner gets no set-user-ID bit on it, nor the
// set-group-ID bit where the group could not be kept either: the bits
// belonged to the old owner and group. Nor does the file open further than
// the source.
TEST(Ferrycp, ReplacedFileKeepsNoSetIdBitsForAnOwnerItCannotKeep)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to copy as another user";
    ft::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ft::write_file(dir / "src", "new contents");
    ASSERT_EQ(chown((dir / "src").c_str(), 65534, 65534), 0);
    const struct {
        const char *what;
        gid_t group;     // of the replaced file; 65534 is the copier's own
        mode_t src_mode; // of the source
        mode_t want;
    } rows[] = {
        {"group not the copier's", 0, 0644, 0744},
        {"group the copier's", 65534, 0644, 02744},
        {"private source", 0, 0600, 0700},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(chmod((dir / "src").c_str(), r.src_mode), 0);
        ft::write_file(dir / "target", "old");
        ASSERT_EQ(chown((dir / "target").c_str(), 0, r.group), 0);
        ASSERT_EQ(chmod((dir / "target").c_str(), 06755), 0);
        const int status = ft::run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                         quoted({"-q", "-f", dir / "src", dir / "target"}) + " </dev/null");
        if (status == 126)
            GTEST_SKIP() << "the user nobody cannot run the ferrycp under test";
        ASSERT_EQ(status, 0);
        struct stat st;
        ASSERT_EQ(stat((dir / "target").c_str(), &st), 0);
        EXPECT_EQ(ft::read_file(dir / "target"), "new contents");
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, r.want);
    }
}

// Without -f, on a terminal, the question is about the decoded path the copy
// writes; "no" leaves everything as it was and creates nothing.
TEST(Ferrycp, OverwriteQuestionIsAboutTheDecodedPath)
{
    ft::TempDir dir;
    ft::write_file(dir / "src", "new");
    ft::write_file(dir / "my file.txt", "old");
    ft::write_file(dir / "target", "old target");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    struct row {
        std::string dest_arg, written;
        const char *answer;
        std::string after;
    };
    for (const row &c : {row{dir / "my%20file.txt", dir / "my file.txt", "n\r", "old"},
                         row{dir / "link", dir / "target", "n\r", "old target"},
                         row{dir / "my%20file.txt", dir / "my file.txt", "y\r", "new"}}) {
        const std::string src = dir / "src";
        ft::PtyChild child([&] {
            execl(FERRYCP_PATH, "ferrycp", src.c_str(), c.dest_arg.c_str(), static_cast<char *>(nullptr));
            return 127;
        });
        ASSERT_TRUE(child.expect("Do you want to overwrite", 20000)) << child.output();
        child.send(c.answer);
        int st = child.wait(20000);
        EXPECT_TRUE(WIFEXITED(st)) << child.output();
        EXPECT_EQ(ft::read_file(c.written), c.after) << c.dest_arg;
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"link", "my file.txt", "src", "target"}))
            << "a file was created to ask about it";
    }
}

// A signal that ends a copy while a process it started has turned the
// terminal's echo off (ssh asking for a password) leaves the terminal as the
// copy found it.
TEST(Ferrycp, SignalLeavesTheTerminalAsItWas)
{
    ft::TempDir www, dir;
    ft::write_file(www / "slow.bin", ft::pattern_bytes(3 << 20, 8));
    http_server server(www.path(), "--rate 500000");
    ASSERT_NE(server.port(), 0);
    const std::string url = server.url("slow.bin"), got = dir / "got";
    ft::PtyChild child([&] {
        execl(FERRYCP_PATH, "ferrycp", url.c_str(), got.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    ASSERT_TRUE(child.expect("/s  ", 20000)) << ft::escaped(child.output());
    struct termios t = child.settings();
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    child.change_settings(t);
    kill(child.pid(), SIGTERM);
    const int st = child.wait(20000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGTERM) << ft::escaped(child.output());
    EXPECT_TRUE(ft::same_settings(child.settings(), child.initial_settings()));
}

TEST(Ferrycp, ProgressLineOnATerminalOnly)
{
    ft::TempDir www, dir;
    const std::string data = ft::pattern_bytes(3 << 20, 8);
    ft::write_file(www / "slow.bin", data);
    http_server server(www.path(), "--rate 1500000");
    ASSERT_NE(server.port(), 0);
    const std::string url = server.url("slow.bin");
    const std::string got = dir / "got";
    ft::PtyChild child([&] {
        execl(FERRYCP_PATH, "ferrycp", url.c_str(), got.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    // Bytes, total, percentage, rate and time left: the server tells the size.
    ASSERT_TRUE(child.expect(" / 3.0 MiB  ", 20000)) << ft::escaped(child.output());
    ASSERT_TRUE(child.expect("%  ", 5000)) << ft::escaped(child.output());
    ASSERT_TRUE(child.expect("/s  ", 5000)) << ft::escaped(child.output());
    ASSERT_TRUE(child.expect(" left", 5000)) << ft::escaped(child.output());
    int st = child.wait(30000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << ft::escaped(child.output());
    EXPECT_EQ(ft::read_file(got), data);
    // Nothing is drawn before the first byte: no "0 B" line.
    EXPECT_EQ(child.output().find("\r0 B"), std::string::npos) << ft::escaped(child.output());
    // Erased before anything else is written: nothing of it after the last erase.
    const std::string screen = child.output();
    const size_t erase = screen.rfind("\r\x1b[K");
    ASSERT_NE(erase, std::string::npos) << ft::escaped(screen);
    EXPECT_EQ(screen.find("/s  ", erase), std::string::npos) << ft::escaped(screen);
    EXPECT_NE(screen.find("ferrycp: " + url + " -> " + got + ": copied\r\n", erase), std::string::npos)
        << ft::escaped(screen);
    EXPECT_EQ(screen.find('!'), std::string::npos) << ft::escaped(screen);

    // On a file: no progress text at all.
    result r = run_ferrycp({url, dir / "again"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_line(r.err), "ferrycp: " + url + " -> " + dir / "again" + ": copied");
    EXPECT_EQ(r.err.find("/s  "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('!'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\n\n"), std::string::npos) << r.err;
}

// Data copied onto the terminal itself get no progress line mixed in.
TEST(Ferrycp, NoProgressLineOverDataOnTheTerminal)
{
    ft::TempDir dir;
    ft::write_file(dir / "text", "plain text\n");
    const std::string src = dir / "text";
    ft::PtyChild child([&] {
        execl(FERRYCP_PATH, "ferrycp", src.c_str(), "-", static_cast<char *>(nullptr));
        return 127;
    });
    const int st = child.wait(20000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << ft::escaped(child.output());
    EXPECT_NE(child.output().find("plain text"), std::string::npos) << ft::escaped(child.output());
    EXPECT_EQ(child.output().find("100%"), std::string::npos) << ft::escaped(child.output());
}

// An upload's progress knows its total from the source.
TEST(Ferrycp, UploadProgressShowsThePercentage)
{
    ft::TempDir www, dir;
    const std::string data = ft::pattern_bytes(2 << 20, 6);
    ft::write_file(dir / "up.bin", data);
    http_server server(www.path());
    ASSERT_NE(server.port(), 0);
    const std::string src = dir / "up.bin", url = server.url("up.bin");
    ft::PtyChild child([&] {
        execl(FERRYCP_PATH, "ferrycp", src.c_str(), url.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    EXPECT_TRUE(child.expect("2.0 MiB / 2.0 MiB  100%", 20000)) << ft::escaped(child.output());
    const int st = child.wait(20000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << ft::escaped(child.output());
    EXPECT_EQ(ft::read_file(www / "up.bin"), data);
    unlink("/tmp/httpc_upload_response.txt");
}

// The user name offered is the login name unless AAA_USER says otherwise.
TEST(Ferrycp, OffersTheLoginNameAsUser)
{
    ft::TempDir dir;
    const passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string login = pw->pw_name, out = dir / "out";
    for (const std::string &aaa : {std::string(), std::string("operator7")}) {
        ft::PtyChild child([&] {
            if (aaa.empty())
                unsetenv("AAA_USER");
            else
                setenv("AAA_USER", aaa.c_str(), 1);
            execl(FERRYCP_PATH, "ferrycp", "scp:///x", out.c_str(), static_cast<char *>(nullptr));
            return 127;
        });
        const std::string offered = aaa.empty() ? login : aaa;
        // scp asks for the user once the host had to be asked.
        ASSERT_TRUE(child.expect("(control-c to cancel)", 20000)) << ft::escaped(child.output());
        child.send("127.0.0.1\r");
        EXPECT_TRUE(child.expect("Source username (control-c to cancel): [" + offered + "]?", 20000))
            << ft::escaped(child.output());
        child.send("\x03");
        int st = child.wait(20000);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGINT) << ft::escaped(child.output());
        EXPECT_FALSE(ft::file_exists(out));
    }
}

// Signals in the middle of a transfer: the destination stays as it was, no
// temporary file is left, the exit status is 128 + the signal.
TEST(Ferrycp, SignalsEndACopyCleanly)
{
    ft::TempDir www, dir;
    ft::write_file(www / "slow.bin", ft::pattern_bytes(8 << 20, 2));
    http_server server(www.path(), "--user op --password s3cret --rate 1000000");
    ASSERT_NE(server.port(), 0);
    const std::string url = "http://op:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/slow.bin";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ft::write_file(dir / "keep", "precious");
        background run({url, dir / "keep"});
        // Wait for the transfer's new (unnamed) file to grow beside the destination.
        bool growing = false;
        for (int i = 0; i < 1500 && !growing; ++i) {
            growing = ferrycp_test::holds_file_in(run.pid, dir.path(), 100000);
            usleep(20000);
        }
        ASSERT_TRUE(growing) << run.err();
        // Other users see no password in the command line.
        std::string cmdline = ft::read_file("/proc/" + std::to_string(run.pid) + "/cmdline");
        EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
        EXPECT_NE(cmdline.find("op:*@127.0.0.1"), std::string::npos) << cmdline;

        kill(run.pid, sig);
        int st = run.wait();
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 128 + sig);
        EXPECT_EQ(ft::read_file(dir / "keep"), "precious");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"keep"});
        EXPECT_NE(last_line(run.err()).find(": interrupted by SIG"), std::string::npos) << run.err();
    }
}

// Standard input is streamed into the destination's new file as it comes;
// a signal while the source has not ended still cleans up and ends with 130.
TEST(Ferrycp, SignalWhileStandardInputIsRead)
{
    ft::TempDir dir, in_dir;
    const std::string fifo = in_dir / "in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ft::write_file(dir / "keep", "precious");
    background run({"-", dir / "keep"}, fifo);
    const int writer = open(fifo.c_str(), O_WRONLY); // meets the reader's open
    ASSERT_GE(writer, 0);
    const std::string part = ft::pattern_bytes(5000, 3);
    ASSERT_EQ(write(writer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // The bytes written so far are in the new file before the source ends.
    bool streamed = false;
    for (int i = 0; i < 500 && !streamed; ++i) {
        streamed = ferrycp_test::holds_file_in(run.pid, dir.path(), static_cast<off_t>(part.size()));
        usleep(20000);
    }
    EXPECT_TRUE(streamed) << run.err();
    kill(run.pid, SIGINT);
    const int st = run.wait();
    close(writer);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGINT) << run.err();
    EXPECT_EQ(ft::read_file(dir / "keep"), "precious");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"keep"});
}

// FTP through the mount namespace: /mnt/fuse/ftp exists only in this test
// process's private mount namespace (and in the ferrycp it starts).
class FerrycpMounted : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private mount namespace (unshare)";
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("ferrytest", "/mnt", "tmpfs", 0, "size=32m"), 0) << std::strerror(errno);
        ASSERT_EQ(ft::run_shell("mkdir -p /mnt/fuse/ftp/srv '/mnt/fuse/ftp/alice:s3cret@srv'"), 0);
    }
};

TEST_F(FerrycpMounted, FtpBothWaysAndTheMaskedPassword)
{
    ft::TempDir dir;
    std::string data = ft::pattern_bytes(70000, 5);
    ft::write_file(dir / "local", data);
    result r = run_ferrycp({dir / "local", "ftp://srv/dir/up"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file("/mnt/fuse/ftp/srv/dir%2fup"), data);
    r = run_ferrycp({"ftp://srv/dir/up", dir / "back"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::read_file(dir / "back"), data);

    r = run_ferrycp({"-v", "ftp://bob:hunter2@nohost/f", dir / "x"}); // -v: the library's lines too
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("fopen(/mnt/fuse/ftp/bob:*@nohost/f, rb)"), std::string::npos) << r.err;
    EXPECT_EQ(last_line(r.err), "ferrycp: ftp://bob:*@nohost/f -> " + dir / "x" + ": No such file or directory");
    EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos);
}

// The mount's file size is the total of an FTP download.
TEST_F(FerrycpMounted, FtpProgressShowsThePercentage)
{
    ft::TempDir dir;
    ft::write_file("/mnt/fuse/ftp/alice:s3cret@srv/big", ft::pattern_bytes(3 << 20, 2));
    const std::string got = dir / "got";
    ft::PtyChild child([&got] {
        execl(FERRYCP_PATH, "ferrycp", "ftp://alice:s3cret@srv/big", got.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    EXPECT_TRUE(child.expect("3.0 MiB / 3.0 MiB  100%", 20000)) << ft::escaped(child.output());
    const int st = child.wait(20000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << ft::escaped(child.output());
}

TEST_F(FerrycpMounted, AsksForTheUserNameAndPasswordAtATerminal)
{
    ft::TempDir dir;
    ft::write_file("/mnt/fuse/ftp/alice:s3cret@srv/f", "from alice's account");
    const std::string got = dir / "got";
    ft::PtyChild child([&got] {
        execl(FERRYCP_PATH, "ferrycp", "ftp://srv/f", got.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    ASSERT_TRUE(child.expect("Source username (control-c to cancel): [anonymous]?", 20000)) << child.output();
    child.send("alice\r");
    ASSERT_TRUE(child.expect("Source password (control-c to cancel): []?", 20000)) << child.output();
    child.send("s3cret\r");
    int st = child.wait(20000);
    const std::string screen = child.output();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << screen;
    EXPECT_EQ(ft::read_file(dir / "got"), "from alice's account");
    EXPECT_EQ(screen.find("s3cret"), std::string::npos) << "the typed password was echoed or shown";
    EXPECT_NE(screen.find("ferrycp: ftp://srv/f -> " + dir / "got" + ": copied"), std::string::npos) << screen;
}

} // namespace

// Root copies into a new name in a shared sticky directory while another
// user plants there, mid-copy, a symbolic link of that name to a root-only
// file: the copy must take the name itself (the link), never the file the
// link points to. Runs in a private mount namespace on a tmpfs of its own.
TEST(FerrycpShared, LinkPlantedMidCopyNeverRedirectsTheReplacement)
{
    if (geteuid() != 0 || getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr), 0);
    ft::TempDir top;
    ASSERT_EQ(mount("ferryrace", top.path().c_str(), "tmpfs", 0, "size=64m,mode=0755"), 0) << std::strerror(errno);
    const std::string shared = top / "shared", vault = top / "vault", secret = top / "vault/secret";
    ASSERT_EQ(ft::run_shell("mkdir -m 1777 '" + shared + "' && mkdir -m 0700 '" + vault + "'"), 0);
    ft::write_file(secret, "root only\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);

    ft::TempDir www;
    const std::string data = ft::pattern_bytes(3 << 20, 9);
    ft::write_file(www / "slow.bin", data);
    http_server server(www.path(), "--rate 1500000");
    ASSERT_NE(server.port(), 0);
    background run({"-f", "-q", server.url("slow.bin"), shared + "/new.bin"});

    // The copy is under way once ferrycp holds a file in the shared directory.
    bool writing = false;
    for (int i = 0; i < 500 && !writing; ++i) {
        writing = ferrycp_test::holds_file_in(run.pid, shared, 1);
        usleep(20000);
    }
    ASSERT_TRUE(writing) << run.err();
    ASSERT_EQ(ft::run_shell("setpriv --reuid=nobody --regid=nogroup --clear-groups ln -s '" + secret + "' '" + shared +
                            "/new.bin'"),
              0);

    int st = run.wait(60000);
    ASSERT_TRUE(WIFEXITED(st)) << st << run.err();
    EXPECT_TRUE(ft::read_file(secret) == "root only\n") << "the copy followed the planted link";
    struct stat sst;
    ASSERT_EQ(stat(secret.c_str(), &sst), 0);
    EXPECT_EQ(sst.st_mode & 0777, 0600u);
    if (WEXITSTATUS(st) == 0) {
        struct stat lst;
        ASSERT_EQ(lstat((shared + "/new.bin").c_str(), &lst), 0);
        EXPECT_TRUE(S_ISREG(lst.st_mode));
        EXPECT_TRUE(ft::read_file(shared + "/new.bin") == data);
    }
    // No staging name of ferrycp's own is left in the shared directory.
    for (const std::string &n : names_in(shared))
        EXPECT_EQ(n.rfind(".ferry-", 0), std::string::npos) << n;
}

// ---- flaky links: retries, continued downloads, kept partial files ------------

namespace
{

// The hostile server's log: one entry a GET, with its Range ("-": none), its
// time, and the body bytes it sent (-1 while not counted, or not a file).
struct served {
    std::string path, range;
    double at = 0;
    long long sent = -1;
};

std::vector<served> served_log(const std::string &file)
{
    std::vector<served> out;
    for (const std::string &line : ft::lines_of(ft::read_file(file))) {
        char path[512], range[128];
        double t;
        long long n;
        size_t serial;
        if (std::sscanf(line.c_str(), "GET %511s range=%127s t=%lf n=%zu", path, range, &t, &serial) == 4) {
            out.resize(std::max(out.size(), serial));
            out[serial - 1] = {path, range, t, -1};
        } else if (std::sscanf(line.c_str(), "sent %lld n=%zu", &n, &serial) == 2) {
            out.resize(std::max(out.size(), serial));
            out[serial - 1].sent = n;
        }
    }
    return out;
}

// The log once the server has written the byte count of its last answer (it
// does so after the last byte went out, so a client may be done first).
std::vector<served> settled_log(const std::string &file)
{
    std::vector<served> log = served_log(file);
    for (int i = 0; i < 250 && !log.empty() && log.back().sent < 0; ++i) {
        usleep(20000);
        log = served_log(file);
    }
    return log;
}

long long total_sent(const std::vector<served> &log)
{
    long long n = 0;
    for (const served &s : log)
        n += s.sent > 0 ? s.sent : 0;
    return n;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::vector<std::string> partial_files_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const std::string &n : names_in(dir))
        if (n.rfind(".ferry-partial-", 0) == 0)
            out.push_back(n);
    return out;
}

constexpr size_t MiB = 1024 * 1024;

} // namespace

// A connection cut after every MiB: each retry asks for the rest, the result
// is byte-exact, the server sends little more than the file, and each failed
// attempt is one line (a file, and standard output onto a file, which gets
// the copy once it is whole). Standard output onto a pipe, which gets the
// bytes as they arrive, is never written twice: once it has bytes, the copy
// fails instead.
TEST(FerrycpFlaky, RetryContinuesABrokenDownloadFromItsBytes)
{
    ft::TempDir www, dir;
    const std::string data = ft::pattern_bytes(4 * MiB, 3);
    ft::write_file(www / "f.bin", data);
    for (const std::string &dest : {dir / "got.bin", std::string("-")}) {
        unlink((www / "log").c_str());
        http_server server(www.path(), "--cut-every " + std::to_string(MiB) + " --log '" + www / "log" + "'");
        ASSERT_NE(server.port(), 0);
        result r = run_ferrycp({"--retry", "10", server.url("f.bin"), dest});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE((dest == "-" ? r.out : ft::read_file(dest)) == data) << dest;
        const std::vector<served> log = settled_log(www / "log");
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[0].range, "-");
        for (size_t i = 1; i < log.size(); ++i)
            EXPECT_EQ(log[i].range, "bytes=" + std::to_string(i * MiB) + "-");
        EXPECT_LE(total_sent(log), static_cast<long long>(data.size() * 12 / 10));
        EXPECT_EQ(count_of(r.err, "ferrycp: attempt "), 3u) << r.err; // one line a failed attempt
    }
    {
        unlink((www / "log").c_str());
        http_server server(www.path(), "--cut-every " + std::to_string(MiB) + " --log '" + www / "log" + "'");
        ASSERT_NE(server.port(), 0);
        result r = run_into_pipe({"--retry", "10", server.url("f.bin"), "-"});
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_FALSE(r.out.empty());
        EXPECT_LE(r.out.size(), MiB);
        EXPECT_TRUE(data.compare(0, r.out.size(), r.out) == 0) << "standard output got other bytes";
        EXPECT_NE(r.err.find("not tried again: the destination stream already received bytes"), std::string::npos)
            << r.err;
        EXPECT_EQ(settled_log(www / "log").size(), 1u);
    }
}

// What cannot be continued safely starts over, byte-exact: a weak ETag, a
// server that answers a Range with the whole file, a file that changed
// between the attempts.
TEST(FerrycpFlaky, WhatCannotBeContinuedStartsOver)
{
    struct row {
        const char *mode;
        const char *second_range; // the second request's Range
        bool replaced;            // the result is the server's new file
    } rows[] = {
        {"--weak-etag", "-", false},
        {"--range-200", "bytes=1500000-", false},
        {"--swap-after-cut", "bytes=1500000-", true},
    };
    for (const row &rw : rows) {
        ft::TempDir www, dir;
        const std::string data = ft::pattern_bytes(3000000, 5), next = ft::pattern_bytes(2500000, 6);
        ft::write_file(www / "f.bin", data);
        ft::write_file(www / "f.bin.next", next);
        http_server server(www.path(),
                           std::string("--cut-first 1500000 ") + rw.mode + " --log '" + www / "log" + "'");
        ASSERT_NE(server.port(), 0);
        result r = run_ferrycp({"--retry", "3", server.url("f.bin"), dir / "got.bin"});
        EXPECT_EQ(r.status, 0) << rw.mode << r.err;
        EXPECT_TRUE(ft::read_file(dir / "got.bin") == (rw.replaced ? next : data)) << rw.mode;
        const std::vector<served> log = settled_log(www / "log");
        ASSERT_GE(log.size(), 2u) << rw.mode;
        EXPECT_EQ(log[1].range, rw.second_range) << rw.mode;
        // The second answer was the whole (new) file, not a part to stitch.
        EXPECT_EQ(log[1].sent, static_cast<long long>(rw.replaced ? next.size() : data.size())) << rw.mode;
    }
}

// Retry-After is waited for; a status that stays is tried N+1 times and then
// named; a missing file is never tried again.
TEST(FerrycpFlaky, StatusAnswersAndTheirRetries)
{
    ft::TempDir www, dir;
    ft::write_file(www / "f.bin", "content\n");
    struct row {
        const char *server_args, *path;
        int status;
        size_t requests;
        const char *in_last_line;
    } rows[] = {
        {"--first-429 2", "f.bin", 0, 2, "copied"},
        {"", "status/503", 1, 3, "503"},
        {"", "missing.bin", 4, 1, "404"},
    };
    for (const row &rw : rows) {
        unlink((www / "log").c_str());
        http_server server(www.path(), std::string(rw.server_args) + " --log '" + www / "log" + "'");
        ASSERT_NE(server.port(), 0);
        result r = run_ferrycp({"--retry", "2", server.url(rw.path), dir / "got"});
        EXPECT_EQ(r.status, rw.status) << rw.path << r.err;
        EXPECT_NE(last_line(r.err).find(rw.in_last_line), std::string::npos) << r.err;
        const std::vector<served> log = served_log(www / "log");
        EXPECT_EQ(log.size(), rw.requests) << rw.path;
        if (rw.status == 0 && log.size() == 2) {
            EXPECT_GE(log[1].at - log[0].at, 2.0) << "the next attempt came before Retry-After";
        }
    }
}

// --continue: a run ended by SIGTERM half way keeps its bytes beside the
// destination; the next run asks for the rest only, or starts over when the
// server's file changed meanwhile; the partial file goes once the copy is
// whole, and the destination never holds a part.
TEST(FerrycpFlaky, ContinueAcrossRunsKeepsOnlyWhatStillMatches)
{
    ft::TempDir www, dir;
    const std::string data = ft::pattern_bytes(4 * MiB, 7);
    ft::write_file(www / "f.bin", data);
    http_server server(www.path(), "--rate " + std::to_string(MiB) + " --log '" + www / "log" + "'");
    ASSERT_NE(server.port(), 0);
    const std::string dest = dir / "got.bin";

    // Runs ferrycp --continue and ends it with SIGTERM once half the file is
    // kept; returns the kept size.
    auto interrupted_run = [&]() -> long long {
        background run({"--continue", "-q", server.url("f.bin"), dest});
        long long kept = 0;
        for (int i = 0; i < 1500 && kept < static_cast<long long>(2 * MiB); ++i) {
            usleep(20000);
            for (const std::string &n : partial_files_in(dir.path())) {
                struct stat st;
                if (n.find(".info") == std::string::npos && stat((dir / n).c_str(), &st) == 0)
                    kept = st.st_size;
            }
        }
        kill(run.pid, SIGTERM);
        const int st = run.wait(10000);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 143) << st << run.err();
        EXPECT_NE(access(dest.c_str(), F_OK), 0) << "the destination got a part";
        EXPECT_EQ(partial_files_in(dir.path()).size(), 2u); // the bytes and their validator
        return kept;
    };

    const long long kept = interrupted_run();
    ASSERT_GE(kept, static_cast<long long>(2 * MiB));
    result r = run_ferrycp({"--continue", "-q", server.url("f.bin"), dest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ft::read_file(dest) == data);
    std::vector<served> log = settled_log(www / "log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().range.rfind("bytes=", 0), 0u) << log.back().range;
    EXPECT_GE(std::atoll(log.back().range.c_str() + 6), kept);
    EXPECT_EQ(log.back().sent, static_cast<long long>(data.size()) - std::atoll(log.back().range.c_str() + 6));
    EXPECT_TRUE(partial_files_in(dir.path()).empty());

    // The server's file changes between the runs: the kept bytes are not used.
    unlink(dest.c_str());
    interrupted_run();
    const std::string changed = ft::pattern_bytes(3 * MiB, 8);
    ft::write_file(www / "f.bin.new", changed);
    ASSERT_EQ(rename((www / "f.bin.new").c_str(), (www / "f.bin").c_str()), 0);
    r = run_ferrycp({"--continue", "-q", server.url("f.bin"), dest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ft::read_file(dest) == changed);
    log = settled_log(www / "log");
    EXPECT_EQ(log.back().sent, static_cast<long long>(changed.size())); // whole, not a stitched tail
    EXPECT_TRUE(partial_files_in(dir.path()).empty());
}
