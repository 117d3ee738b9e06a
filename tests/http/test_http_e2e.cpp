// Copies with `ferry` to and from the tests' HTTP(S) server through the real
// HTTP client. Each test runs in a private mount namespace of its own (when
// root) with a fresh /tmp, so the fixed upload answer file and the name
// lookup are the test's alone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include <memory>
#include <string>

#include "ferry.h"
#include "http_env.h"
#include "httpc.h"
#include "nyx_recorder.h"
#include "test_support.h"

namespace
{

// The server is started with this pair in SetUp. The password holds characters that have a meaning
// of their own in a URL, so a client that split the URL without care, or forgot to decode, would
// fail to log in.
const char kUser[] = "operator";
const char kPassword[] = "p@ss w/rd:%x";
// The same password as it must stand in a URL, with '@', space, '/', ':' and '%' each written as
// an escape. It has to be changed together with kPassword, since copy() searches the outputs for
// both forms.
const char kPasswordEncoded[] = "p%40ss%20w%2frd%3a%25x";

// The names in /tmp that the client could have made beside the answer file.
std::vector<std::string> answer_siblings()
{
    // Returns an empty list when /tmp cannot be opened or nothing matches, so a caller that
    // expects no siblings compares with an empty vector.
    std::vector<std::string> found;
    // substr(5) drops the leading "/tmp/" and leaves the bare file name, which is what readdir
    // reports. With the dot added, the answer file itself does not match; only names that extend
    // it with a dot and more do.
    const std::string base = std::string(http_post_response).substr(5) + ".";
    if (DIR *d = opendir("/tmp")) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(base, 0) == 0)
                found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

// What one ferry() call left behind: its return value, the text it wrote to descriptors 1 and 2,
// and the recorded log calls, one per line.
struct copy_result {
    int rc;
    std::string out, err, log;
};

// The parameter chooses the scheme: false runs a test over HTTP, true over HTTPS. SetUp has the
// server running before the test body starts, with `dir` as its root, while `local` holds the
// client's side of each copy.
class HttpCopy : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        // This has to come first. The directories are held by pointer and made only afterwards,
        // because a fresh /tmp mounted later would hide what had already been created below the
        // old one.
        isolated = ht::isolate_tmp_and_name_lookup();
        dir = std::make_unique<ft::TempDir>();
        local = std::make_unique<ft::TempDir>();
        cadir = std::make_unique<ft::TempDir>();
        ft::nyx_reset();
        ft::write_file(*dir / "small.txt", "hello, world\n");
        bool tls = GetParam();
        if (tls) {
            // A failed ASSERT leaves SetUp at once; GoogleTest then skips the test body but still
            // runs TearDown, so the environment is cleaned up in that case too.
            ASSERT_TRUE(ca.make(cadir->path()));
            // Points the client at the test's own authority, without which the server's
            // certificate is refused, as UntrustedCertificateIsNamed shows by unsetting it again.
            setenv("HTTPC_CA_FILE", ca.ca_pem.c_str(), 1);
        }
        ASSERT_TRUE(srv.start(dir->path(), tls ? &ca : nullptr, kUser, kPassword));
    }
    void TearDown() override
    {
        srv.stop();
        // Environment variables belong to the whole process and would carry over into the next
        // test, also those that a single test sets, such as the stall timeout.
        unsetenv("HTTPC_CA_FILE");
        unsetenv("HTTPC_STALL_TIMEOUT_MS");
    }

    std::string scheme() const { return GetParam() ? "https" : "http"; }

    // ferry(src, dest) on two texts, with both outputs and the log captured.
    copy_result copy(const std::string &src_text, const std::string &dest_text)
    {
        // The log recorder is shared by the whole process, so it is emptied here; a test that
        // copies several times then sees in `log` just the calls of the latest copy.
        ft::nyx_reset();
        // ferry_file_init takes a writable char pointer, hence the copies. They are declared
        // before src and dest are filled and live until both have been freed.
        std::string s = src_text, d = dest_text;
        ferry_file_t src, dest;
        copy_result r{};
        // EXPECT rather than ASSERT: the ASSERT macros return without a value and so cannot be
        // used in a function that returns a result.
        EXPECT_EQ(ferry_file_init(&src, s.data(), nullptr, 0), 0);
        EXPECT_EQ(ferry_file_init(&dest, d.data(), nullptr, 0), 0);
        {
            // Both descriptors are captured just around the call. They are put back before the
            // checks below, so a failure message from GoogleTest does not end up in the captured
            // text.
            ft::FdCapture o(1), e(2);
            r.rc = ferry(src, dest);
            r.out = o.stop();
            r.err = e.stop();
        }
        ferry_file_free(&src);
        ferry_file_free(&dest);
        for (const auto &c : ft::nyx_calls())
            r.log += c.text + "\n";
        // Every copy made through this helper also checks that the password does not show up in
        // what the program prints or logs, whether the copy succeeded or failed. The errors and
        // the log must not hold the escaped form either.
        EXPECT_EQ(r.out.find(kPassword), std::string::npos);
        EXPECT_EQ(r.err.find(kPassword), std::string::npos);
        EXPECT_EQ(r.log.find(kPassword), std::string::npos);
        EXPECT_EQ(r.err.find(kPasswordEncoded), std::string::npos);
        EXPECT_EQ(r.log.find(kPasswordEncoded), std::string::npos);
        return r;
    }

    static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

    // False when the private /tmp could not be set up. Tests that depend on the fixed answer file
    // then skip themselves, because another process could be using the same path.
    bool isolated = false;
    std::unique_ptr<ft::TempDir> dir, local, cadir;
    ht::test_ca ca;
    ht::server srv;
};

