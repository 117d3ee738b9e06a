// The HTTP(S) transfer against the test's own HTTP client: the exact records
// handed over, the call sequence, the wait, and the callback's handling of
// each outcome. This program defines the httpc_* functions itself, so the
// library binds to them instead of the real client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ferry_http_internal.h"
#include "nyx_recorder.h"
#include "test_support.h"

namespace
{

enum class answer_t { before_return, after_ms, never };

struct fake_t {
    std::vector<std::string> calls;
    int register_rc = 0;
    int send_rc = 0;
    uint8_t handle = 42;
    httpc_response_cb_t cb = nullptr;
    std::vector<uint8_t> registered; // bytes of the registration record
    std::vector<uint8_t> request;    // bytes of the request record at send
    std::vector<uint8_t> request_app;
    std::string url_text, header_text;
    // Where the request's paths lead when they are descriptor paths, read
    // while the request is being sent.
    std::string response_target, upload_target;
    const char *url_ptr = nullptr;
    int32_t wait_value = -1;
    int32_t direction = 0;
    std::vector<int> unregistered;
    // The outcome the fake client reports.
    answer_t answer = answer_t::before_return;
    int answer_ms = 0;
    int32_t code = HTTPC_RESPONSE;
    int32_t status = 200;
    std::string file_name, text = "200 OK";
    std::thread late;
    const char *url_field_while_waiting = "unset";
    const httpc_request_params_t *waiting_request = nullptr;
};
fake_t *g_fake = nullptr;

httpc_response_t *make_response(int32_t status, const std::string &name, const std::string &text)
{
    auto *r = static_cast<httpc_response_t *>(calloc(1, 72 + text.size() + 1));
    r->status = status;
    strncpy(r->file_name, name.c_str(), sizeof r->file_name - 1);
    memcpy(r->text, text.c_str(), text.size() + 1);
    return r;
}

} // namespace

