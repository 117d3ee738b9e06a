// ferry_copy as a program uses it: the outcome's kind and fields for each
// route, the digest checked before the destination changes, silence, the
// progress callback, and cancel from another thread or from the callback.
// Local files, the tests' own HTTP server, and plain directories standing in
// for the FTP/TFTP mounts (in a private mount namespace).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "copy_test_util.h"
#include "ferry.h"
#include "http_env.h"
#include "nyx_recorder.h"
#include "test_support.h"

namespace
{

// Runs ferry_copy over local paths, HTTP, caller-owned streams and directories under the mount
// path, and compares the kind, the outcome fields, the destination's content, the printed output
// and the log count. A usual test takes options from ct::quiet_options, changes a few fields,
// passes two texts to run_copy and checks the run_result. Tests that need a caller's stream or raw
// outcome memory call ferry_copy directly. Options hold plain pointers to digests, progress logs
// and cancel handles, so these must outlive the copy. Bodies that need their own mounts run in a
// child and return a text, where empty means success.
const std::string kData = ft::pattern_bytes(300000, 7);
// Digests of kData, made with the system's tools at test time.
std::string digest_of(const std::string &alg, const std::string &path)
{
    // The algorithm name serves twice: "sha256" runs sha256sum and puts its output in path.sha256.
    // That file sits beside the measured one, so it has to be gone before a test counts directory
    // entries.
    std::string out_file = path + "." + alg;
    // The path goes between single quotes in the shell command, so it must not contain one itself.
    if (ft::run_shell(alg + "sum '" + path + "' | cut -d' ' -f1 > '" + out_file + "'") != 0)
        return "";
    std::string hex = ft::read_file(out_file);
    unlink(out_file.c_str());
    // The tool ends its line with a newline, which would make a comparison with digest_hex fail.
    while (!hex.empty() && hex.back() == '\n')
        hex.pop_back();
    return hex;
}

// What record_progress gathers during one copy. The two vectors grow together, so calls[i] was
// made at when[i].
struct progress_log {
    std::vector<std::pair<int64_t, int64_t>> calls;
    std::vector<std::chrono::steady_clock::time_point> when;
    int64_t cancel_after = -1; // a non-zero return once done reaches it
};

// The callback reaches its log through progress_arg. With cancel_after at 1, a call reporting 0
// bytes returns 0 and the first one reporting at least 1 byte returns 1, which asks for
// cancellation; with the default -1 the sign test fails and the result stays 0.
int record_progress(void *arg, int64_t done, int64_t total)
{
    auto *log = static_cast<progress_log *>(arg);
    log->calls.emplace_back(done, total);
    log->when.push_back(std::chrono::steady_clock::now());
    return log->cancel_after >= 0 && done >= log->cancel_after ? 1 : 0;
}

// ferry_copy on two texts with standard output, standard error and the log
// captured.
struct run_result {
    int kind = -1;
    ferry_outcome_t out{};
    std::string stdout_text, stderr_text;
    // Number of log calls recorded between the reset in run_copy and the end of the copy.
    size_t logged = 0;
};

// The options may be null, which passes null on to ferry_copy while the outcome is still
// collected.
run_result run_copy(const std::string &from, const std::string &to, const ferry_copy_options_t *o)
{
    run_result r;
    ct::endpoint src(from), dest(to);
    EXPECT_EQ(src.rc, 0) << from;
    EXPECT_EQ(dest.rc, 0) << to;
    // Drops what earlier copies and the endpoint set-up logged, so that the count belongs to this
    // copy alone.
    ft::nyx_reset();
    // The captures start after the endpoint checks and stop before the next check; otherwise a
    // failed expectation printed by the test framework would be taken for output of the copy.
    ft::FdCapture out(1), err(2);
    r.kind = ferry_copy(src.file, dest.file, o, &r.out);
    r.stdout_text = out.stop();
    r.stderr_text = err.stop();
    r.logged = ft::nyx_calls().size();
    // The returned kind and the one in the outcome must agree, which is checked here for every
    // copy made through this helper.
    EXPECT_EQ(r.kind, r.out.kind);
    return r;
}

// ---- local files -------------------------------------------------------------

TEST(FerryCopyLocal, ProgressTotalDigestAndOutcome)
{
    ft::TempDir dir;
    ft::write_file(dir / "src", kData);
    const std::string sha = digest_of("sha256", dir / "src");
    // A SHA-256 digest is 256 bits, so 64 hex digits. The check also stops the test when digest_of
    // failed and gave an empty text.
    ASSERT_EQ(sha.size(), 64u);

    progress_log log;
    ferry_copy_options_t o = ct::quiet_options();
    o.progress = record_progress;
    o.progress_arg = &log;
    // Both the algorithm name and the digits are put in upper case, while digest_hex is later
    // compared with the lower-case sha, so the reported form does not follow the caller's
    // spelling.
    std::string upper = "SHA256:" + sha;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    o.digest = upper.c_str(); // either case
    run_result r = run_copy(dir / "src", dir / "dest", &o);
    EXPECT_EQ(r.kind, FERRY_OK) << r.out.message;
    EXPECT_EQ(ft::read_file(dir / "dest"), kData);
    EXPECT_EQ(r.out.bytes, static_cast<int64_t>(kData.size()));
    EXPECT_EQ(std::string(r.out.digest_hex), sha);
    EXPECT_EQ(r.out.err, 0);
    ASSERT_FALSE(log.calls.empty());
    // For a local source the total is known from the first call on, so every call must carry it.
    for (auto &c : log.calls)
        EXPECT_EQ(c.second, static_cast<int64_t>(kData.size()));
    EXPECT_EQ(log.calls.back().first, static_cast<int64_t>(kData.size()));
    // The bound i + 1 < size leaves out the last gap: with four calls the gaps 0-1 and 1-2 are
    // checked and 2-3 is not, since the final call may follow at once. 99 ms gives a millisecond
    // of slack on the 100 ms spacing.
    for (size_t i = 1; i + 1 < log.when.size(); ++i) // at most ten a second, and the last one
        EXPECT_GE(log.when[i] - log.when[i - 1], std::chrono::milliseconds(99));
    EXPECT_EQ(r.stdout_text + r.stderr_text, "");
}

TEST(FerryCopyLocal, WrongDigestLeavesEveryKindOfDestinationAsItWas)
{
    ft::TempDir dir;
    ft::write_file(dir / "src", kData);
    ft::write_file(dir / "replaced", "old bytes\n");
    ft::write_file(dir / "linked", "old linked bytes\n");
    // A second hard link makes replacement by rename visible: second_name would keep the old file.
    // Such a destination takes another route than "replaced", and a mismatch must be found before
    // either is touched.
    ASSERT_EQ(link((dir / "linked").c_str(), (dir / "second_name").c_str()), 0); // written in place
    // 32 digits is the right length for MD5 (128 bits), so the value passes as a digest and the
    // copy fails on the comparison, not as a usage error.
    const std::string wrong = "md5:" + std::string(32, '0');
    for (const char *name : {"replaced", "linked", "new"}) {
        // For "new" there is nothing to read; the empty text is a filler, as that case checks for
        // absence instead.
        const std::string before = ft::file_exists(dir / name) ? ft::read_file(dir / name) : "";
        ferry_copy_options_t o = ct::quiet_options();
        o.digest = wrong.c_str();
        run_result r = run_copy(dir / "src", dir / name, &o);
        EXPECT_EQ(r.kind, FERRY_E_CHECKSUM) << name;
        EXPECT_EQ(r.out.err, EBADMSG) << name;
        EXPECT_NE(std::string(r.out.message).find("checksum mismatch"), std::string::npos) << r.out.message;
        // The outcome carries the digest that was computed, not the one asked for. digest_of
        // removes its src.md5 again, so the entry count after the loop still sees four names: src,
        // replaced, linked and second_name.
        EXPECT_EQ(std::string(r.out.digest_hex), digest_of("md5", dir / "src")) << name;
        if (std::string(name) == "new")
            EXPECT_FALSE(ft::file_exists(dir / name));
        else
            EXPECT_EQ(ft::read_file(dir / name), before) << name;
        EXPECT_EQ(r.stdout_text + r.stderr_text, "") << name;
        EXPECT_EQ(r.logged, 0u) << name;
    }
    // Nothing of the copies is left in the directory.
    EXPECT_EQ(ft::run_shell("test $(ls -A '" + dir.path() + "' | wc -l) -eq 4"), 0);
}

TEST(FerryCopyLocal, KindsOfLocalFailuresAndUsage)
{
    ft::TempDir dir;
    ft::write_file(dir / "src", "data");
    // The first two rows share ENOENT but differ in kind: a missing source is "not found", a
    // missing destination directory is a local I/O failure. The last two fail on the digest text,
    // for example three digits where SHA-256 needs 64.
    struct row {
        std::string from, to;
        const char *digest;
        int kind, err;
    } rows[] = {
        {dir / "missing", dir / "d1", nullptr, FERRY_E_NOT_FOUND, ENOENT},
        {dir / "src", dir / "no_dir/d2", nullptr, FERRY_E_LOCAL_IO, ENOENT},
        {dir / "src", dir / "src", nullptr, FERRY_E_USAGE, EINVAL},
        {dir / "src", dir / "d3", "sha1:00", FERRY_E_USAGE, EINVAL},
        {dir / "src", dir / "d4", "sha256:abc", FERRY_E_USAGE, EINVAL},
    };
    for (const row &rw : rows) {
        ferry_copy_options_t o = ct::quiet_options();
        o.digest = rw.digest;
        run_result r = run_copy(rw.from, rw.to, &o);
        EXPECT_EQ(r.kind, rw.kind) << rw.from << " -> " << rw.to << ": " << r.out.message;
        EXPECT_EQ(r.out.err, rw.err) << rw.to;
        EXPECT_NE(r.out.message[0], '\0');
        EXPECT_EQ(r.stdout_text + r.stderr_text, "") << rw.to;
        EXPECT_EQ(r.logged, 0u) << rw.to;
    }
    // A name's control bytes reach the message escaped, never raw.
    ferry_copy_options_t o = ct::quiet_options();
    // The hex escape in the literal ends at '[', which is no hex digit, so the name holds the
    // single byte 0x1b followed by "[2Jsuch".
    run_result esc = run_copy(dir / "no\x1b[2Jsuch", dir / "d6", &o);
    EXPECT_EQ(esc.kind, FERRY_E_NOT_FOUND);
    const std::string message = esc.out.message;
    // The doubled backslash stands for one real backslash: the message must spell the byte as the
    // four characters \x1b.
    EXPECT_NE(message.find("no\\x1b[2Jsuch"), std::string::npos) << message;
    // Read as unsigned, bytes from 0x80 up, as in UTF-8 names, are not mistaken for values below
    // 0x20, as they would be where char is signed.
    for (unsigned char c : message)
        EXPECT_FALSE(c < 0x20 || c == 0x7f) << message;

    // Without quiet the same failure is reported as ferry() reports it.
    run_result loud = run_copy(dir / "missing", dir / "d5", nullptr);
    EXPECT_EQ(loud.kind, FERRY_E_NOT_FOUND);
    EXPECT_NE(loud.stderr_text.find("No such file or directory"), std::string::npos) << loud.stderr_text;
}

TEST(FerryCopyLocal, NullOptionsAndOutcomeBehaveAsFerry)
{
    ft::TempDir dir;
    ft::write_file(dir / "src", kData);
    // The endpoints are used for several calls in a row, so ferry_copy must leave the passed files
    // usable.
    ct::endpoint src(dir / "src"), dest(dir / "dest"), missing(dir / "missing");
    EXPECT_EQ(ferry_copy(src.file, dest.file, nullptr, nullptr), FERRY_OK);
    EXPECT_EQ(ft::read_file(dir / "dest"), kData);
    // Begun after the successful copy, so that only the failure's report is captured and compared.
    ft::FdCapture err(2);
    EXPECT_NE(ferry_copy(missing.file, dest.file, nullptr, nullptr), FERRY_OK);
    const std::string via_copy = err.stop();
    ft::FdCapture err2(2);
    // ferry returns the errno value itself, whereas ferry_copy returns a kind, so the two return
    // values cannot be compared with each other. The reports are compared by number of lines.
    EXPECT_EQ(ferry(missing.file, dest.file), ENOENT);
    const std::string via_ferry = err2.stop();
    EXPECT_EQ(ft::lines_of(via_copy).size(), ft::lines_of(via_ferry).size());
    EXPECT_FALSE(via_copy.empty());
}

TEST(FerryCopyLocal, CancelBeforeAndDuringLeavesTheDestination)
{
    ft::TempDir dir;
    ft::write_file(dir / "src", kData);
    ft::write_file(dir / "dest", "kept\n");
    ferry_cancel_t *c = ferry_cancel_new();
    ASSERT_NE(c, nullptr);
    // Requested before the copy begins: the handle must remember it, so that a later ferry_copy
    // still ends as cancelled.
    ferry_cancel(c);
    ferry_copy_options_t o = ct::quiet_options();
    o.cancel = c;
    run_result r = run_copy(dir / "src", dir / "dest", &o);
    EXPECT_EQ(r.kind, FERRY_E_CANCELLED);
    EXPECT_EQ(r.out.err, ECANCELED);
    EXPECT_EQ(ft::read_file(dir / "dest"), "kept\n");
    // The handle is freed after the copy has returned, as the options point to it until then. The
    // options are filled afresh before the next copy, which drops the dangling pointer.
    ferry_cancel_free(c);

    // The progress callback's non-zero return, midway, cancels too.
    progress_log log;
    // Any call that reports at least one byte asks to stop, so the first such call ends the copy
    // well short of 300000 bytes.
    log.cancel_after = 1;
    o = ct::quiet_options();
    o.progress = record_progress;
    o.progress_arg = &log;
    r = run_copy(dir / "src", dir / "dest", &o);
    EXPECT_EQ(r.kind, FERRY_E_CANCELLED) << r.out.message;
    EXPECT_LT(r.out.bytes, static_cast<int64_t>(kData.size()));
    EXPECT_EQ(ft::read_file(dir / "dest"), "kept\n");
    // Once the callback has returned non-zero it must not be called again, not even for a closing
    // report.
    EXPECT_EQ(log.calls.size(), 1u);
}

TEST(FerryCopyLocal, OptionsOfAnOlderCallerAreReadOnlyUpToTheirSize)
{
    ft::TempDir dir;
    ft::write_file(dir / "src", "data");
    ferry_copy_options_t o;
    std::memset(&o, 0xff, sizeof o); // fields past size hold garbage
    // The stated size ends right before cancel, so cancel and what follows keep the 0xff filling.
    // A library that read cancel regardless would follow a wild pointer.
    o.size = offsetof(ferry_copy_options_t, cancel);
    // The filling spoiled these two as well, and they belong to the part an older caller does set.
    o.progress = nullptr;
    o.progress_arg = nullptr;
    run_result r = run_copy(dir / "src", dir / "dest", &o);
    EXPECT_EQ(r.kind, FERRY_OK) << r.out.message;
    EXPECT_EQ(ft::read_file(dir / "dest"), "data");
}

// A caller built before the outcome had its attempt count passes a shorter
// record: nothing past it is written. Its options' size tells its age.
TEST(FerryCopyLocal, AnOlderCallersOutcomeIsWrittenOnlyUpToItsEnd)
{
    ft::TempDir dir;
    ft::write_file(dir / "src", "data");
    // The older record ends where attempts begins, so this offset is the first byte that must stay
    // untouched.
    constexpr size_t old_size = offsetof(ferry_outcome_t, attempts);
    // With null options there is no size to tell the caller's age, so the library has to assume
    // the shorter record then too.
    for (bool with_options : {true, false}) {
        ferry_copy_options_t o = ct::quiet_options();
        // A size that stops before retries marks the caller as one that does not know the attempt
        // count.
        o.size = offsetof(ferry_copy_options_t, retries);
        // The alignment lets the byte buffer be used as an outcome record; the 16 extra bytes
        // reveal writes beyond even the current record.
        alignas(ferry_outcome_t) unsigned char buf[sizeof(ferry_outcome_t) + 16];
        std::memset(buf, 0xa5, sizeof buf);
        ct::endpoint src(dir / "src"), dest(dir / "dest");
        auto *out = reinterpret_cast<ferry_outcome_t *>(buf);
        EXPECT_EQ(ferry_copy(src.file, dest.file, with_options ? &o : nullptr, out), FERRY_OK);
        EXPECT_EQ(out->kind, FERRY_OK);
        // Covers attempts, the rest of the current record and the 16 guard bytes; each must still
        // hold the 0xa5 filling.
        for (size_t i = old_size; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], 0xa5) << "byte " << i << " past the older record was written";
    }
    // A caller that knows the count gets it.
    ferry_copy_options_t o = ct::quiet_options();
    run_result r = run_copy(dir / "src", dir / "dest2", &o);
    EXPECT_EQ(r.out.attempts, 1);
}