TEST_P(HttpCopy, DownloadsAreByteExact)
{
    // An empty file, a few bytes, and 6 MiB + 3 = 6291459 bytes. The odd size makes the last piece
    // a partial one whatever power of two the transfer is split by.
    struct {
        const char *name;
        std::string data;
    } cases[] = {
        {"empty.bin", ""}, {"small.bin", "some bytes\n"}, {"big.bin", ft::pattern_bytes(6 * 1024 * 1024 + 3, 9)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ft::write_file(*dir / c.name, c.data);
        std::string dest = *local / c.name;
        auto r = copy(srv.url(std::string("files/") + c.name), dest);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(ft::read_file(dest), c.data);
        // The spelling is the program's own message; the test pins the text byte for byte, so the
        // two have to change together.
        EXPECT_TRUE(has(r.out, "\nCopy is Sucessfull with HTTPC Response: 200 OK\n"));
        // A successful copy prints exactly two line ends on the error stream and nothing else, so
        // an extra diagnostic would fail here.
        EXPECT_EQ(r.err, "\n\n");
    }
    // A file in a directory: the slashes of the path reach the server plain.
    mkdir((*dir / "sub").c_str(), 0755);
    // The file's name holds a real space, while the URL below asks for it as %20.
    ft::write_file(*dir / "sub/in dir.txt", "nested");
    auto r = copy(srv.url("files/sub/in%20dir.txt"), *local / "nested");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ft::read_file(*local / "nested"), "nested");
}