extern "C" {

int httpc_set_response_callback(httpc_response_cb_t cb)
{
    g_fake->calls.push_back("set_response_callback");
    g_fake->cb = cb;
    return 0;
}

int httpc_init_app_params(httpc_app_params_t *app)
{
    g_fake->calls.push_back("init_app_params");
    memset(app, 0xab, sizeof *app); // the client's own defaults
    app->flags = 0x12;
    return 0;
}

int httpc_session_register(const httpc_app_params_t *app, uint8_t *handle)
{
    g_fake->calls.push_back("session_register");
    auto *p = reinterpret_cast<const uint8_t *>(app);
    g_fake->registered.assign(p, p + sizeof *app);
    if (g_fake->register_rc == 0)
        *handle = g_fake->handle;
    return g_fake->register_rc;
}

int httpc_init_request_params(int32_t direction, httpc_request_params_t *req)
{
    g_fake->calls.push_back("init_request_params " + std::to_string(direction));
    memset(req->reserved276, 0x5a, sizeof req->reserved276); // the client's business
    return 0;
}

int httpc_send_request(uint8_t handle, int32_t direction, httpc_request_params_t *req, int32_t *wait)
{
    g_fake->calls.push_back("send_request " + std::to_string(handle));
    auto *p = reinterpret_cast<const uint8_t *>(req);
    g_fake->request.assign(p, p + sizeof *req);
    if (req->app != nullptr) {
        auto *a = reinterpret_cast<const uint8_t *>(req->app);
        g_fake->request_app.assign(a, a + sizeof *req->app);
    }
    g_fake->url_ptr = req->url;
    g_fake->url_text = req->url != nullptr ? req->url : "";
    g_fake->header_text = req->header != nullptr ? req->header : "";
    auto target = [](const char *path) {
        char buf[4096];
        ssize_t n = strncmp(path, "/proc/", 6) == 0 ? readlink(path, buf, sizeof buf) : -1;
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    g_fake->response_target = target(req->response_path);
    g_fake->upload_target = target(req->upload_path);
    g_fake->wait_value = *wait;
    g_fake->direction = direction;
    if (g_fake->send_rc != 0)
        return g_fake->send_rc;
    void *ctx = req->app->app_ctx;
    fake_t *f = g_fake;
    auto respond = [f, ctx, direction] {
        f->cb(f->handle, 1, f->code, make_response(f->status, f->file_name, f->text), direction, "", ctx);
    };
    if (f->answer == answer_t::before_return)
        respond();
    else if (f->answer == answer_t::after_ms) {
        // The request record lives in the waiting caller's frame until the
        // session ends; it is looked at from the caller's thread at that point.
        f->waiting_request = req;
        f->late = std::thread([f, respond] {
            std::this_thread::sleep_for(std::chrono::milliseconds(f->answer_ms));
            respond();
        });
    }
    return 0;
}

int httpc_session_unregister(uint8_t handle)
{
    g_fake->calls.push_back("session_unregister " + std::to_string(handle));
    g_fake->unregistered.push_back(handle);
    if (g_fake->waiting_request != nullptr)
        g_fake->url_field_while_waiting = g_fake->waiting_request->url;
    return 0;
}

const char *httpc_get_errstring(int code)
{
    static thread_local std::string text;
    text = "client text " + std::to_string(code);
    return text.c_str();
}

} // extern "C"

namespace
{

template <typename T> T at(const std::vector<uint8_t> &bytes, size_t off)
{
    T v;
    memcpy(&v, bytes.data() + off, sizeof v);
    return v;
}

std::string text_at(const std::vector<uint8_t> &bytes, size_t off, size_t width)
{
    const char *p = reinterpret_cast<const char *>(bytes.data() + off);
    return std::string(p, strnlen(p, width));
}

bool all_zero(const std::vector<uint8_t> &bytes, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

const char kPassword[] = "pa ss@w0rd";

class FerryHttpRecords : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_fake = &fake;
        ft::nyx_reset();
        ASSERT_EQ(ferry_parsed_url_init(&url), 0);
        url.protocol = FERRY_PROTOCOL_HTTP;
    }
    void TearDown() override
    {
        if (fake.late.joinable())
            fake.late.join();
        ferry_parsed_url_free(&url);
        g_fake = nullptr;
    }

    // Runs ferry_http with both standard outputs captured.
    int run(const char *text, const std::string &local, int direction)
    {
        ft::FdCapture o(1), e(2);
        int rc = ferry_http(text, &url, local.c_str(), direction);
        out = o.stop();
        err = e.stop();
        return rc;
    }

    std::string log_text() const
    {
        std::string all;
        for (const auto &c : ft::nyx_calls())
            all += c.text + "\n";
        return all;
    }

    void expect_no_password() const
    {
        EXPECT_EQ(out.find(kPassword), std::string::npos);
        EXPECT_EQ(err.find(kPassword), std::string::npos);
        EXPECT_EQ(log_text().find(kPassword), std::string::npos);
    }

    fake_t fake;
    ferry_parsed_url_t url;
    ft::TempDir dir;
    std::string out, err;
};

TEST_F(FerryHttpRecords, DownloadHandsOverTheRecordsByteForByte)
{
    ferry_parsed_url_set_username(&url, "op");
    ferry_parsed_url_set_password(&url, kPassword);
    ferry_parsed_url_set_host(&url, "127.0.0.1");
    ferry_parsed_url_set_vrfname(&url, "mgmt", 0);
    ferry_parsed_url_set_filepath(&url, "d/f.bin");
    const char *text = "http://op:pa%20ss%40w0rd@127.0.0.1/d%2ff.bin";
    std::string dest = dir / "out.bin";
    ASSERT_EQ(run(text, dest, 1), 0);

    EXPECT_EQ(fake.calls,
              (std::vector<std::string>{"set_response_callback", "init_app_params", "session_register",
                                        "init_request_params 1", "send_request 42", "session_unregister 42"}));
    // Registration: the client's defaults, with libferry's fields on top.
    const auto &reg = fake.registered;
    std::string name = "cp_" + std::to_string(getpid()) + "_" + std::to_string(gettid());
    EXPECT_EQ(text_at(reg, 0, 20), name.substr(0, 19));
    EXPECT_EQ(at<int32_t>(reg, 20), 1);
    EXPECT_EQ(text_at(reg, 282, 32), "mgmt");
    EXPECT_NE(at<void *>(reg, 448), nullptr);
    EXPECT_EQ(reg[456], 0x12 | 5);
    EXPECT_EQ(text_at(reg, 473, 128), "op");
    EXPECT_EQ(text_at(reg, 601, 128), kPassword);
    EXPECT_EQ(reg[24], 0xab); // untouched bytes keep the client's values
    EXPECT_EQ(reg[1007], 0xab);

    // Request: a copy of the URL, the application record, and the file that
    // receives the body: a new unnamed file beside the destination, which
    // replaces it only once the transfer succeeded.
    const auto &req = fake.request;
    EXPECT_EQ(fake.url_text, text);
    EXPECT_NE(fake.url_ptr, text);
    EXPECT_EQ(at<int32_t>(req, 16), 2);
    const std::string fd_prefix = "/proc/" + std::to_string(getpid()) + "/fd/";
    EXPECT_EQ(text_at(req, 20, 256).substr(0, fd_prefix.size()), fd_prefix);
    EXPECT_EQ(fake.response_target.substr(0, dir.path().size() + 1), dir.path() + "/");
    EXPECT_TRUE(ft::file_exists(dest));
    EXPECT_EQ(req[276], 0x5a); // what the client's initialiser put there stays
    EXPECT_TRUE(all_zero(req, 288, 568));
    EXPECT_EQ(fake.wait_value, 0);
    EXPECT_EQ(fake.direction, 1);
    // The request's record is cleared and filled again: libferry's fields
    // only, none of the client's defaults.
    const auto &app = fake.request_app;
    ASSERT_EQ(app.size(), 1008u);
    EXPECT_EQ(text_at(app, 0, 20), name.substr(0, 19));
    EXPECT_EQ(at<int32_t>(app, 20), 1);
    EXPECT_EQ(text_at(app, 282, 32), "mgmt");
    EXPECT_EQ(at<void *>(app, 448), at<void *>(reg, 448));
    EXPECT_EQ(app[456], 5);
    EXPECT_EQ(text_at(app, 473, 128), "op");
    EXPECT_EQ(text_at(app, 601, 128), kPassword);
    EXPECT_TRUE(all_zero(app, 24, 282) && all_zero(app, 314, 448) && all_zero(app, 457, 473) &&
                all_zero(app, 729, 1008));

    // The callback ran before the send call returned: no "!".
    EXPECT_EQ(out, "\nCopy is Sucessfull with HTTPC Response: 200 OK\n");
    EXPECT_EQ(err, "\n\n");
    expect_no_password();
}

TEST_F(FerryHttpRecords, UploadCarriesPathSizeHeaderAndAnswerFile)
{
    std::string src = dir / "up load.bin";
    ft::write_file(src, std::string(12345, 'u'));
    ferry_parsed_url_set_host(&url, "127.0.0.1");
    ASSERT_EQ(run("http://127.0.0.1/x", src, 2), 0);
    const auto &req = fake.request;
    EXPECT_EQ(fake.url_text, "http://127.0.0.1/x");
    EXPECT_EQ(at<int32_t>(req, 16), 2);
    EXPECT_EQ(text_at(req, 20, 256), "/tmp/httpc_upload_response.txt");
    EXPECT_EQ(text_at(req, 20, 256), http_post_response);
    EXPECT_EQ(at<int32_t>(req, 288), 2);
    EXPECT_EQ(text_at(req, 292, 256), src);
    EXPECT_EQ(at<uint64_t>(req, 560), 12345u);
    EXPECT_EQ(fake.header_text,
              "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"" + src + "\"");
    EXPECT_EQ(fake.calls[3], "init_request_params 2");
    EXPECT_EQ(sizeof http_post_response, 31u);
}

// Makes a directory below base whose path is at least len characters long.
std::string deep_dir(const std::string &base, size_t len)
{
    std::string deep = base;
    while (deep.size() < len) {
        deep += "/abcdefghijklmnopqrstuvwxyz";
        EXPECT_TRUE(mkdir(deep.c_str(), 0755) == 0 || errno == EEXIST);
    }
    return deep;
}

TEST_F(FerryHttpRecords, UploadHeaderIsOneQuotedValueCutBeforeItsClosingQuote)
{
    std::string base = deep_dir(dir.path(), 150);
    std::string quoted = base + "/a \"b\" \\c";
    ft::write_file(quoted, "x");
    ASSERT_EQ(run("http://h/x", quoted, 2), 0);
    std::string prefix = std::string(FERRY_HTTP_HEADER_PREFIX) + "\"";
    EXPECT_EQ(fake.header_text, prefix + base + "/a \\\"b\\\" \\\\c\"");

    // Too long for the header: cut, never inside an escape, quote closed.
    std::string deep = deep_dir(dir.path(), 150);
    std::string src = deep + "/\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"";
    ft::write_file(src, "x");
    fake = fake_t{};
    ASSERT_EQ(run("http://h/x", src, 2), 0);
    const std::string &h = fake.header_text;
    EXPECT_LE(h.size(), 255u);
    EXPECT_EQ(h.back(), '"');
    std::string value = h.substr(prefix.size(), h.size() - prefix.size() - 1);
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\')
            ++i;
        else
            EXPECT_NE(value[i], '"') << "an unescaped quote at " << i;
        if (i < value.size())
            unescaped += value[i];
    }
    EXPECT_EQ(src.substr(0, unescaped.size()), unescaped);
    EXPECT_GE(h.size(), 254u); // filled up to the limit
}