TEST(FerryCopyLocal, NoSpaceIsItsOwnKindAndKeepsTheDestination)
{
    // The body reports through its returned text, since it runs in a child: empty is success,
    // anything else describes the failure.
    CT_RUN_IN_CHILD(true, []() -> std::string {
        ft::TempDir dir, small;
        // 64k is 65536 bytes, far less than the 300000 of kData, so the copy must run out of space
        // partway.
        std::string err = ct::mount_tmpfs(small.path(), "size=64k");
        if (!err.empty())
            return err;
        ft::write_file(dir / "src", kData);
        ft::write_file(small / "dest", "before\n");
        ferry_copy_options_t o = ct::quiet_options();
        run_result r = run_copy(dir / "src", small / "dest", &o);
        if (r.kind != FERRY_E_NO_SPACE || r.out.err != ENOSPC)
            return "kind " + std::to_string(r.kind) + ": " + r.out.message;
        if (ft::read_file(small / "dest") != "before\n")
            return "the destination changed";
        return "";
    });
}

// ---- HTTP ------------------------------------------------------------------------

class FerryCopyHttp : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ht::isolate_tmp_and_name_lookup();
        dir = std::make_unique<ft::TempDir>();
        local = std::make_unique<ft::TempDir>();
        ft::write_file(*dir / "big.bin", kData);
        ASSERT_TRUE(srv.start(dir->path()));
    }
    // Stopped while the served directory still exists; the temporary directories go away later
    // with the fixture.
    void TearDown() override { srv.stop(); }
    // dir is what the server serves and where uploads arrive; local is the client's side, holding
    // destinations and files to upload.
    std::unique_ptr<ft::TempDir> dir, local;
    ht::server srv;
};