TEST_P(HttpCopy, UploadDeliversBytesHeaderAndName)
{
    if (!isolated)
        GTEST_SKIP() << "needs root for a private /tmp (the upload answer file is shared)";
    // The source lies outside the server's root, so the bytes found below `uploads` can have come
    // only through the request.
    std::string src = *local / "report.bin";
    std::string data = ft::pattern_bytes(300000, 4);
    ft::write_file(src, data);
    auto r = copy(src, srv.url("upload/report.bin"));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Copy is Sucessfull with HTTPC Response: 200 OK"));
    // The server files what it receives for upload/NAME under uploads/NAME in its root, where the
    // test can compare it with the original.
    EXPECT_EQ(ft::read_file(*dir / "uploads/report.bin"), data);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body_len, 300000);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");
    // The file name sent is the source path in full, directories included, and not just its last
    // part.
    EXPECT_EQ(reqs[0].header("Content-Disposition"), "attachment; filename=\"" + src + "\"");
    EXPECT_EQ(ft::read_file(http_post_response), "stored 300000 bytes\n");
    struct stat st;
    // lstat looks at the name itself. With stat, a link to a regular file would pass the S_ISREG
    // check below.
    ASSERT_EQ(lstat(http_post_response, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The answer file is readable and writable by its owner alone, although it lies in a directory
    // that other users share.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(HttpCopy, PlantedLinkAtTheAnswerFileIsNotFollowed)
{
    if (!isolated)
        GTEST_SKIP() << "needs root for a private /tmp";
    std::string victim = *local / "victim";
    ft::write_file(victim, "must stay");
    // The link takes the answer file's name before the client runs. If the client opened that name
    // and followed it, the server's answer would replace the text in `victim`.
    ASSERT_EQ(symlink(victim.c_str(), http_post_response), 0);
    std::string src = *local / "p.bin";
    ft::write_file(src, "payload");
    auto r = copy(src, srv.url("upload/p.bin"));
    // The upload itself still succeeds; the name being taken affects just where the answer is
    // stored.
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Copy is Sucessfull with HTTPC Response: 200 OK"));
    EXPECT_EQ(ft::read_file(victim), "must stay");
    EXPECT_EQ(ft::read_file(*dir / "uploads/p.bin"), "payload");
    struct stat st;
    ASSERT_EQ(lstat(http_post_response, &st), 0);
    // The link is still there afterwards, so the client neither wrote through it nor removed it to
    // put its own file in place.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(answer_siblings(), std::vector<std::string>{});
}

// The answer file is never the source of an upload (the answer would
// overwrite what is being sent); and when another user's file holds its name,
// the answer goes to an unnamed file and nothing new is left in /tmp.
TEST_P(HttpCopy, AnswerFileIsNoSourceAndLeavesNoSibling)
{
    if (!isolated)
        GTEST_SKIP() << "needs root for a private /tmp";
    ft::write_file(http_post_response, "an earlier answer\n");
    // The source and the client's answer file are the same path here, so the copy is refused with
    // EINVAL, before the server has seen a request and with the file's content unchanged.
    auto r = copy(http_post_response, srv.url("upload/a.bin"));
    EXPECT_EQ(r.rc, EINVAL);
    EXPECT_TRUE(has(r.err, "the HTTP client's answer file")) << r.err;
    EXPECT_EQ(ft::read_file(http_post_response), "an earlier answer\n");
    EXPECT_TRUE(srv.requests().empty());

    // Gives the file to another user, which takes root; the skip at the top has already ended the
    // test where that is missing.
    ASSERT_EQ(chown(http_post_response, 65534, 65534), 0);
    std::string src = *local / "s.bin";
    ft::write_file(src, "payload");
    r = copy(src, srv.url("upload/s.bin"));
    EXPECT_EQ(r.rc, 0) << r.err;
    // The second copy takes the failure path, where the answer is an error page. It must be kept
    // away from the foreign file just like the answer to the upload that succeeded.
    r = copy(src, srv.url("elsewhere/s.bin")); // answered 404
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(ft::read_file(http_post_response), "an earlier answer\n");
    EXPECT_EQ(answer_siblings(), std::vector<std::string>{});
}

// A caller's stream as the source of an upload: what was written into it is
// sent, also what it still buffers, whether or not it has a name; the file
// behind it is never reopened (so the answer file is refused by identity).
TEST_P(HttpCopy, UploadFromACallersStream)
{
    if (!isolated)
        GTEST_SKIP() << "needs root for a private /tmp (the upload answer file is shared)";
    std::string file = *local / "s.bin";
    // The first round passes the stream with no name, the second passes it together with the path
    // of the same file.
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "stream with its file's name" : "stream alone");
        // "w+" empties the file in each round and lets the stream be read as well as written,
        // which sending its content requires.
        FILE *fp = fopen(file.c_str(), "w+");
        ASSERT_NE(fp, nullptr);
        // There is no fflush here on purpose: the text may still sit in the stdio buffer, and a
        // client that read the file by its path could find it empty.
        fputs("written, not yet flushed", fp);
        // Both strings stay alive until after the ferry_file_free calls, because the ferry_file_t
        // values are set up from their buffers.
        std::string up = srv.url("upload/s.bin"), name = named ? file : "";
        ferry_file_t src, dest;
        ASSERT_EQ(ferry_file_init(&src, named ? name.data() : nullptr, fp, 0), 0);
        ASSERT_EQ(ferry_file_init(&dest, up.data(), nullptr, 0), 0);
        int rc;
        {
            ft::FdCapture o(1), e(2);
            rc = ferry(src, dest);
        }
        EXPECT_EQ(rc, 0);
        // Compared before fclose, so it cannot be the test's own closing of the stream that
        // brought the text to the server.
        EXPECT_EQ(ft::read_file(*dir / "uploads/s.bin"), "written, not yet flushed");
        ferry_file_free(&src);
        ferry_file_free(&dest);
        // The stream stays the caller's: it is closed here, after ferry_file_free, and neither
        // that call nor ferry() may have closed it already.
        fclose(fp);
    }

    ft::write_file(http_post_response, "an earlier answer\n");
    FILE *answer = fopen(http_post_response, "r");
    ASSERT_NE(answer, nullptr);
    ferry_file_t src, dest;
    std::string up = srv.url("upload/a.bin");
    // No name is given, so the refusal cannot come from comparing paths; it has to recognise the
    // open file itself.
    ASSERT_EQ(ferry_file_init(&src, nullptr, answer, 0), 0);
    ASSERT_EQ(ferry_file_init(&dest, up.data(), nullptr, 0), 0);
    std::string err;
    {
        ft::FdCapture o(1), e(2);
        // The capture ends with this scope, and `err` is taken out before it closes so that the
        // checks below can use it.
        EXPECT_EQ(ferry(src, dest), EINVAL);
        err = e.stop();
    }
    EXPECT_TRUE(has(err, "the HTTP client's answer file")) << err;
    EXPECT_EQ(ft::read_file(http_post_response), "an earlier answer\n");
    ferry_file_free(&src);
    ferry_file_free(&dest);
    fclose(answer);
}