TEST_F(FerryHttpRecords, PathsTooLongForTheRecordGoByDescriptor)
{
    std::string deep = deep_dir(dir.path(), 300);
    std::string src = deep + "/source.bin";
    ft::write_file(src, std::string(777, 's'));
    ASSERT_EQ(run("http://h/x", src, 2), 0);
    std::string fd_prefix = "/proc/" + std::to_string(getpid()) + "/fd/";
    EXPECT_EQ(text_at(fake.request, 292, 256).substr(0, fd_prefix.size()), fd_prefix);
    EXPECT_EQ(fake.upload_target, src);
    EXPECT_EQ(at<uint64_t>(fake.request, 560), 777u);

    // A download lands in an unnamed file beside the destination, reached
    // through its descriptor; a failed one leaves the destination as it was.
    std::string dest = deep + "/dest.bin";
    ft::write_file(dest, "old contents");
    fake = fake_t{};
    fake.status = 500;
    fake.text = "500 Internal Server Error";
    fake.file_name = fd_prefix.substr(1) + "999";
    int fds = ft::count_open_fds();
    EXPECT_EQ(run("http://h/x", dest, 1), 1);
    EXPECT_EQ(text_at(fake.request, 20, 256).substr(0, fd_prefix.size()), fd_prefix);
    EXPECT_EQ(fake.response_target.substr(0, deep.size() + 1), deep + "/");
    EXPECT_EQ(ft::read_file(dest), "old contents");
    EXPECT_EQ(ft::count_open_fds(), fds);

    fake = fake_t{};
    ASSERT_EQ(run("http://h/x", dest, 1), 0);
    EXPECT_EQ(ft::read_file(dest), ""); // what the client wrote: nothing
    EXPECT_EQ(ft::count_open_fds(), fds);
}

