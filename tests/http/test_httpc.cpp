// The HTTP client on its own, against the tests' server: real requests over
// HTTP and HTTPS, the outcome records, and the care taken with the upload
// answer file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "http_env.h"
#include "httpc.h"
#include "test_support.h"

namespace
{

// What the response callback saw. The -1 defaults mean "not reported" and differ from real values:
// a failure without any response reports status 0, and a callback without a record leaves -1.
struct outcome_t {
    int calls = 0;
    int32_t code = -1;
    int32_t status = -1;
    int32_t direction = 0;
    std::string file_name, text, path;
    void *ctx = nullptr;
    uint8_t session = 0;
};

// Guards g_out, which the callback fills while run() may be waiting for it in the test's thread.
// The variables are global because the callback is a plain function that knows nothing of the
// fixture.
std::mutex g_mu;
std::condition_variable g_cv;
outcome_t g_out;

// Stores one outcome and wakes run(). The record belongs to the callback once it is handed over,
// so everything needed is copied out of it before it is freed.
int record_cb(uint8_t session, uint32_t, int32_t code, httpc_response_t *r, int32_t direction, const char *path,
              void *ctx)
{
    std::lock_guard<std::mutex> lk(g_mu);
    // Counted rather than set to true, so that a second report for the same request would show up
    // as 2.
    ++g_out.calls;
    g_out.code = code;
    g_out.session = session;
    g_out.direction = direction;
    g_out.path = path != nullptr ? path : "";
    g_out.ctx = ctx;
    // Without a record the name, text and status keep their defaults, and the code alone tells the
    // outcome.
    if (r != nullptr) {
        g_out.status = r->status;
        g_out.file_name = r->file_name;
        g_out.text = r->text;
        free(r);
    }
    g_cv.notify_all();
    return 0;
}

// The inputs of one run() call. Tests fill it with designated initializers, which C++20 accepts
// only in the order of declaration, so moving a field here breaks the calls that name it.
struct request_t {
    int32_t direction = HTTPC_DIR_DOWNLOAD;
    std::string url{};
    std::string response_path{};
    std::string upload_path{};
    std::string header{};
    uint64_t upload_size = 0;
    std::string user{};
    std::string password{};
    std::string vrf{};
    // Zero in this and the next field leaves the value set by httpc_init_app_params in place.
    int32_t stall_ms = 0;
    int32_t max_redirects = 0;
};

// Unlike a fixture with a running server, this one leaves it to the test to call start(), since
// tests differ in TLS and credentials and some need no server. run() then sends one request at a
// time and returns its outcome.
class HttpcTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lk(g_mu);
            // g_out outlives the test, so what the previous test recorded is cleared before the
            // callback is installed.
            g_out = outcome_t{};
        }
        // Set again for every test, because the registration is global and
        // RefusedRequestsStartNothing ends with none installed.
        httpc_set_response_callback(record_cb);
        ft::write_file(dir / "small.txt", "hello, world\n");
        mkdir((dir / "sub").c_str(), 0755);
        ft::write_file(dir / "sub/deep.bin", ft::pattern_bytes(5000, 7));
    }

    void TearDown() override
    {
        srv.stop();
        unsetenv("HTTPC_CA_FILE");
    }

    // Starts the server on `dir`. With the default empty credentials the server is given none;
    // with TLS a new authority is made first, since the server needs its certificate. It returns
    // void so that the ASSERT macros can be used.
    void start(bool tls, const std::string &user = "", const std::string &password = "")
    {
        if (tls) {
            ASSERT_TRUE(ca.make(cadir.path()));
            // Must be set before a request is sent. A test that wants verification to fail unsets
            // it after calling start().
            setenv("HTTPC_CA_FILE", ca.ca_pem.c_str(), 1);
        }
        ASSERT_TRUE(srv.start(dir.path(), tls ? &ca : nullptr, user, password));
    }

    // Sends one request in a fresh session and waits for its outcome.
    // Returns the send call's result.
    int run(const request_t &q, outcome_t &out)
    {
        {
            std::lock_guard<std::mutex> lk(g_mu);
            // Cleared before sending, so that a call count of 1 afterwards belongs to this
            // request.
            g_out = outcome_t{};
        }
        httpc_app_params_t app;
        httpc_init_app_params(&app);
        if (q.stall_ms > 0)
            app.stall_timeout_ms = q.stall_ms;
        if (q.max_redirects != 0)
            app.max_redirects = q.max_redirects;
        uint8_t h = 0;
        // -1 stands for a session that could not be registered; `out` is then left as the caller
        // passed it.
        if (httpc_session_register(&app, &h) != HTTPC_OK)
            return -1;
        // The request carries its own application record beside the session's. It is zeroed, so a
        // test that gives no user, password or VRF sends empty strings.
        httpc_app_params_t rapp{};
        rapp.app_type = HTTPC_APP_TYPE_FILE_TRANSFER;
        rapp.flags = HTTPC_APP_FLAG_CALLBACK | HTTPC_APP_FLAG_BODY_TO_FILE;
        // The address comes back as the callback's ctx, which lets a test check that the context
        // is passed through.
        rapp.app_ctx = &ctx_marker;
        // Copying at most one byte less than the field keeps the last zero of the cleared record,
        // so the text stays terminated; a longer one would be cut short.
        strncpy(rapp.username, q.user.c_str(), sizeof rapp.username - 1);
        strncpy(rapp.password, q.password.c_str(), sizeof rapp.password - 1);
        strncpy(rapp.vrf_name, q.vrf.c_str(), sizeof rapp.vrf_name - 1);
        httpc_request_params_t req;
        httpc_init_request_params(q.direction, &req);
        // A private buffer, because req.url points into it and the test overwrites it after the
        // send.
        std::string url = q.url;
        req.url = url.data();
        req.app = &rapp;
        req.response_kind = HTTPC_DATA_FILE;
        strncpy(req.response_path, q.response_path.c_str(), sizeof req.response_path - 1);
        // Downloads keep the values from httpc_init_request_params for these fields.
        if (q.direction == HTTPC_DIR_UPLOAD) {
            req.upload_kind = HTTPC_DATA_FILE;
            strncpy(req.upload_path, q.upload_path.c_str(), sizeof req.upload_path - 1);
            // The announced size comes from the test and not from the file, which lets
            // UploadOfFileShorterThanAnnouncedFails give a wrong one.
            req.upload_size = q.upload_size;
            req.header = q.header.c_str();
        }
        // Zero asks the call to return without waiting for the transfer, so the result below says
        // only whether the request was accepted.
        int32_t no_wait = 0;
        int rc = httpc_send_request(h, q.direction, &req, &no_wait);
        url.assign(url.size(), 'x'); // the client must have taken its own copy
        if (rc == HTTPC_OK) {
            std::unique_lock<std::mutex> lk(g_mu);
            // The condition also covers a callback that finished before the wait began. After 30
            // seconds without one the wait gives up, and the test then sees calls == 0 and code ==
            // -1.
            g_cv.wait_for(lk, std::chrono::seconds(30), [] { return g_out.calls > 0; });
        }
        // Called with g_mu released: record_cb takes the same mutex, so holding it here could
        // block a callback that is still on its way.
        httpc_session_unregister(h);
        std::lock_guard<std::mutex> lk(g_mu);
        out = g_out;
        return rc;
    }

    // The outcome record names a file without its leading slash: "/tmp/d/a.bin" is reported as
    // "tmp/d/a.bin".
    static std::string rel(const std::string &abs) { return abs.substr(1); }

    // Only the address of this field is used, never its value.
    int ctx_marker = 0;
    // Members are destroyed in reverse order, so the server declared last goes before the
    // directories it serves from.
    ft::TempDir dir, cadir, local;
    ht::test_ca ca;
    ht::server srv;
};