TEST_P(HttpCopy, CredentialsFromTheUrlAuthenticate)
{
    // The URL is put together by hand to place the credentials before the host. The escaped
    // password is needed here, since a plain '@' or '/' would end that part of the URL too early.
    std::string url =
        scheme() + "://" + kUser + ":" + kPasswordEncoded + "@" + srv.host_port() + "/auth/files/small.txt";
    std::string dest = *local / "auth.txt";
    auto r = copy(url, dest);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ft::read_file(dest), "hello, world\n");

    std::string wrong = scheme() + "://" + kUser + ":guess@" + srv.host_port() + "/auth/files/small.txt";
    // The destination is the same file as before, which now holds the first download. The 401 must
    // not truncate it or leave the server's error page in it.
    r = copy(wrong, dest);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(ft::read_file(dest), "hello, world\n") << "a refused download leaves the earlier copy as it was";
}

TEST_P(HttpCopy, MissingRemoteFileEndsInOneAndRemovesTheDownload)
{
    std::string dest = *local / "gone.bin";
    auto r = copy(srv.url("files/no-such-file"), dest);
    EXPECT_EQ(r.rc, 1);
    // The destination did not exist before the copy, so after a 404 there must be no file there at
    // all, neither empty nor holding the error page.
    EXPECT_FALSE(ft::file_exists(dest));
    auto lines = ft::lines_of(r.err);
    // Stops here when fewer lines came, because lines[0] below would otherwise index an empty
    // vector.
    ASSERT_GE(lines.size(), 3u) << r.err;
    // One failure is reported at two levels: first by the response callback, then by
    // ferry_remote_http with the final "ferry_http failed" line. Both carry the status text, and
    // the log gets it too.
    EXPECT_TRUE(has(lines[0], "(https_response_data_cb@"));
    EXPECT_TRUE(has(lines[0], "): error occurred during copy operation: HTTP response received: 404 Not Found"));
    EXPECT_TRUE(has(r.err, "(ferry_remote_http@"));
    EXPECT_TRUE(has(r.err, "): ferry_http failed: HTTP response received: 404 Not Found\n")) << r.err;
    EXPECT_TRUE(has(r.log, "error occurred during copy operation: HTTP response received: 404 Not Found"));
    EXPECT_FALSE(has(r.out, "Copy is Sucessfull"));

    // Authentication refused: the status line names it too.
    r = copy(srv.url("auth/files/small.txt"), dest);
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "): ferry_http failed: HTTP response received: 401 Unauthorized\n")) << r.err;
}