TEST_F(FerryHttpRecords, ControlCharactersAreRefusedBeforeAnythingIsSent)
{
    std::string clean = dir / "clean.bin";
    ft::write_file(clean, "x");
    struct {
        const char *what;
        const char *user, *password, *vrf;
        std::string local;
        int direction;
    } cases[] = {
        {"line feed in an upload's file name", nullptr, nullptr, nullptr,
         dir.path() + "/r\nContent-Length: 3\nX-Pad: ", 2},
        {"carriage return in an upload's file name", nullptr, nullptr, nullptr, dir.path() + "/a\rb", 2},
        {"escape in an upload's file name", nullptr, nullptr, nullptr, dir.path() + "/a\x1b", 2},
        {"line feed in the user name", "op\nHost: evil", nullptr, nullptr, clean, 1},
        {"carriage return in the password", "op", "pa ss@w0rd\r", nullptr, clean, 1},
        {"tab in the VRF", nullptr, nullptr, "mg\tmt", clean, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.direction == 2)
            ft::write_file(c.local, "x");
        ferry_parsed_url_clear(&url);
        url.protocol = FERRY_PROTOCOL_HTTP;
        if (c.user != nullptr)
            ferry_parsed_url_set_username(&url, c.user);
        if (c.password != nullptr)
            ferry_parsed_url_set_password(&url, c.password);
        if (c.vrf != nullptr)
            ferry_parsed_url_set_vrfname(&url, c.vrf, 0);
        fake = fake_t{};
        ft::nyx_reset();
        EXPECT_EQ(run("http://h/x", c.local, c.direction), EINVAL);
        EXPECT_TRUE(fake.calls.empty());
        EXPECT_NE(err.find("(ferry_http@"), std::string::npos) << err;
        EXPECT_NE(err.find(": " + std::string(strerror(EINVAL))), std::string::npos) << err;
        EXPECT_EQ(err.find("pa ss@w0rd"), std::string::npos);
        EXPECT_EQ(err.find("\n", 0), err.size() - 1) << "one report line";
    }
    // A control character in a download's local path names no header: fine.
    ferry_parsed_url_clear(&url);
    url.protocol = FERRY_PROTOCOL_HTTP;
    fake = fake_t{};
    EXPECT_EQ(run("http://h/x", dir.path() + "/a\nb", 1), 0);
}