// Adds the scheme as a parameter to the common fixture, so the tests in this group run over HTTP
// and HTTPS while those of HttpcTest itself run once.
class HttpcBothSchemes : public HttpcTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(HttpcBothSchemes, DownloadsAreByteExact)
{
    start(GetParam());
    // 3 MiB + 17 = 3145745 bytes for the large file, so the transfer does not end on a round block
    // boundary.
    struct {
        const char *name;
        std::string data;
    } cases[] = {{"empty.bin", ""}, {"one.txt", "x"}, {"big.bin", ft::pattern_bytes(3 * 1024 * 1024 + 17, 3)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ft::write_file(dir / c.name, c.data);
        std::string dest = local / c.name;
        // The old content is longer than two of the three files, so a client that did not truncate
        // the destination would leave a tail. With empty.bin nothing at all may remain.
        ft::write_file(dest, "previous content that must go away");
        outcome_t o;
        // HTTPC_OK is the result of the send alone; how the transfer went is read from `o`.
        ASSERT_EQ(run({.url = srv.url(std::string("files/") + c.name), .response_path = dest}, o), HTTPC_OK);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.code, HTTPC_RESPONSE);
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.text, "200 OK");
        EXPECT_EQ(o.file_name, rel(dest));
        EXPECT_EQ(o.direction, HTTPC_DIR_DOWNLOAD);
        EXPECT_EQ(o.ctx, &ctx_marker);
        EXPECT_EQ(ft::read_file(dest), c.data);
    }
}