TEST_P(HttpCopy, RedirectIsFollowed)
{
    std::string dest = *local / "r.txt";
    // The server answers this path with a redirect to the file; the copy must end with the file's
    // content and not with the body of the redirect.
    auto r = copy(srv.url("redirect/small.txt"), dest);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ft::read_file(dest), "hello, world\n");
}

TEST_P(HttpCopy, RemoteToRemoteGoesThroughTheTemporaryFile)
{
    if (!isolated)
        GTEST_SKIP() << "needs root for a private /tmp (the upload answer file is shared)";
    // 2 MiB + 5 = 2097157 bytes, enough that the data passes through the temporary file in many
    // pieces.
    std::string data = ft::pattern_bytes(2 * 1024 * 1024 + 5, 11);
    ft::write_file(*dir / "orig.bin", data);
    // Counted before the copy and again at the end: the temporary file and the connections must
    // all have been closed by the time ferry() returns.
    int fds_before = ft::count_open_fds();
    auto r = copy(srv.url("files/orig.bin"), srv.url("upload/copy.bin"));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ft::read_file(*dir / "uploads/copy.bin"), data);
    auto reqs = srv.requests();
    // Exactly one download followed by one upload. A retry or a redirect would add a request and
    // shift the indexes used below.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[1].method, "POST");
    // The upload named the temporary file by its descriptor path.
    EXPECT_TRUE(has(reqs[1].header("Content-Disposition"), "filename=\"/proc/" + std::to_string(getpid()) + "/fd/"));
    EXPECT_EQ(ft::count_open_fds(), fds_before);
}

TEST_P(HttpCopy, UnreachableServersEndInOne)
{
    std::string dest = *local / "none.bin";
    // Nothing listens on this port, so the connection is refused at once and no timeout is
    // involved.
    std::string refused = scheme() + "://127.0.0.1:" + std::to_string(ht::unused_port()) + "/files/small.txt";
    auto r = copy(refused, dest);
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "error occurred during copy operation: could not connect to server")) << r.err;
    EXPECT_TRUE(has(r.err, "HTTPC response: ")) << r.err;
    EXPECT_TRUE(has(r.err, "): ferry_http failed: could not connect to server\n")) << r.err;
    // The return value 1 is not an errno. Printed through strerror it would read as the text of
    // EPERM, so that text must not appear as the reason.
    EXPECT_FALSE(has(r.err, "ferry_http failed: " + std::string(strerror(1))));

    // Lowers the limit for a transfer that makes no progress to 700 ms, so that the stalled
    // request ends quickly. It must be set before the copy; TearDown removes it.
    setenv("HTTPC_STALL_TIMEOUT_MS", "700", 1);
    r = copy(srv.url("stall"), dest);
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "error occurred during copy operation: timed out")) << r.err;
    EXPECT_TRUE(has(r.err, "): ferry_http failed: timed out\n")) << r.err;
    EXPECT_FALSE(ft::file_exists(dest));

    // The skip stands this far down so that the two cases above still run without root.
    if (!isolated)
        GTEST_SKIP() << "an unknown host needs a private name lookup (root)";
    // The .invalid domain is reserved and does not exist, so this failure is one of name lookup
    // and not of the connection.
    r = copy(scheme() + "://no-such-host.invalid/files/small.txt", dest);
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "error occurred during copy operation: host name could not be resolved")) << r.err;
    EXPECT_TRUE(has(r.err, "): ferry_http failed: host name could not be resolved\n")) << r.err;
}