TEST_F(FerryCopyHttp, DownloadReportsTheContentLengthAsTotal)
{
    progress_log log;
    ferry_copy_options_t o = ct::quiet_options();
    o.progress = record_progress;
    o.progress_arg = &log;
    const std::string sha = digest_of("sha256", *dir / "big.bin");
    const std::string want = "sha256:" + sha;
    o.digest = want.c_str();
    run_result r = run_copy(srv.url("files/big.bin"), *local / "got", &o);
    EXPECT_EQ(r.kind, FERRY_OK) << r.out.message;
    EXPECT_EQ(r.out.http_status, 200);
    EXPECT_EQ(r.out.bytes, static_cast<int64_t>(kData.size()));
    EXPECT_EQ(std::string(r.out.digest_hex), sha);
    EXPECT_EQ(ft::read_file(*local / "got"), kData);
    ASSERT_FALSE(log.calls.empty());
    // The total is checked on the last call alone, unlike in the local test, where every call must
    // carry it.
    EXPECT_EQ(log.calls.back().second, static_cast<int64_t>(kData.size()));
    EXPECT_EQ(r.stdout_text + r.stderr_text, ""); // no "!" and no "Copy is Sucessfull"
    EXPECT_EQ(r.logged, 0u);
}

TEST_F(FerryCopyHttp, FailuresByKind)
{
    ft::write_file(*local / "dest", "before\n");
    // 128 digits is the full length for SHA-512, so the transfer runs to its end and the
    // comparison fails.
    const std::string wrong = "sha512:" + std::string(128, 'a');
    // Nothing listens on this port, so the connection is refused before any HTTP exchange.
    const std::string refused = "http://127.0.0.1:" + std::to_string(ht::unused_port()) + "/files/big.bin";
    struct row {
        std::string url;
        const char *digest;
        int kind, status;
    } rows[] = {
        {srv.url("files/missing.bin"), nullptr, FERRY_E_NOT_FOUND, 404},
        {srv.url("status/500"), nullptr, FERRY_E_PROTOCOL, 500},
        {srv.url("auth/files/big.bin"), nullptr, FERRY_E_LOGIN, 401},
        {srv.url("files/big.bin"), wrong.c_str(), FERRY_E_CHECKSUM, 200},
        {refused, nullptr, FERRY_E_CONNECT, 0},
        {"https://" + srv.host_port() + "/files/big.bin", nullptr, FERRY_E_TLS, 0},
    };
    // All rows share one destination: as every failure must leave it alone, "before" has to
    // survive from the first row to the last.
    for (const row &rw : rows) {
        ferry_copy_options_t o = ct::quiet_options();
        o.digest = rw.digest;
        run_result r = run_copy(rw.url, *local / "dest", &o);
        EXPECT_EQ(r.kind, rw.kind) << rw.url << ": " << r.out.message;
        // The status is 0 where no HTTP answer was received, as for the refused connection and the
        // failed TLS handshake. A checksum failure keeps the 200 of the transfer that preceded it.
        EXPECT_EQ(r.out.http_status, rw.status) << rw.url;
        EXPECT_EQ(ft::read_file(*local / "dest"), "before\n") << rw.url;
        EXPECT_EQ(r.stdout_text + r.stderr_text, "") << rw.url;
        EXPECT_EQ(r.logged, 0u) << rw.url;
        EXPECT_EQ(std::string(r.out.message).find('\n'), std::string::npos);
    }
}