TEST_P(HttpcBothSchemes, MissingFileIsAResponseWithItsStatus)
{
    start(GetParam());
    outcome_t o;
    std::string dest = local / "nothing";
    // A 404 is not an error of the client: the send succeeds, the code is HTTPC_RESPONSE, and the
    // status alone tells the two cases apart.
    ASSERT_EQ(run({.url = srv.url("files/nothing"), .response_path = dest}, o), HTTPC_OK);
    EXPECT_EQ(o.code, HTTPC_RESPONSE);
    EXPECT_EQ(o.status, 404);
    EXPECT_EQ(o.text, "404 Not Found");
    EXPECT_EQ(o.file_name, rel(dest)); // the caller removes what it received
}

TEST_P(HttpcBothSchemes, UploadPostsFileWithHeadersAndKeepsAnswerPrivate)
{
    start(GetParam());
    std::string src = local / "up.bin";
    std::string data = ft::pattern_bytes(200000, 5);
    ft::write_file(src, data);
    std::string answer = local / "answer.txt";
    // Several header lines are passed as one string, parted by a line feed, with none after the
    // last.
    std::string header =
        "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"" + src + "\"";
    outcome_t o;
    ASSERT_EQ(run({.direction = HTTPC_DIR_UPLOAD,
                   .url = srv.url("upload/up.bin"),
                   .response_path = answer,
                   .upload_path = src,
                   .header = header,
                   .upload_size = data.size()},
                  o),
              HTTPC_OK);
    // The server's answer to the POST is written to response_path, so an upload has two local
    // files: the one read and the one written.
    EXPECT_EQ(o.code, HTTPC_RESPONSE);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.file_name, rel(answer));
    // The number in the answer comes from the server's own count, so it confirms the size
    // independently of the client.
    EXPECT_EQ(ft::read_file(answer), "stored 200000 bytes\n");
    struct stat st;
    ASSERT_EQ(stat(answer.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ft::read_file(dir / "uploads/up.bin"), data);
    auto reqs = srv.requests();
    // Exactly one request: the file is sent with the first POST and not after a trial request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body_len, 200000);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reqs[0].header("Content-Disposition"), "attachment; filename=\"" + src + "\"");
}

// false gives HTTP and true HTTPS, and the name of each test ends in the scheme it ran with.
INSTANTIATE_TEST_SUITE_P(Schemes, HttpcBothSchemes, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "https" : "http"; });