TEST_P(HttpCopy, UntrustedCertificateIsNamed)
{
    if (!GetParam())
        GTEST_SKIP() << "TLS only";
    // SetUp has named the test CA in this variable; without it the server's certificate has no
    // known issuer and the handshake must fail.
    unsetenv("HTTPC_CA_FILE"); // the test CA is not in the system's store
    auto r = copy(srv.url("files/small.txt"), *local / "c.txt");
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "): ferry_http failed: TLS handshake or certificate verification failed\n")) << r.err;
}

TEST_P(HttpCopy, QueryAndEscapesReachTheServerAsWritten)
{
    // Needed by the third case, whose escaped slash the server decodes to the file sub/deep.txt.
    mkdir((*dir / "sub").c_str(), 0755);
    // Each row gives the URL asked for, the file the server should find and the path it should see
    // in the request. For example q%3fx%3d1 travels unchanged and opens the file "q?x=1"; a client
    // that decoded it first would send a query x=1 for a file "q" instead.
    struct {
        const char *url_path, *file, *request_path;
    } cases[] = {
        {"files/small.txt?x=1&y=a%3db", "small.txt", "/files/small.txt?x=1&y=a%3db"},
        {"files/q%3fx%3d1", "q?x=1", "/files/q%3fx%3d1"},
        {"files/sub%2fdeep.txt", "sub/deep.txt", "/files/sub%2fdeep.txt"},
        {"files/100%25.txt", "100%.txt", "/files/100%25.txt"},
        {"files/a%20b.txt?q=c%20d", "a b.txt", "/files/a%20b.txt?q=c%20d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url_path);
        std::string data = std::string("contents of ") + c.file;
        ft::write_file(*dir / c.file, data);
        // The rounds share one destination, so each download also has to replace what the one
        // before it left.
        std::string dest = *local / "q.out";
        auto r = copy(srv.url(c.url_path), dest);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(ft::read_file(dest), data);
        auto reqs = srv.requests();
        ASSERT_FALSE(reqs.empty());
        // The server keeps all requests in order, so the last one belongs to this round.
        EXPECT_EQ(reqs.back().path, c.request_path);
    }
    // One request for each row and no more, so no case was retried or sent a second time in
    // another spelling.
    EXPECT_EQ(srv.requests().size(), std::size(cases));
}

// A path with a dot segment is refused before anything is sent: the server
// never sees a request, so no other resource than the one named can answer.
TEST_P(HttpCopy, DotSegmentsAreRefusedAndNothingIsSent)
{
    // This is the file that files/nosuch/../secret.txt would name once the dots were removed, so a
    // client that tidied the path would get a successful answer.
    ft::write_file(*dir / "secret.txt", "not to be fetched");
    mkdir((*dir / "pub").c_str(), 0755);
    // Escaped dots count as dots in either case of the hex digits. Where a path holds several such
    // segments the first one is named: files/pub/%2E/../secret.txt is reported for "." and not for
    // "..".
    struct {
        const char *url_path, *segment;
    } cases[] = {
        {"files/nosuch/../secret.txt", "\"..\""},
        {"files/nosuch/%2e%2E/secret.txt", "\"..\""},
        {"files/nosuch/..", "\"..\""},
        {"files/./secret.txt", "\".\""},
        {"files/pub/%2E/../secret.txt", "\".\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url_path);
        const std::string dest = *local / "dot.out";
        auto r = copy(srv.url(c.url_path), dest);
        EXPECT_EQ(r.rc, EINVAL);
        EXPECT_TRUE(has(r.err, std::string("holds the segment ") + c.segment + ": Invalid argument")) << r.err;
        EXPECT_TRUE(has(r.log, std::string("holds the segment ") + c.segment)) << r.log;
        EXPECT_FALSE(has(r.out, "Copy is Sucessfull")) << r.out;
        // The destination may be missing or may exist empty; what it must not hold is any content.
        EXPECT_FALSE(ft::file_exists(dest) && ft::read_file(dest) != "") << ft::read_file(dest);
        // The same as an upload.
        ft::write_file(*local / "up.txt", "upload bytes");
        // The same URL now stands on the destination side. The check must work in both directions,
        // and secret.txt must keep its text.
        r = copy(*local / "up.txt", srv.url(c.url_path));
        EXPECT_EQ(r.rc, EINVAL);
        EXPECT_EQ(ft::read_file(*dir / "secret.txt"), "not to be fetched");
    }
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(srv.requests().empty()) << srv.requests().front().path;
}

TEST_P(HttpCopy, UploadNameIsOneHeaderAndHostileNamesSendNothing)
{
    if (!isolated)
        GTEST_SKIP() << "needs root for a private /tmp (the upload answer file is shared)";
    // A name with quotes and a backslash, both of which have a meaning inside a quoted header
    // value. In the expected header below each of them is preceded by a backslash.
    std::string src = *local / "say \"hi\" \\ there.bin";
    ft::write_file(src, "abc");
    auto r = copy(src, srv.url("upload/named.bin"));
    ASSERT_EQ(r.rc, 0) << r.err;
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The whole list is compared in order, so an added header, a missing one or a changed sequence
    // fails the test. A change to the headers the client sends must be made here as well.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", srv.host_port()},
        {"Accept", "*/*"},
        {"Content-Type", "application/octet-stream"},
        {"Content-Disposition", "attachment; filename=\"" + local->path() + "/say \\\"hi\\\" \\\\ there.bin\""},
        {"Content-Length", "3"},
    };
    EXPECT_EQ(reqs[0].headers, expected);

    // A name that would end the header and start another request.
    std::string hostile = *local / "r\nContent-Length: 3\nX-Pad: ";
    // The content reads as a request of its own, so if the name had broken the header the server
    // would count one more request than the single one expected below.
    ft::write_file(hostile, "GET /smuggled-request HTTP/1.1\r\nHost: x\r\n\r\n");
    r = copy(hostile, srv.url("upload/h.bin"));
    EXPECT_EQ(r.rc, EINVAL);
    EXPECT_TRUE(has(r.err, "(ferry_http@")) << r.err;
    EXPECT_EQ(srv.requests().size(), 1u); // nothing more arrived
}

TEST_P(HttpCopy, DownloadWritesAnExistingFileThroughItsDescriptorPath)
{
    // An unnamed file in the destination's directory, reachable only through
    // its descriptor: the client writes it in place.
    int fd = open(local->path().c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd < 0)
        GTEST_SKIP() << "no O_TMPFILE here";
    std::string data = ft::pattern_bytes(100000, 3);
    ft::write_file(*dir / "t.bin", data);
    // Client and test share one process, so this path names the descriptor opened above.
    std::string fd_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    auto r = copy(srv.url("files/t.bin"), fd_path);
    ASSERT_EQ(r.rc, 0) << r.err;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The size is read from the original descriptor: it shows that the client wrote into this very
    // file and did not put a new one in its place.
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
    std::string got(data.size(), '\0');
    // pread reads from offset 0 whatever the descriptor's own position is.
    EXPECT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, data);
    close(fd);
}