TEST_F(FerryHttpRecords, VrfNameIsWrittenUnlessDefault)
{
    struct {
        const char *vrf;
        const char *expected;
    } cases[] = {{"default", ""}, {"defaultx", "defaultx"}, {"mgmt", "mgmt"}, {nullptr, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vrf ? c.vrf : "(none)");
        ferry_parsed_url_clear(&url);
        url.protocol = FERRY_PROTOCOL_HTTPS;
        if (c.vrf != nullptr)
            ferry_parsed_url_set_vrfname(&url, c.vrf, 0);
        httpc_app_params_t app;
        memset(&app, 0, sizeof app);
        ferry_http_ctx_t ctx;
        ASSERT_EQ(https_prep_app_params(&app, &url, &ctx), 0);
        EXPECT_STREQ(app.vrf_name, c.expected);
        EXPECT_EQ(app.username[0], '\0');
        EXPECT_EQ(app.password[0], '\0');
        EXPECT_EQ(app.app_ctx, &ctx);
    }
    ferry_http_ctx_t ctx;
    EXPECT_EQ(https_prep_app_params(nullptr, &url, &ctx), EINVAL);
}

TEST_F(FerryHttpRecords, RefusedRegistrationOrSendEndsAtOnce)
{
    fake.register_rc = 5;
    ASSERT_EQ(run("http://h/x", dir / "a", 1), 5);
    EXPECT_EQ(err, "ERROR(libferry): error occurred during http(s) initialization: client text 5\n");
    EXPECT_EQ(fake.unregistered, std::vector<int>{0});
    EXPECT_EQ(fake.request.size(), 0u);
    EXPECT_EQ(log_text(), ""); // standard error only

    fake = fake_t{};
    fake.send_rc = 7;
    ASSERT_EQ(run("http://h/x", dir / "a", 1), 7);
    EXPECT_EQ(err, "ERROR(libferry): error occurred during http(s) send request: client text 7\n");
    EXPECT_EQ(fake.unregistered, std::vector<int>{42});
    EXPECT_EQ(out, ""); // no wait after a refused send

    // Through a copy: every line names the client's text for its code, the
    // last one included (never the system's text for that number).
    fake = fake_t{};
    fake.register_rc = 42;
    std::string src_text = "http://h/x", dest_text = dir / "b";
    ferry_file_t src, dest;
    ASSERT_EQ(ferry_file_init(&src, src_text.data(), nullptr, 0), 0);
    ASSERT_EQ(ferry_file_init(&dest, dest_text.data(), nullptr, 0), 0);
    {
        ft::FdCapture e(2);
        EXPECT_EQ(ferry(src, dest), 42);
        err = e.stop();
    }
    auto lines = ft::lines_of(err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("(ferry_internal@"), std::string::npos) << err;
    EXPECT_EQ(lines.back().substr(lines.back().size() - std::string(": client text 42").size()), ": client text 42")
        << err;
    EXPECT_EQ(err.find(strerror(42)), std::string::npos) << err;
    ferry_file_free(&src);
    ferry_file_free(&dest);
}