// TLS failures told apart: https to a port that answers in plain HTTP, a
// certificate of an authority nobody trusts, and a trusted certificate for
// another name.
TEST_F(FerryCopyHttp, TlsCausesAreToldApart)
{
    ft::TempDir ca_dir, other_dir;
    // Two separate authorities: one signs the certificate of tls, the other that of misnamed,
    // whose certificate names elsewhere.test.
    ht::test_ca ca, other;
    ASSERT_TRUE(ca.make(ca_dir.path()));
    ASSERT_TRUE(other.make(other_dir.path(), "DNS:elsewhere.test"));
    ht::server tls, misnamed;
    ASSERT_TRUE(tls.start(dir->path(), &ca));
    ASSERT_TRUE(misnamed.start(dir->path(), &other));
    struct row {
        std::string url, ca_file, message;
    } rows[] = {
        {"https://" + srv.host_port() + "/files/big.bin", ca.ca_pem, "TLS: wrong version number"},
        {tls.url("files/big.bin"), other.ca_pem, "certificate not trusted"},
        {misnamed.url("files/big.bin"), other.ca_pem, "certificate does not match 127.0.0.1"},
    };
    // Each row leaves one cause. The second trusts the wrong authority for tls; the third trusts
    // the right one for misnamed, so the name is all that can fail.
    for (const row &rw : rows) {
        setenv("HTTPC_CA_FILE", rw.ca_file.c_str(), 1);
        ferry_copy_options_t o = ct::quiet_options();
        run_result r = run_copy(rw.url, *local / "tls-dest", &o);
        // The variable holds for the whole process. Removing it ensures that the last copy below
        // gets its trust from the ca_file option.
        unsetenv("HTTPC_CA_FILE");
        EXPECT_EQ(r.kind, FERRY_E_TLS) << rw.url << ": " << r.out.message;
        EXPECT_EQ(std::string(r.out.message), rw.message) << rw.url;
        EXPECT_FALSE(ft::file_exists(*local / "tls-dest"));
    }
    // The same authority trusted, through the option: the copy goes through.
    ferry_copy_options_t o = ct::quiet_options();
    o.ca_file = ca.ca_pem.c_str();
    run_result r = run_copy(tls.url("files/big.bin"), *local / "tls-dest", &o);
    EXPECT_EQ(r.kind, FERRY_OK) << r.out.message;
}