// The client sends path and query untouched, with no decoding and no removal of dots. Refusing dot
// segments is left to the layer above, as the ferry tests show.
TEST_F(HttpcTest, PathAndQueryOfTheUrlAreSentAsGiven)
{
    start(false);
    outcome_t o;
    std::string dest = local / "deep.bin";
    ASSERT_EQ(run({.url = srv.url("files/sub/deep.bin?a=1&b=%2f%3f"), .response_path = dest}, o), HTTPC_OK);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(ft::read_file(dest), ft::pattern_bytes(5000, 7));
    // An escaped slash is not the client's to undo: it stays one.
    ASSERT_EQ(run({.url = srv.url("files%2fsub%2Fdeep.bin"), .response_path = dest}, o), HTTPC_OK);
    // Nor are dot segments: the request names the path as given, never the
    // resource that removing them would name.
    ASSERT_EQ(run({.url = srv.url("files/./sub/../sub/deep.bin"), .response_path = dest}, o), HTTPC_OK);
    ASSERT_EQ(run({.url = srv.url("files/nosuch/../small.txt"), .response_path = dest}, o), HTTPC_OK);
    ASSERT_EQ(run({.url = srv.url("files/sub/%2e%2E/small.txt"), .response_path = dest}, o), HTTPC_OK);
    auto reqs = srv.requests();
    // One entry for each run() above, in the same order, which the indexes below rely on.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].path, "/files/sub/deep.bin?a=1&b=%2f%3f");
    EXPECT_EQ(reqs[1].path, "/files%2fsub%2Fdeep.bin");
    EXPECT_EQ(reqs[2].path, "/files/./sub/../sub/deep.bin");
    EXPECT_EQ(reqs[3].path, "/files/nosuch/../small.txt");
    EXPECT_EQ(reqs[4].path, "/files/sub/%2e%2E/small.txt");
}