TEST_F(FerryHttpRecords, UploadOfMissingFileIsReportedTwiceAndSendsNothing)
{
    std::string missing = dir / "missing";
    ASSERT_EQ(run("http://h/x", missing, 2), 1);
    EXPECT_EQ(fake.request.size(), 0u);
    auto lines = ft::lines_of(err);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("(send_https_request_prep_post@"), std::string::npos);
    EXPECT_NE(lines[0].find("): Didn't find file '" + missing + "'"), std::string::npos);
    EXPECT_EQ(lines[1], "ERROR(libferry): error occurred during http(s) send request: client text 1");
    EXPECT_EQ(ft::nyx_calls().size(), 1u);
    EXPECT_EQ(fake.unregistered, std::vector<int>{42});

    // Nothing to send at all.
    httpc_app_params_t app;
    httpc_request_params_t req;
    char header[FERRY_HTTP_HEADER_SIZE];
    ferry_http_ctx_t ctx;
    ft::FdCapture e(2);
    EXPECT_EQ(send_https_request(1, nullptr, &url, "/x", 1, &app, &req, header, &ctx), 1);
    EXPECT_NE(e.stop().find("(send_https_request@"), std::string::npos);
}

TEST_F(FerryHttpRecords, WaitMarksEachSecondUntilTheCallbackComes)
{
    fake.answer = answer_t::after_ms;
    fake.answer_ms = 2500;
    ASSERT_EQ(run("http://h/x", dir / "w", 1), 0);
    // Marks at the start, after one and after two seconds; then the success line.
    EXPECT_EQ(out, "!!!\nCopy is Sucessfull with HTTPC Response: 200 OK\n");
    EXPECT_EQ(err, "\n\n");
    EXPECT_EQ(fake.url_field_while_waiting, nullptr); // the URL copy went with the send call
}

