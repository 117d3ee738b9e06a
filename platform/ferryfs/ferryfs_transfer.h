// Transfers between a remote FTP or TFTP file and a local spool descriptor,
// through libcurl: the existence check, the download and the upload, with
// the failures mapped to errno values and logged once each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ferryfs_path.h"

namespace ferryfs
{

struct options_t {
    long connect_timeout = 15; // seconds until the connection stands
    long stall_timeout = 30;   // seconds without a byte moved
    long tftp_blksize = 65464; // asked for; 512 when the server ignores it
    std::string spool_dir = "/tmp";
    bool foreground = false; // failure lines also go to stderr
};

// Once, before any transfer: libcurl's global set-up, with an allocator that
// clears freed memory (it held credentials), and the log.
void transfer_init(const options_t &opts);
void transfer_shutdown();
// Cancels every transfer under way, and every one started from now on: the
// daemon is stopping. Their threads end soon after (joined by their owners).
void transfer_cancel_all();

// One line to syslog (and stderr in the foreground) about a failure.
void log_failure(const target_t &t, const char *what, const std::string &why);
// The same line for a location already shown (display_url).
void log_failure(const std::string &where, const char *what, const std::string &why);
// A server's text as a log line may show it: the password field of every
// URL in it, and the argument of an echoed PASS command, become '*'; the
// rest stays as the server wrote it, whatever the password's letters.
std::string shown_server_text(std::string_view text);
// One line about the daemon itself (no transfer), the same ways.
void log_note(const std::string &what);

// Asks an FTP server whether the file exists and how large it is.
// Returns 0 or an errno value (ENOENT for a missing file). With `missing`,
// a missing file is not logged: the reason its line would give goes there.
int probe(const target_t &t, const options_t &opts, uint64_t &size, std::string *missing = nullptr);

// An anonymous temporary file in the spool directory; -errno on failure.
int open_spool(const options_t &opts);

// A download into a spool descriptor on a thread of its own; readers wait
// for the bytes they need with wait_for().
class download_t
{
  public:
    // With `quiet_missing`, a missing file is not logged: missing_why()
    // then tells the reason its line would give.
    download_t(const target_t &t, const options_t &opts, int spool_fd, bool quiet_missing = false);
    ~download_t(); // stops the transfer, joins the thread
    download_t(const download_t &) = delete;
    download_t &operator=(const download_t &) = delete;

    // Waits until `end` bytes are in the spool or the transfer ended.
    // Returns the bytes available, and in `rc` 0 or the transfer's errno
    // (nonzero only once it failed).
    uint64_t wait_for(uint64_t end, int &rc);
    // Waits for the end of the transfer; its result.
    int wait_done();
    uint64_t available();
    // The file's size as far as it is known: the size the server announced
    // while bytes are still coming, otherwise (waiting for the end) the
    // bytes that came.
    uint64_t size();
    // The largest size known so far, without waiting.
    uint64_t known();
    // Whether the file's whole size is known yet, without waiting: the
    // server announced it, or the transfer ended. Its value in `size`.
    bool size_known(uint64_t &size);
    // After a failure with ENOENT, unlogged: its reason.
    std::string missing_why();
    // Ends the transfer early (its readers then see ECANCELED).
    void stop() { stop_ = true; }

  private:
    void run();
    static size_t on_data(char *data, size_t size, size_t n, void *self);
    // Writes the block's bytes to the spool; 0 or an errno value, which
    // also stops the transfer.
    int flush();

    // Whether the session of `req` (a request) answered SIZE and MDTM as the
    // first one did.
    bool same_file(const void *req) const;

    // How many times a download goes on after a dropped connection.
    static constexpr int MAX_RESUMES = 64;
    // The spool is written in blocks of this size.
    static constexpr size_t SPOOL_BLOCK = 1024 * 1024;

    target_t target_;
    void *curl_ = nullptr;               // the transfer's handle, while it runs
    void *req_ = nullptr;                // its request, while it runs
    // The first session's answers to SIZE and MDTM (-1, empty: none), and
    // for a session that goes on after a dropped connection whether its
    // answers were checked against them, and found to differ.
    int64_t first_size_ = -1;
    std::string first_mdtm_;
    bool resuming_ = false;
    bool checked_ = false;
    bool changed_ = false;
    int64_t announced_ = -1;             // the size the server gave, when it gave one
    std::atomic<int64_t> size_said_{-1}; // FTP: the answer to SIZE
    options_t opts_;
    int fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t have_ = 0; // in the spool
    uint64_t came_ = 0; // from the server: in the spool or in the block
    int spool_rc_ = 0;  // a failed write of the spool
    // The bytes after the spool's first `spooled_` that wait for more in
    // `block_`; under block_mu_, taken before mu_.
    std::mutex block_mu_;
    char *block_ = nullptr; // SPOOL_BLOCK bytes, mapped while bytes come
    size_t pending_ = 0;
    uint64_t spooled_ = 0;
    // How far each waiting reader needs the spool to be: new bytes wake
    // the readers only once the nearest of these is reached.
    std::multiset<uint64_t> waits_;
    bool done_ = false;
    int rc_ = 0;
    bool quiet_missing_;
    std::string missing_why_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

// An upload from a spool descriptor on a thread of its own, sending the
// bytes while the writer still writes them: the writer says how far the
// spool holds the file without gaps (publish), and at the end its size
// (finish). FTP writes a temporary name in the target directory and renames
// it into place, so a failed or cancelled upload leaves the old file.
class upload_t
{
  public:
    // With a `size`, the spool already holds the whole file.
    upload_t(const target_t &t, const options_t &opts, int spool_fd, int64_t size = -1);
    ~upload_t(); // cancels an unfinished transfer, joins the thread
    upload_t(const upload_t &) = delete;
    upload_t &operator=(const upload_t &) = delete;

    // The first `ready` bytes of the spool are final and may be sent.
    void publish(uint64_t ready);
    // The spool holds the whole file of `size` bytes: waits for the end of
    // the transfer and returns 0 or an errno value.
    int finish(uint64_t size);
    // Gives up without changing the remote file; finish() then fails.
    void cancel();

  private:
    void run();
    static size_t on_read(char *buf, size_t size, size_t n, void *self);

    target_t target_;
    options_t opts_;
    int fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t ready_ = 0;
    bool final_ = false;
    bool cancelled_ = false;
    bool done_ = false;
    int rc_ = 0;
    uint64_t off_ = 0; // the next byte for the transfer (changed under mu_)
    int read_err_ = 0;
    // cancelled_, for the transfer's progress check: a transfer waiting for
    // the server to take bytes ends without asking for more.
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

// Sends `size` bytes of `fd` to the remote file, creating or replacing it.
// Returns 0 or an errno value.
int upload(const target_t &t, const options_t &opts, int fd, uint64_t size);

} // namespace ferryfs