// A pipe as the destination: with direct_stream the bytes that arrived
// before a transfer stalled are on it (and the kind still says why it
// failed); without it nothing that failed reaches it.
TEST_F(FerryCopyHttp, DirectStreamWritesAPipeAsBytesArrive)
{
    for (const int direct : {1, 0}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // The stream takes over the descriptor, so closing w also closes the write end of the
        // pipe.
        FILE *w = fdopen(p[1], "wb");
        ASSERT_NE(w, nullptr);
        ct::endpoint src(srv.url("stall")), dest("/proc/self/fd/" + std::to_string(p[1]), w);
        ferry_copy_options_t o = ct::quiet_options();
        o.direct_stream = direct;
        // The server goes silent after its first bytes, so this limit of half a second is what
        // ends the copy, with the timeout kind.
        o.stall_timeout_ms = 500;
        ferry_outcome_t out;
        EXPECT_EQ(ferry_copy(src.file, dest.file, &o, &out), FERRY_E_TIMEOUT) << out.message;
        // Has to come before the read loop: while a write end is open, read would wait for more
        // data instead of reporting the end.
        std::fclose(w);
        std::string got;
        char buf[256];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        close(p[0]);
        // The stalled answer delivers 10 bytes. They reach the pipe when streamed directly, and
        // are held back when not.
        EXPECT_EQ(got.size(), direct != 0 ? 10u : 0u) << "direct_stream " << direct;
    }
    // A whole copy through a pipe arrives byte for byte.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string got;
    // The 300000 bytes exceed what a pipe holds by default on Linux (64 KiB), so without a
    // concurrent reader the copy would block on writing.
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
    });
    FILE *w = fdopen(p[1], "wb");
    ASSERT_NE(w, nullptr);
    {
        // The inner block ends the endpoints' lifetime before the stream they refer to is closed.
        ct::endpoint src(srv.url("files/big.bin")), dest("/proc/self/fd/" + std::to_string(p[1]), w);
        ferry_copy_options_t o = ct::quiet_options();
        o.direct_stream = 1;
        // An algorithm name without digits asks for the digest to be computed and reported, with
        // nothing to compare against.
        o.digest = "sha256";
        ferry_outcome_t out;
        EXPECT_EQ(ferry_copy(src.file, dest.file, &o, &out), FERRY_OK) << out.message;
        EXPECT_EQ(std::string(out.digest_hex), digest_of("sha256", *dir / "big.bin"));
    }
    // Closing the write end gives the reader its end of file. Joining first would wait forever,
    // and got may not be read until the thread has finished.
    std::fclose(w);
    reader.join();
    close(p[0]);
    // Compared inside EXPECT_TRUE so that a failure prints the length, not hundreds of thousands
    // of bytes.
    EXPECT_TRUE(got == kData) << got.size();
}