TEST_F(FerryHttpRecords, CallbackHandlesEachOutcome)
{
    struct {
        const char *what;
        bool with_record;
        int32_t code, status;
        const char *text;
        int result;
        bool file_stays;
        std::vector<std::string> reports;
    } cases[] = {
        {"success", true, 8, 204, "204 No Content", 0, true, {}},
        {"no record", false, 8, 0, "", 1, true, {"error occurred during getting response from HTTP(s)"}},
        {"error status",
         true,
         8,
         404,
         "404 Not Found",
         1,
         true,
         {"error occurred during copy operation: client text 8: 404 Not Found"}},
        {"no response, no text",
         true,
         10,
         0,
         "",
         1,
         true,
         {"error occurred during copy operation: client text 10", "HTTPC response: invalid file/server not reachable"}},
        {"no response, with text",
         true,
         12,
         0,
         "stalled",
         1,
         true,
         {"error occurred during copy operation: client text 12", "HTTPC response: stalled"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ft::nyx_reset();
        std::string body = dir / "body.bin";
        ft::write_file(body, "partial");
        ferry_http_ctx_t ctx;
        ctx.done.store(0);
        ctx.result = -1;
        httpc_response_t *r = c.with_record ? make_response(c.status, body.substr(1), c.text) : nullptr;
        ft::FdCapture o(1), e(2);
        int rc = https_response_data_cb(3, 1, c.code, r, 1, body.c_str(), &ctx);
        std::string sout = o.stop(), serr = e.stop();
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(ctx.result, c.result);
        EXPECT_EQ(ctx.done.load(), 1);
        EXPECT_EQ(ft::file_exists(body), c.file_stays) << "only the upload's answer file is ever removed";
        auto lines = ft::lines_of(serr);
        ASSERT_EQ(lines.size(), c.reports.size());
        ASSERT_EQ(ft::nyx_calls().size(), c.reports.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find("(https_response_data_cb@"), std::string::npos) << lines[i];
            EXPECT_EQ(lines[i].substr(lines[i].size() - c.reports[i].size()), c.reports[i]);
        }
        if (c.result == 0)
            EXPECT_EQ(sout, std::string("\nCopy is Sucessfull with HTTPC Response: ") + c.text + "\n");
        else
            EXPECT_EQ(sout, "");
    }
}

// The answer file of a failed upload is removed; what the callback is told
// about any other file (a download's, or one the client made instead) stays.
TEST_F(FerryHttpRecords, FailedUploadRemovesOnlyItsAnswerFile)
{
    std::string answer = dir / "answer.txt", other = dir / "other.txt";
    for (const std::string &named : {answer, other}) {
        ft::write_file(answer, "answer");
        ft::write_file(other, "someone's file");
        ferry_http_ctx_t ctx;
        ctx.answer_file = answer.c_str();
        ft::FdCapture o(1), e(2);
        EXPECT_EQ(https_response_data_cb(3, 1, 8, make_response(500, named.substr(1), "500 Oops"), 2, "", &ctx), 1);
        EXPECT_EQ(ft::file_exists(answer), named != answer);
        EXPECT_EQ(ft::read_file(other), "someone's file");
    }
}

TEST_F(FerryHttpRecords, RemoteStepPicksDirectionAndRefusesBareStreams)
{
    std::string dest = dir / "d.bin";
    ft::write_file(dest, "");
    FILE *fp = fopen(dest.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    std::string remote_text = std::string("http://op:") + "pa%20ss%40w0rd" + "@127.0.0.1:8080/dir/f.bin";
    ferry_file_t src, local, bare;
    ASSERT_EQ(ferry_file_init(&src, remote_text.data(), nullptr, 0), 0);
    ASSERT_EQ(ferry_file_init(&local, dest.data(), fp, 0), 0);
    ASSERT_EQ(ferry_file_init(&bare, nullptr, fp, 0), 0);

    {
        ft::FdCapture e(2), o(1);
        EXPECT_EQ(ferry_remote_http(src, local), 0);
    }
    EXPECT_EQ(fake.direction, 1);
    EXPECT_EQ(fake.url_text, "http://op:pa%20ss%40w0rd@127.0.0.1:8080/dir/f.bin");
    EXPECT_EQ(text_at(fake.request, 20, 256), dest);
    EXPECT_EQ(text_at(fake.request_app, 601, 128), kPassword);

    fake = fake_t{};
    ft::nyx_reset();
    {
        ft::FdCapture e(2);
        EXPECT_EQ(ferry_remote_http(src, bare), EINVAL);
        err = e.stop();
    }
    EXPECT_NE(err.find("(ferry_remote_http@"), std::string::npos);
    EXPECT_NE(err.find("http/https infra in ZT does not support using file pointers, so both src and dest must have "
                       "paths!"),
              std::string::npos);
    EXPECT_TRUE(fake.calls.empty());

    fake = fake_t{};
    fake.code = HTTPC_RESPONSE;
    fake.status = 404;
    fake.text = "404 Not Found";
    {
        ft::FdCapture e(2), o(1);
        EXPECT_EQ(ferry_remote_http(src, local), 1);
        err = e.stop();
        out = o.stop();
    }
    EXPECT_NE(err.find("(ferry_remote_http@"), std::string::npos);
    // The failure is named by the server's status line, never as an errno.
    EXPECT_NE(err.find("): ferry_http failed: client text 8: 404 Not Found\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(strerror(1)), std::string::npos);
    expect_no_password();

    ferry_file_free(&src);
    ferry_file_free(&local);
    ferry_file_free(&bare);
    fclose(fp);
}

TEST_F(FerryHttpRecords, RequestUrlKeepsTheQueryAndTheEscapesAsWritten)
{
    struct {
        const char *text, *request;
    } cases[] = {
        {"http://h/q?x=1", "http://h/q?x=1"},
        {"http://h/q%3fx%3d1", "http://h/q%3fx%3d1"},
        {"http://h/dir/q?a=1&b=2", "http://h/dir/q?a=1&b=2"},
        {"http://h/a%2fb", "http://h/a%2fb"},
        {"http://h/a%25b?c=%25", "http://h/a%25b?c=%25"},
        {"http://h/a%20b?c=d%20e", "http://h/a%20b?c=d%20e"},
        {"http://h/a%0ab", "http://h/a%0ab"},
        {"http://h/d//e?f//g", "http://h/d/e?f//g"},
        {"http://h/x?y?z/w", "http://h/x?y?z/w"},
        {"http://h//abs/p", "http://h//abs/p"},
        {"https://op:p%40ss@h:8443/x?q=1", "https://op:p%40ss@h:8443/x?q=1"},
        {"http://op;mgmt@[::1]:81/f", "http://op@%5b%3a%3a1%5d:81/f"},
        // The slashes after the scheme's ':' are optional to the parser; a
        // text written without them writes its query all the same.
        {"http:h/q?x=1", "http://h/q?x=1"},
        {"https:op:pw@h:8443//d//e?f//g", "https://op:pw@h:8443//d/e?f//g"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        ferry_file_t f;
        ASSERT_EQ(ferry_file_init(&f, text.data(), nullptr, 0), 0);
        dyn_str_t composed;
        ASSERT_EQ(dyn_str_init(&composed, 64), 0);
        std::string request;
        EXPECT_EQ(ferry_http_request_url(&f, &composed, &request), 0);
        EXPECT_EQ(request, c.request);
        dyn_str_free(&composed);
        ferry_file_free(&f);
    }
    // A path no longer written in the text (a file name given at the
    // terminal) is a name: its '?' is escaped like any other character.
    std::string text = "http://h/";
    ferry_file_t f;
    ASSERT_EQ(ferry_file_init(&f, text.data(), nullptr, 0), 0);
    ASSERT_EQ(ferry_parsed_url_set_filepath(&f.parsed_url, "dir//a b?c=d"), 0);
    dyn_str_t composed;
    ASSERT_EQ(dyn_str_init(&composed, 64), 0);
    std::string request;
    EXPECT_EQ(ferry_http_request_url(&f, &composed, &request), 0);
    EXPECT_EQ(request, "http://h/dir/a%20b%3fc=d");
    dyn_str_free(&composed);
    ferry_file_free(&f);
}

} // namespace