// Whether libcurl is mapped into this process.
bool curl_mapped()
{
    return ft::read_file("/proc/self/maps").find("libcurl") != std::string::npos;
}

// The child half of the test below, in a fresh process of its own; skipped
// when run any other way.
TEST(HttpEngineLoading, ChildProcess)
{
    // The parent test passes its instructions through the environment. In a normal run of the
    // whole suite these are unset and the test skips itself.
    const char *url = getenv("FERRY_ENGINE_CHILD_URL");
    const char *dest = getenv("FERRY_ENGINE_CHILD_DEST");
    if (url == nullptr || dest == nullptr)
        GTEST_SKIP() << "runs only as the child of HttpEngineLoading.LibcurlIsLoadedByTheFirstTransferOnly";
    // Must hold before any call into ferry: the binary may not be linked against libcurl directly,
    // or the library would be mapped at start.
    EXPECT_FALSE(curl_mapped()) << "loaded at start";
    std::string u = url, d = dest;
    ferry_file_t src, dst;
    ASSERT_EQ(ferry_file_init(&src, u.data(), nullptr, 0), 0);
    ASSERT_EQ(ferry_file_init(&dst, d.data(), nullptr, 0), 0);
    // Setting up two names, one of them a URL, is not yet a transfer and must not load the
    // library.
    EXPECT_FALSE(curl_mapped()) << "loaded by parsing";
    int rc = ferry(src, dst);
    ferry_file_free(&src);
    ferry_file_free(&dst);
    if (getenv("FERRY_ENGINE_CHILD_MISSING") != nullptr) {
        // Here ferry() returns the client's own code for a missing engine, unlike failed
        // transfers, which return 1.
        EXPECT_EQ(rc, HTTPC_ERR_ENGINE);
        EXPECT_FALSE(curl_mapped());
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(curl_mapped());
    }
}