TEST_F(FerryCopyHttp, CancelFromAnotherThreadEndsAStalledTransferWithinASecond)
{
    ft::write_file(*local / "dest", "before\n");
    ferry_cancel_t *c = ferry_cancel_new();
    progress_log log;
    ferry_copy_options_t o = ct::quiet_options();
    o.cancel = c;
    o.progress = record_progress;
    o.progress_arg = &log;
    // Written by the canceller thread and read after the join, which is what makes the plain
    // variable usable from both.
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        // Leaves time for the first bytes to arrive and the transfer to stall, so the cancel meets
        // a copy that is waiting for data.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cancelled_at = std::chrono::steady_clock::now();
        ferry_cancel(c);
    });
    run_result r = run_copy(srv.url("stall"), *local / "dest", &o);
    // Taken before the join, so that waiting for the thread does not count towards the copy's
    // time. The handle is freed after the join, as the thread uses it too.
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ferry_cancel_free(c);
    EXPECT_EQ(r.kind, FERRY_E_CANCELLED) << r.out.message;
    EXPECT_LT(ended - cancelled_at, std::chrono::milliseconds(1500)); // a hang detector, generous
    EXPECT_EQ(ft::read_file(*local / "dest"), "before\n");
    // The stalled transfer still had its progress called, with the total.
    ASSERT_FALSE(log.calls.empty());
    // The server announces 100000 bytes and sends 10, so the last report must be exactly that
    // pair.
    EXPECT_EQ(log.calls.back(), std::make_pair(int64_t{10}, int64_t{100000}));
    EXPECT_EQ(r.stdout_text + r.stderr_text, "");
}

// Transient failures are tried again, the rest never; the outcome counts
// the attempts.
TEST_F(FerryCopyHttp, RetriesOnlyTransientFailures)
{
    const std::string wrong = "sha512:" + std::string(128, 'a');
    const std::string refused = "http://127.0.0.1:" + std::to_string(ht::unused_port()) + "/files/big.bin";
    struct row {
        std::string url;
        const char *digest;
        int kind, attempts;
    } rows[] = {
        {srv.url("status/503"), nullptr, FERRY_E_PROTOCOL, 3},
        {refused, nullptr, FERRY_E_CONNECT, 3},
        {srv.url("files/missing.bin"), nullptr, FERRY_E_NOT_FOUND, 1},
        {srv.url("auth/files/big.bin"), nullptr, FERRY_E_LOGIN, 1},
        {srv.url("status/501"), nullptr, FERRY_E_PROTOCOL, 1},
        {srv.url("files/big.bin"), wrong.c_str(), FERRY_E_CHECKSUM, 1},
        {"https://" + srv.host_port() + "/files/big.bin", nullptr, FERRY_E_TLS, 1},
    };
    for (const row &rw : rows) {
        ferry_copy_options_t o = ct::quiet_options();
        o.digest = rw.digest;
        // Two retries allow three attempts in all, the count expected for the 503 answer and the
        // refused connection; the other rows must stop at one. Note that 501 is not retried
        // although 503 is.
        o.retries = 2;
        run_result r = run_copy(rw.url, *local / "dest", &o);
        EXPECT_EQ(r.kind, rw.kind) << rw.url << ": " << r.out.message;
        EXPECT_EQ(r.out.attempts, rw.attempts) << rw.url;
        EXPECT_EQ(r.stdout_text + r.stderr_text, "") << rw.url; // quiet holds for the retries too
    }
}