TEST_F(HttpcTest, ControlCharactersInHeadersOrCredentialsAreRefused)
{
    start(false);
    std::string src = local / "up.bin";
    ft::write_file(src, "abc");
    const std::string ok_header = "Content-Type: application/octet-stream";
    // The rule covers every text that comes from the caller: headers, user, password and VRF name.
    // Each row breaks one of them with a different control character, up to 0x7f, and leaves the
    // others valid or empty.
    struct {
        const char *what;
        std::string header, user, password, vrf;
    } cases[] = {
        {"vertical tab in a header", ok_header + "\nX-A: a\vb", "", "", ""},
        {"carriage return inside a header", "X-A: a\rX-B: b", "", "", ""},
        {"escape character in a header", "X-A: a\x1b[2J", "", "", ""},
        {"line feed in the user name", ok_header, "op\nX-Evil: 1", "pw", ""},
        {"tab in the password", ok_header, "op", "p\tw", ""},
        {"delete in the VRF", ok_header, "", "", "mg\x7fmt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        outcome_t o;
        // The send call itself refuses, so run() does not wait and the callback is not invoked.
        EXPECT_EQ(run({.direction = HTTPC_DIR_UPLOAD,
                       .url = srv.url("upload/up.bin"),
                       .response_path = local / "answer",
                       .upload_path = src,
                       .header = c.header,
                       .upload_size = 3,
                       .user = c.user,
                       .password = c.password,
                       .vrf = c.vrf},
                      o),
                  HTTPC_ERR_INVALID_ARG);
        EXPECT_EQ(o.calls, 0);
    }
    // Credentials written into the URL are held to the same rule.
    outcome_t o;
    EXPECT_EQ(run({.url = srv.url("files/small.txt").replace(7, 0, "op%0aX:pw@"), .response_path = local / "r"}, o),
              HTTPC_ERR_INVALID_ARG);
    EXPECT_TRUE(srv.requests().empty());
    // A header ended by "\r\n" is one header.
    ASSERT_EQ(run({.direction = HTTPC_DIR_UPLOAD,
                   .url = srv.url("upload/up.bin"),
                   .response_path = local / "answer",
                   .upload_path = src,
                   .header = "X-One: 1\r\nX-Two: 2",
                   .upload_size = 3},
                  o),
              HTTPC_OK);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The value must come back without the carriage return.
    EXPECT_EQ(reqs[0].header("X-One"), "1");
    EXPECT_EQ(reqs[0].header("X-Two"), "2");
}

TEST_F(HttpcTest, BasicAuthenticationFromParametersOrUrl)
{
    const std::string user = "op:er", password = "p@ss/w rd%";
    start(false, "operator", password);
    // The same account given in two ways, then a wrong password and none at all. A refused login
    // is an ordinary response with status 401 and not a client error.
    struct {
        const char *what;
        std::string url, user, password;
        int status;
    } cases[] = {
        {"from the parameters", srv.url("auth/files/small.txt"), "operator", password, 200},
        {"wrong password", srv.url("auth/files/small.txt"), "operator", "guess", 401},
        {"none", srv.url("auth/files/small.txt"), "", "", 401},
        {"percent-encoded in the URL",
         "http://operator:p%40ss%2fw%20rd%25@" + srv.host_port() + "/auth/files/small.txt", "", "", 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        outcome_t o;
        std::string dest = local / "auth.txt";
        ASSERT_EQ(run({.url = c.url, .response_path = dest, .user = c.user, .password = c.password}, o), HTTPC_OK);
        EXPECT_EQ(o.code, HTTPC_RESPONSE);
        EXPECT_EQ(o.status, c.status);
        // The text of the outcome ends up in messages, so it must not hold the password whatever
        // the result was.
        EXPECT_EQ(o.text.find(password), std::string::npos);
        // After a 401 the destination is not compared, because the client may have written the
        // body of the error answer there.
        if (c.status == 200) {
            EXPECT_EQ(ft::read_file(dest), "hello, world\n");
        }
    }
}

TEST_F(HttpcTest, RedirectsAreFollowedWithinALimitAndKeepCredentialsHome)
{
    start(false, "operator", "s3cret");
    outcome_t o;
    std::string dest = local / "r.txt";
    ASSERT_EQ(run({.url = srv.url("redirect/small.txt"), .response_path = dest}, o), HTTPC_OK);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(ft::read_file(dest), "hello, world\n");

    // This address redirects without end. The transfer starts normally, and the limit shows up as
    // an error code in the outcome.
    ASSERT_EQ(run({.url = srv.url("loop"), .response_path = dest}, o), HTTPC_OK);
    EXPECT_EQ(o.code, HTTPC_ERR_REDIRECT);

    // Authenticated at 127.0.0.1, sent on to localhost: no credentials there.
    ASSERT_EQ(run({.url = srv.url("auth/redirect-other/small.txt"),
                   .response_path = dest,
                   .user = "operator",
                   .password = "s3cret"},
                  o),
              HTTPC_OK);
    EXPECT_EQ(o.status, 200);
    // The two requests of interest are counted from the end, since the number sent for "loop"
    // depends on the client's redirect limit.
    auto reqs = srv.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[reqs.size() - 2].path, "/auth/redirect-other/small.txt");
    EXPECT_TRUE(reqs[reqs.size() - 2].has_header("Authorization"));
    // Host and port together decide here: the port is the same, and the changed host name is
    // enough to withhold the credentials.
    EXPECT_EQ(reqs.back().header("Host"), "localhost:" + std::to_string(srv.port()));
    EXPECT_FALSE(reqs.back().has_header("Authorization"));
}

TEST_F(HttpcTest, FailuresWithoutResponseCarryTheClientsCodes)
{
    start(false);
    std::string dest = local / "f";
    outcome_t o;
    // The port has no listener. The send is still accepted, because connecting happens later and
    // its failure is reported through the callback.
    ASSERT_EQ(run({.url = "http://127.0.0.1:" + std::to_string(ht::unused_port()) + "/x", .response_path = dest}, o),
              HTTPC_OK);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.code, HTTPC_ERR_CONNECT);
    // Zero and not the default -1: a record was delivered, it just has no HTTP status to give.
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(o.text.empty());

    // Two routes on which the transfer stops making progress; both have to end through the stall
    // limit of 600 ms set for the session.
    for (const char *route : {"stall", "silent"}) {
        SCOPED_TRACE(route);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(run({.url = srv.url(route), .response_path = dest, .stall_ms = 600}, o), HTTPC_OK);
        EXPECT_EQ(o.code, HTTPC_ERR_TIMEOUT);
        // Generous against the 600 ms limit for a slow machine, yet well below the 30 seconds
        // after which run() itself would give up.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    }
}

TEST_F(HttpcTest, TlsPeerIsVerifiedAgainstTheConfiguredStore)
{
    start(true);
    std::string dest = local / "t";
    outcome_t o;
    // start(true) has just set this variable. The second half sets it again in the same process,
    // so the client has to consult it for new transfers and not once for good.
    unsetenv("HTTPC_CA_FILE"); // the system store does not know the test authority
    ASSERT_EQ(run({.url = srv.url("files/small.txt"), .response_path = dest}, o), HTTPC_OK);
    EXPECT_EQ(o.code, HTTPC_ERR_TLS);
    // The certificate names 127.0.0.1 and localhost, nothing else.
    setenv("HTTPC_CA_FILE", ca.ca_pem.c_str(), 1);
    // The same server and URL as before; the store is all that changed, which shows that the first
    // failure came from verification.
    ASSERT_EQ(run({.url = srv.url("files/small.txt"), .response_path = dest}, o), HTTPC_OK);
    EXPECT_EQ(o.code, HTTPC_RESPONSE);
    EXPECT_EQ(o.status, 200);
}

TEST_F(HttpcTest, UnknownHostIsAResolveFailure)
{
    // Gives the test a private lookup configuration, so that the result does not depend on the
    // resolver of the machine or its network. No server is needed.
    if (!ht::isolate_name_lookup(cadir.path()))
        GTEST_SKIP() << "needs root and a private mount namespace";
    outcome_t o;
    ASSERT_EQ(run({.url = "http://no-such-host.invalid/x", .response_path = local / "u"}, o), HTTPC_OK);
    EXPECT_EQ(o.code, HTTPC_ERR_RESOLVE);
    EXPECT_STREQ(httpc_get_errstring(o.code), "host name could not be resolved");
}

TEST_F(HttpcTest, TransferIsBoundToTheVrfDevice)
{
    start(false);
    outcome_t o;
    std::string dest = local / "v";
    // An unknown device is found out when the transfer is set up, so the send is accepted and the
    // error arrives with the outcome.
    ASSERT_EQ(run({.url = srv.url("files/small.txt"), .response_path = dest, .vrf = "nosuchvrf0"}, o), HTTPC_OK);
    EXPECT_EQ(o.code, HTTPC_ERR_VRF);
    if (geteuid() != 0)
        GTEST_SKIP() << "binding to a device may need root";
    ASSERT_EQ(run({.url = srv.url("files/small.txt"), .response_path = dest, .vrf = "lo"}, o), HTTPC_OK);
    EXPECT_EQ(o.code, HTTPC_RESPONSE);
    EXPECT_EQ(ft::read_file(dest), "hello, world\n");
}

TEST_F(HttpcTest, UploadOfFileShorterThanAnnouncedFails)
{
    start(false);
    std::string src = local / "short.bin";
    ft::write_file(src, "abc");
    outcome_t o;
    // 1000 bytes are announced but the file has 3. The request could not be completed as promised,
    // so the client reports a problem with the local file rather than send a short body as if it
    // were whole.
    ASSERT_EQ(run({.direction = HTTPC_DIR_UPLOAD,
                   .url = srv.url("upload/short"),
                   .response_path = local / "ans",
                   .upload_path = src,
                   .upload_size = 1000},
                  o),
              HTTPC_OK);
    EXPECT_EQ(o.code, HTTPC_ERR_LOCAL_FILE);

    // A source that does not exist gives the same code, and again through the callback and not
    // from the send call.
    ASSERT_EQ(run({.direction = HTTPC_DIR_UPLOAD,
                   .url = srv.url("upload/none"),
                   .response_path = local / "ans",
                   .upload_path = local / "does-not-exist",
                   .upload_size = 1},
                  o),
              HTTPC_OK);
    EXPECT_EQ(o.code, HTTPC_ERR_LOCAL_FILE);
}

// The answer file of uploads has a predictable name in a shared directory.
TEST_F(HttpcTest, PlantedAnswerFileIsNeitherFollowedNorWritten)
{
    start(false);
    std::string src = local / "payload";
    ft::write_file(src, "payload");
    std::string victim = local / "victim";
    std::string answer = local / "answer.txt";
    // Each row puts something else under the answer file's name. A hard link looks like a regular
    // file owned by the user, so only its link count gives it away, while the third row is an
    // ordinary file with a foreign owner.
    struct {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"symbolic link", [&] { ASSERT_EQ(symlink(victim.c_str(), answer.c_str()), 0); }},
        {"hard link", [&] { ASSERT_EQ(link(victim.c_str(), answer.c_str()), 0); }},
        {"someone else's file",
         [&] {
             ft::write_file(answer, "theirs");
             struct passwd *nobody = getpwnam("nobody");
             if (geteuid() != 0 || nobody == nullptr)
                 GTEST_SKIP() << "needs root to give a file away";
             ASSERT_EQ(chown(answer.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew in each round, and the name of the answer file is then cleared so that
        // symlink() and link() do not fail on an existing entry.
        ft::write_file(victim, "precious");
        unlink(answer.c_str());
        c.plant();
        if (IsSkipped())
            return;
        // For the two links this is the victim's text, for the third row "theirs". Either way it
        // must read the same after the upload.
        std::string before = ft::read_file(answer);
        outcome_t o;
        ASSERT_EQ(run({.direction = HTTPC_DIR_UPLOAD,
                       .url = srv.url("upload/p"),
                       .response_path = answer,
                       .upload_path = src,
                       .upload_size = 7},
                      o),
                  HTTPC_OK);
        // The upload is not refused because of the planted file; the server's 200 is reported as
        // usual.
        EXPECT_EQ(o.code, HTTPC_RESPONSE);
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(ft::read_file(victim), "precious");
        EXPECT_EQ(ft::read_file(answer), before);
        // The answer went to an unnamed file: the record names none, and
        // nothing new is left beside the answer file's name.
        EXPECT_EQ(o.file_name, "");
        std::vector<std::string> names;
        if (DIR *d = opendir(local.path().c_str())) {
            // Names that begin with a dot are left out, which takes care of "." and "..".
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        // readdir gives no particular order, so the names are sorted before they are compared.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"answer.txt", "payload", "victim"}));
    }
}

TEST_F(HttpcTest, OwnAnswerFileIsReusedTruncatedAndMadePrivate)
{
    start(false);
    std::string src = local / "payload";
    ft::write_file(src, "12345");
    std::string answer = local / "answer.txt";
    // 1000 bytes against an answer of 15, so anything left over from the old content would show in
    // the comparison.
    ft::write_file(answer, std::string(1000, 'z'));
    // Set explicitly, since the mode of a new file would be reduced by the umask. The client must
    // tighten an existing file to 0600, not just create new ones that way.
    chmod(answer.c_str(), 0666);
    outcome_t o;
    ASSERT_EQ(run({.direction = HTTPC_DIR_UPLOAD,
                   .url = srv.url("upload/q"),
                   .response_path = answer,
                   .upload_path = src,
                   .upload_size = 5},
                  o),
              HTTPC_OK);
    // The name is reported here, unlike for a planted file, because the answer really was stored
    // under it.
    EXPECT_EQ(o.file_name, rel(answer));
    EXPECT_EQ(ft::read_file(answer), "stored 5 bytes\n");
    struct stat st;
    ASSERT_EQ(stat(answer.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Calls the client directly, without run(), to hand it requests that the helper could not build.
// Each refusal has to come from the send call itself.
TEST_F(HttpcTest, RefusedRequestsStartNothing)
{
    start(false);
    httpc_app_params_t app;
    httpc_init_app_params(&app);
    uint8_t h = 0;
    ASSERT_EQ(httpc_session_register(&app, &h), HTTPC_OK);
    // 0 is not used as a handle, so a variable initialised to 0 cannot name a session by accident.
    EXPECT_NE(h, 0);
    httpc_request_params_t req;
    std::string url = srv.url("files/small.txt");
    // Restores a complete, valid download request. It is called again after a field has been
    // spoilt, so that each check fails for one reason alone.
    auto fill = [&] {
        httpc_init_request_params(HTTPC_DIR_DOWNLOAD, &req);
        req.url = url.data();
        req.response_kind = HTTPC_DATA_FILE;
        strcpy(req.response_path, (local / "r").c_str());
    };
    int32_t zero = 0;
    fill();
    // One session is open in this test, so the next number is free. If h were 255 the cast would
    // give 0, which is not a handle either.
    EXPECT_EQ(httpc_send_request(static_cast<uint8_t>(h + 1), HTTPC_DIR_DOWNLOAD, &req, &zero), HTTPC_ERR_NO_SESSION);
    EXPECT_EQ(httpc_send_request(h, 3, &req, &zero), HTTPC_ERR_INVALID_ARG);
    req.response_path[0] = '\0'; // a path that did not fit its field
    EXPECT_EQ(httpc_send_request(h, HTTPC_DIR_DOWNLOAD, &req, &zero), HTTPC_ERR_INVALID_ARG);
    fill();
    std::string ftp = "ftp://127.0.0.1/x";
    // Only the scheme is wrong here; the rest of the request is the valid one from fill().
    req.url = ftp.data();
    EXPECT_EQ(httpc_send_request(h, HTTPC_DIR_DOWNLOAD, &req, &zero), HTTPC_ERR_INVALID_ARG);
    fill();
    // The request was initialised for a download, so it names no file to send.
    EXPECT_EQ(httpc_send_request(h, HTTPC_DIR_UPLOAD, &req, &zero), HTTPC_ERR_INVALID_ARG); // no upload file
    httpc_set_response_callback(nullptr);
    fill();
    // The same request that is otherwise valid is refused when nobody could receive its outcome.
    EXPECT_EQ(httpc_send_request(h, HTTPC_DIR_DOWNLOAD, &req, &zero), HTTPC_ERR_NO_CALLBACK);
    EXPECT_EQ(httpc_session_unregister(h), HTTPC_OK);
    // A handle is gone after the first call, and giving it back twice is reported instead of
    // ignored.
    EXPECT_EQ(httpc_session_unregister(h), HTTPC_ERR_NO_SESSION);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_out.calls, 0);

    httpc_app_params_t bad = app;
    // Starts from a valid record and changes one field, so the refusal can be put down to the
    // application type.
    bad.app_type = 0;
    EXPECT_EQ(httpc_session_register(&bad, &h), HTTPC_ERR_INVALID_ARG);
    EXPECT_STREQ(httpc_get_errstring(HTTPC_RESPONSE), "HTTP response received");
    // An unknown code gets a general text and not a null pointer, so callers can print the result
    // directly.
    EXPECT_STREQ(httpc_get_errstring(-1), "unknown HTTP client error");
}

TEST_F(HttpcTest, WaitingSendReturnsAfterTheCallback)
{
    start(false);
    httpc_app_params_t app;
    httpc_init_app_params(&app);
    uint8_t h = 0;
    ASSERT_EQ(httpc_session_register(&app, &h), HTTPC_OK);
    httpc_request_params_t req;
    httpc_init_request_params(HTTPC_DIR_DOWNLOAD, &req);
    std::string url = srv.url("files/small.txt");
    req.url = url.data();
    req.response_kind = HTTPC_DATA_FILE;
    strcpy(req.response_path, (local / "w").c_str());
    // A nonzero value makes the send block until the outcome has been delivered. That is why the
    // checks below need no condition variable, in contrast to run().
    int32_t wait = 1;
    ASSERT_EQ(httpc_send_request(h, HTTPC_DIR_DOWNLOAD, &req, &wait), HTTPC_OK);
    {
        // The callback has finished by now, but g_out is still read under its mutex like
        // everywhere else.
        std::lock_guard<std::mutex> lk(g_mu);
        EXPECT_EQ(g_out.calls, 1);
        EXPECT_EQ(g_out.session, h);
        EXPECT_EQ(g_out.ctx, nullptr); // the session's record carries no context
    }
    httpc_session_unregister(h);
}

TEST_F(HttpcTest, SessionsRunSideBySideUntilHandlesRunOut)
{
    httpc_app_params_t app;
    httpc_init_app_params(&app);
    std::vector<uint8_t> handles;
    uint8_t h = 0;
    // Registers until the client refuses. The loop ends at the first result other than HTTPC_OK,
    // and the check below names the reason.
    while (httpc_session_register(&app, &h) == HTTPC_OK)
        handles.push_back(h);
    // A handle is a uint8_t and 0 is not given out, which leaves 1 to 255. The count also fails
    // when an earlier test in the same process has left a session registered.
    EXPECT_EQ(handles.size(), 255u);
    EXPECT_EQ(httpc_session_register(&app, &h), HTTPC_ERR_SESSION_LIMIT);
    for (uint8_t x : handles)
        EXPECT_EQ(httpc_session_unregister(x), HTTPC_OK);
    // The limit applies to sessions open at one time: once handles have been given back,
    // registering works again.
    EXPECT_EQ(httpc_session_register(&app, &h), HTTPC_OK);
    httpc_session_unregister(h);
}

} // namespace