// The check needs a process that has made no transfer yet. Other tests in this binary may already
// have loaded the library, so the test starts its own executable again with just the child test
// selected.
TEST(HttpEngineLoading, LibcurlIsLoadedByTheFirstTransferOnly)
{
    ft::TempDir dir, local;
    ft::write_file(dir / "small.txt", "hello, world\n");
    ht::server srv;
    ASSERT_TRUE(srv.start(dir.path()));
    char self[4096];
    // readlink does not terminate the string, so one byte is kept free and the terminator is set
    // by hand.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // The variables stand before the command and so apply to the child alone. The single quotes
    // keep the shell from interpreting the URL and the paths.
    std::string child = "FERRY_ENGINE_CHILD_URL='" + srv.url("files/small.txt") + "' FERRY_ENGINE_CHILD_DEST='" +
                        (local / "got.txt") + "' '" + self + "' --gtest_filter=HttpEngineLoading.ChildProcess";
    std::string out = local / "child.out";
    EXPECT_EQ(ft::run_shell(child + " >'" + out + "' 2>&1"), 0) << ft::read_file(out);
    // A skipped child also exits with 0, so the exit code alone would not show that the transfer
    // took place; the downloaded file does.
    EXPECT_EQ(ft::read_file(local / "got.txt"), "hello, world\n");

    // No usable libcurl.so.4 on the library path: the transfer is refused
    // with a clear report; nothing else changes.
    ft::write_file(dir / "libcurl.so.4", "not a library");
    // The dynamic loader reads LD_LIBRARY_PATH when a process starts, and finds the text file in
    // this directory ahead of the system's library.
    std::string missing = "LD_LIBRARY_PATH='" + dir.path() + "' FERRY_ENGINE_CHILD_MISSING=1 " + child;
    // Still 0: the child has been told to expect the failure and passes when ferry() reports it.
    EXPECT_EQ(ft::run_shell(missing + " >'" + out + "' 2>&1"), 0) << ft::read_file(out);
    std::string text = ft::read_file(out);
    EXPECT_NE(text.find("ferry_http failed: HTTP engine libcurl.so.4 could not be loaded\n"), std::string::npos)
        << text;
}

// Runs every HttpCopy test twice and ends its name in "http" or "https", so that a filter can pick
// one scheme.
INSTANTIATE_TEST_SUITE_P(Schemes, HttpCopy, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "https" : "http"; });

} // namespace