// A cancel ends a wait between attempts at once; the time bound stops
// further attempts.
TEST_F(FerryCopyHttp, CancelAndTheTimeBoundEndTheRetries)
{
    const std::string refused = "http://127.0.0.1:" + std::to_string(ht::unused_port()) + "/x";
    ferry_cancel_t *c = ferry_cancel_new();
    ferry_copy_options_t o = ct::quiet_options();
    o.cancel = c;
    o.retries = 10;
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        // 400 ms falls into the first wait between attempts, which lasts at least 0.75 s, so
        // exactly one attempt has been made when the cancel comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        cancelled_at = std::chrono::steady_clock::now();
        ferry_cancel(c);
    });
    run_result r = run_copy(refused, *local / "dest", &o);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    ferry_cancel_free(c);
    EXPECT_EQ(r.kind, FERRY_E_CANCELLED) << r.out.message;
    EXPECT_EQ(r.out.attempts, 1);
    EXPECT_LT(ended - cancelled_at, std::chrono::milliseconds(1000)); // a hang detector, generous

    // Waits of 0.75-1 s, then 1.5-2 s: the second would pass 2 s.
    o = ct::quiet_options();
    o.retries = 10;
    // The second attempt starts after at most 1 s. The next wait would end at 0.75 + 1.5 = 2.25 s
    // at the earliest, beyond the bound, so the copy stops at two attempts and reports the last
    // failure's kind.
    o.retry_max_time_ms = 2000;
    r = run_copy(refused, *local / "dest", &o);
    EXPECT_EQ(r.kind, FERRY_E_CONNECT) << r.out.message;
    EXPECT_EQ(r.out.attempts, 2);
}

// A source stream is sent again from where it stood; one that cannot be read
// again (a pipe) is never retried, which would send what is left of it.
TEST_F(FerryCopyHttp, ASourceStreamIsRetriedOnlyWhenItCanBeReadAgain)
{
    const std::string refused = "http://127.0.0.1:" + std::to_string(ht::unused_port()) + "/upload/x";
    ft::write_file(*local / "up.bin", kData);
    for (bool pipe : {false, true}) {
        FILE *fp = pipe ? popen(("cat '" + *local / "up.bin" + "'").c_str(), "r")
                        : std::fopen((*local / "up.bin").c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        ferry_copy_options_t o = ct::quiet_options();
        o.retries = 1;
        run_result r;
        {
            // Called directly because run_copy takes texts and this source is a stream. The block
            // ends the endpoints before the stream is closed.
            ct::endpoint src("", fp), dest(refused);
            r.kind = ferry_copy(src.file, dest.file, &o, &r.out);
        }
        // A stream from popen must be closed with pclose, which also waits for the child process.
        pipe ? pclose(fp) : std::fclose(fp);
        EXPECT_EQ(r.kind, FERRY_E_CONNECT) << r.out.message;
        EXPECT_EQ(r.out.attempts, pipe ? 1 : 2) << (pipe ? "pipe" : "file");
    }
}

TEST_F(FerryCopyHttp, UploadWithAWrongDigestSendsNothing)
{
    ft::write_file(*local / "up.bin", kData);
    const std::string wrong = "sha256:" + std::string(64, '1');
    ferry_copy_options_t o = ct::quiet_options();
    o.digest = wrong.c_str();
    run_result r = run_copy(*local / "up.bin", srv.url("upload/up.bin"), &o);
    EXPECT_EQ(r.kind, FERRY_E_CHECKSUM) << r.out.message;
    // The source is local, so its digest can be settled before any contact with the server, and
    // not a single request may show up.
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_FALSE(ft::file_exists(*dir / "uploads/up.bin"));

    // The same upload without a digest goes through, which shows that the wrong digest, not the
    // address, kept the first one back.
    progress_log log;
    o = ct::quiet_options();
    o.progress = record_progress;
    o.progress_arg = &log;
    r = run_copy(*local / "up.bin", srv.url("upload/up.bin"), &o);
    EXPECT_EQ(r.kind, FERRY_OK) << r.out.message;
    EXPECT_EQ(ft::read_file(*dir / "uploads/up.bin"), kData);
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back().second, static_cast<int64_t>(kData.size()));
}

TEST_F(FerryCopyHttp, RemoteSourceIntoACallersStreamIsCheckedFirst)
{
    ft::write_file(*local / "stream", "head\n");
    // Opened for appending, so the copied bytes must land after the text that is already there.
    FILE *fp = std::fopen((*local / "stream").c_str(), "ab");
    ASSERT_NE(fp, nullptr);
    ct::endpoint src(srv.url("files/big.bin")), dest("/proc/self/fd/" + std::to_string(fileno(fp)), fp);
    const std::string wrong = "md5:" + std::string(32, 'f');
    ferry_copy_options_t o = ct::quiet_options();
    o.digest = wrong.c_str();
    ferry_outcome_t out;
    EXPECT_EQ(ferry_copy(src.file, dest.file, &o, &out), FERRY_E_CHECKSUM) << out.message;
    // Pushes out whatever the failed copy may have left in the stream's buffer; without it such
    // bytes would go unnoticed in the comparison.
    std::fflush(fp);
    EXPECT_EQ(ft::read_file(*local / "stream"), "head\n");
    const std::string right = "md5:" + digest_of("md5", *dir / "big.bin");
    o.digest = right.c_str();
    // Uses the same endpoints and stream again: a failed check must leave the caller's stream fit
    // for another copy. The file is read after fclose, which flushes the rest.
    EXPECT_EQ(ferry_copy(src.file, dest.file, &o, &out), FERRY_OK) << out.message;
    std::fclose(fp);
    EXPECT_EQ(ft::read_file(*local / "stream"), "head\n" + kData);
}

// A host the kernel knows no route to (in a network namespace of the test's
// own, where 127.0.0.2 is made unreachable): named as the host, not as a
// refused connection.
TEST(FerryCopyHttpRoute, NoRouteToHostIsTheHost)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace";
    // The shell commands below inherit the new network namespace, so their route changes do not
    // touch the host's own tables.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(ft::run_shell("ip link set lo up && ip route del local 127.0.0.0/8 dev lo table local && "
                            "ip route add unreachable 127.0.0.2/32"),
              0);
    ft::TempDir dir;
    ferry_copy_options_t o = ct::quiet_options();
    run_result r = run_copy("http://127.0.0.2:8080/f", dir / "dest", &o);
    EXPECT_EQ(r.kind, FERRY_E_HOST) << r.out.message;
    EXPECT_EQ(r.out.err, EHOSTUNREACH);
    EXPECT_EQ(std::string(r.out.message), "No route to host");
    EXPECT_FALSE(ft::file_exists(dir / "dest"));
}

// ---- FTP/TFTP through the mount -------------------------------------------------

TEST(FerryCopyMount, KindsProgressAndDigestThroughTheMount)
{
    CT_RUN_IN_CHILD(true, []() -> std::string {
        ft::TempDir dir;
        if (ft::run_shell("mkdir -p '/mnt/fuse/ftp/u:s3cret@h/'") != 0)
            return "mkdir failed";
        ft::write_file("/mnt/fuse/ftp/u:s3cret@h/f.bin", kData);
        ft::write_file(dir / "dest", "before\n");
        progress_log log;
        ferry_copy_options_t o = ct::quiet_options();
        o.progress = record_progress;
        o.progress_arg = &log;
        run_result r = run_copy("ftp://u:s3cret@h/f.bin", dir / "dest", &o);
        if (r.kind != FERRY_OK || ft::read_file(dir / "dest") != kData)
            return std::string("download: ") + r.out.message;
        if (log.calls.empty() || log.calls.back().second != static_cast<int64_t>(kData.size()))
            return "progress without the mount file's size";

        const std::string wrong = "md5:" + std::string(32, '0');
        o = ct::quiet_options();
        o.digest = wrong.c_str();
        // The first download replaced this file with kData, so the old content is put back for the
        // wrong-digest case to preserve.
        ft::write_file(dir / "dest", "before\n");
        r = run_copy("ftp://u:s3cret@h/f.bin", dir / "dest", &o);
        if (r.kind != FERRY_E_CHECKSUM || ft::read_file(dir / "dest") != "before\n")
            return std::string("wrong digest: ") + r.out.message;

        o = ct::quiet_options();
        r = run_copy("ftp://u:s3cret@h/missing.bin", dir / "dest", &o);
        if (r.kind != FERRY_E_NOT_FOUND || r.out.err != ENOENT)
            return std::string("missing: ") + r.out.message;
        // The login is part of the mount path, so a message that quoted the path of the missing
        // file as it stands would reveal the password.
        if (std::string(r.out.message).find("s3cret") != std::string::npos)
            return std::string("password shown: ") + r.out.message;
        if (!r.stderr_text.empty() || r.logged != 0)
            return "quiet copy reported: " + r.stderr_text;

        // With nothing mounted on /mnt/fuse the mount is named as missing.
        if (umount2("/mnt/fuse", MNT_DETACH) != 0)
            return std::string("umount: ") + std::strerror(errno);
        // Both schemes go through the same mount, so each must name it as the cause rather than
        // report a missing file.
        for (const char *url : {"ftp://u:s3cret@h/f.bin", "tftp://h/f.bin"}) {
            r = run_copy(url, dir / "dest", &o);
            if (r.kind != FERRY_E_NOT_MOUNTED || std::string(r.out.message) != "ferryfs is not mounted on /mnt/fuse")
                return std::string(url) + ": " + std::to_string(r.kind) + " " + r.out.message;
        }
        return "";
    });
}

TEST(FerryCopyMount, CancelledUploadLeavesTheRemoteFile)
{
    CT_RUN_IN_CHILD(true, []() -> std::string {
        ft::TempDir dir;
        if (ft::run_shell("mkdir -p '/mnt/fuse/tftp/h/'") != 0)
            return "mkdir failed";
        ft::write_file("/mnt/fuse/tftp/h/cfg", "old config\n");
        ft::write_file(dir / "new", kData);
        ferry_cancel_t *c = ferry_cancel_new();
        // Cancelled ahead of the copy, so the upload must end before the remote file is opened for
        // writing or cut short.
        ferry_cancel(c);
        ferry_copy_options_t o = ct::quiet_options();
        o.cancel = c;
        run_result r = run_copy(dir / "new", "tftp://h/cfg", &o);
        ferry_cancel_free(c);
        if (r.kind != FERRY_E_CANCELLED)
            return std::string("cancelled upload: ") + r.out.message;
        // Read straight from the directory behind the mount path, so the check does not depend on
        // ferry_copy itself.
        if (ft::read_file("/mnt/fuse/tftp/h/cfg") != "old config\n")
            return "the remote file changed";
        return "";
    });
}

} // namespace
