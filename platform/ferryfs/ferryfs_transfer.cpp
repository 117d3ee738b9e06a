// The libcurl side of the file system: one easy handle per request, set up
// with the target's server, credentials, VRF device and time-outs; the
// server's last reply is kept for the log line of a failure.
#include "ferryfs_transfer.h"
#include "url_mask.h"

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <poll.h>
#include <strings.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace ferryfs
{

namespace
{

bool g_foreground = false;
std::atomic<unsigned> g_upload_seq{0};

// Every transfer alive, for transfer_cancel_all(); each is in its set from
// before its thread starts until after it is joined.
std::mutex g_live_mu;
std::set<upload_t *> g_live_uploads;
std::set<download_t *> g_live_downloads;
bool g_cancel_all = false; // under g_live_mu

// libcurl keeps copies of the user name and password; every block it frees
// is cleared first, so the copies do not outlive the transfer.
void wiping_free(void *p)
{
    if (p != nullptr) {
        explicit_bzero(p, malloc_usable_size(p));
        std::free(p);
    }
}

void *wiping_realloc(void *p, size_t n)
{
    if (p == nullptr)
        return std::malloc(n);
    if (n == 0) {
        wiping_free(p);
        return nullptr;
    }
    void *q = std::malloc(n);
    if (q == nullptr)
        return nullptr;
    const size_t old = malloc_usable_size(p);
    std::memcpy(q, p, old < n ? old : n);
    wiping_free(p);
    return q;
}

char *plain_strdup(const char *s)
{
    const size_t n = std::strlen(s) + 1;
    char *q = static_cast<char *>(std::malloc(n));
    if (q != nullptr)
        std::memcpy(q, s, n);
    return q;
}

void *plain_malloc(size_t n)
{
    return std::malloc(n);
}
void *plain_calloc(size_t a, size_t b)
{
    return std::calloc(a, b);
}

struct slist_t {
    curl_slist *l = nullptr;
    ~slist_t() { curl_slist_free_all(l); }
    void add(const std::string &s) { l = curl_slist_append(l, s.c_str()); }
};

// One request: the handle, its error text and the server's last reply line.
struct request_t {
    CURL *h = nullptr;
    char errbuf[CURL_ERROR_SIZE] = "";
    std::string reply;
    std::string iface;
    const target_t *target = nullptr;
    // The FTP control connection, when kept past libcurl's close of it
    // (see keep_control).
    curl_socket_t control = CURL_SOCKET_BAD;
    bool control_closed = false;
    // An upload's data connection (see keep_control), kept open after
    // libcurl's close until the request ends, and the bytes its socket still
    // had to send when on_progress last looked.
    curl_socket_t data = CURL_SOCKET_BAD;
    int unsent = -1;
    bool data_ended = false; // libcurl has handed over the last byte
    // Set: the transfer ends as soon as it reads true.
    const std::atomic<bool> *stop = nullptr;
    // The stall time-out: data bytes moved so far and when they last did.
    long stall = 0;
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point last_move;
    bool stalled = false;
    // The last command sent (its name only), and the answers to SIZE and
    // MDTM ("213 N"), when the server gave them.
    std::string sent;
    int64_t size_reply = -1;
    std::string mdtm_reply;
    // Set: where the answer to SIZE also goes.
    std::atomic<int64_t> *size_said = nullptr;
    request_t() : h(curl_easy_init()) {}
    ~request_t()
    {
        if (h != nullptr)
            curl_easy_cleanup(h);
        if (control != CURL_SOCKET_BAD)
            close(control);
        if (data != CURL_SOCKET_BAD)
            close(data);
    }
    request_t(const request_t &) = delete;
    request_t &operator=(const request_t &) = delete;
};

int on_debug(CURL *, curl_infotype type, char *data, size_t size, void *userp)
{
    auto *r = static_cast<request_t *>(userp);
    if (type == CURLINFO_HEADER_OUT) {
        // The command's name only: the argument of PASS is the password.
        size_t n = 0;
        while (n < size && n < 8 && std::isalpha(static_cast<unsigned char>(data[n])))
            ++n;
        r->sent.assign(data, n);
        return 0;
    }
    if (type != CURLINFO_HEADER_IN)
        return 0;
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.size() > 4 && line.compare(0, 4, "213 ") == 0 && line.size() < 32 &&
        line.find_first_not_of("0123456789.", 4) == std::string::npos) {
        if (strcasecmp(r->sent.c_str(), "SIZE") == 0 && line.find('.') == std::string::npos) {
            r->size_reply = std::strtoll(line.c_str() + 4, nullptr, 10);
            if (r->size_said != nullptr)
                r->size_said->store(r->size_reply);
        } else if (strcasecmp(r->sent.c_str(), "MDTM") == 0) {
            r->mdtm_reply = line.substr(4);
        }
    }
    if (!line.empty())
        r->reply = std::move(line);
    return 0;
}

curl_socket_t open_socket(void *userp, curlsocktype, curl_sockaddr *a)
{
    auto *r = static_cast<request_t *>(userp);
    const curl_socket_t fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd == CURL_SOCKET_BAD)
        return fd;
    if (r->control == CURL_SOCKET_BAD) {
        r->control = fd; // the first connection of an FTP request is its control connection
    } else {
        if (r->data != CURL_SOCKET_BAD)
            close(r->data);
        r->data = fd;
        r->unsent = -1;
        r->data_ended = false;
    }
    return fd;
}

int close_socket(void *userp, curl_socket_t fd)
{
    auto *r = static_cast<request_t *>(userp);
    if (fd == r->control) {
        r->control_closed = true; // closed by the request's destructor
        return 0;
    }
    if (fd == r->data) {
        // The server sees the end of the data; the socket stays, so that
        // on_progress sees the bytes still queued leave it.
        (void)shutdown(fd, SHUT_WR);
        r->data_ended = true;
        return 0;
    }
    return close(fd);
}

// An FTP server that fails a transfer (a full disk, say) drops the data
// connection and then says why on the control connection; libcurl stops at
// the dropped connection and closes the other unread. Keeping the control
// connection lets late_reply() read the server's own answer.
void keep_control(request_t &r)
{
    curl_easy_setopt(r.h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(r.h, CURLOPT_OPENSOCKETDATA, &r);
    curl_easy_setopt(r.h, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(r.h, CURLOPT_CLOSESOCKETDATA, &r);
}

// Whether bytes handed to an upload's data socket left it since the last
// look: the socket's buffers hold seconds of a slow link's bytes, which move
// on while libcurl, which counts what it hands over, sees nothing move.
bool queue_moved(request_t &r)
{
    int unsent = 0;
    if (r.data == CURL_SOCKET_BAD || ioctl(r.data, SIOCOUTQ, &unsent) != 0)
        return false;
    const bool moved = unsent != r.unsent && r.unsent >= 0;
    r.unsent = unsent;
    return moved;
}

// After a transfer that ended with a dropped connection: the reply the
// server sent (or sends within a second) on the control connection, which
// libcurl has given up, becomes the request's last reply.
void late_reply(request_t &r)
{
    if (r.control == CURL_SOCKET_BAD || !r.control_closed)
        return;
    std::string got;
    char buf[1024];
    for (int waited = 0; waited < 1000 && got.size() < 8192;) {
        pollfd p{r.control, POLLIN, 0};
        const int n = poll(&p, 1, 100);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            waited += 100;
            continue;
        }
        const ssize_t k = n > 0 ? recv(r.control, buf, sizeof buf, MSG_DONTWAIT) : -1;
        if (k <= 0)
            break;
        got.append(buf, static_cast<size_t>(k));
        if (got.back() == '\n')
            break;
    }
    // The last whole line of the form "NNN text" is the final answer.
    std::string last;
    size_t from = 0;
    for (size_t nl = got.find('\n'); nl != std::string::npos; from = nl + 1, nl = got.find('\n', from)) {
        std::string line = got.substr(from, nl - from);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() >= 4 && line[3] == ' ' && std::isdigit(static_cast<unsigned char>(line[0])) &&
            std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])))
            last = std::move(line);
    }
    explicit_bzero(got.data(), got.size());
    if (!last.empty())
        r.reply = std::move(last);
}

// libcurl's progress callback, about once a second while nothing moves:
// ends the transfer when asked to, or when its data has started and then
// not moved for the stall time-out. (libcurl's own low-speed limit averages
// over the last seconds, which stretches the time-out by up to five.)
int on_progress(void *userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto *r = static_cast<request_t *>(userp);
    if (r->stop != nullptr && r->stop->load())
        return 1;
    const curl_off_t moved = dlnow + ulnow;
    const auto now = std::chrono::steady_clock::now();
    // Once an upload's last byte has left this side, the server reads what
    // its own buffers hold, unseen from here: its answer's time-out counts.
    const bool queued = queue_moved(*r);
    if (moved != r->moved || queued) {
        r->moved = moved;
        r->last_move = now;
    } else if (moved > 0 && !(r->data_ended && r->unsent == 0) &&
               now - r->last_move >= std::chrono::seconds(r->stall)) {
        r->stalled = true;
        return 1;
    }
    return 0;
}

int reply_code(const request_t &r)
{
    if (r.reply.size() < 3)
        return 0;
    return std::atoi(r.reply.substr(0, 3).c_str());
}

bool reply_says(const request_t &r, const char *words)
{
    return strcasestr(r.reply.c_str(), words) != nullptr;
}

// Where the request fails before any byte moved; `why` explains it.
int setup(request_t &r, const target_t &t, const options_t &opts, const char *what)
{
    if (r.h == nullptr)
        return ENOMEM;
    r.target = &t;
    if (!t.vrf.empty()) {
        // Binding to a missing device would fail later with a vaguer reason.
        if (t.vrf.size() >= IF_NAMESIZE || if_nametoindex(t.vrf.c_str()) == 0) {
            log_failure(t, what, "VRF '" + t.vrf + "' has no device");
            return ENODEV;
        }
        r.iface = "if!" + t.vrf;
        curl_easy_setopt(r.h, CURLOPT_INTERFACE, r.iface.c_str());
    }
    const std::string url = curl_url(t);
    curl_easy_setopt(r.h, CURLOPT_URL, url.c_str());
    // The path goes to the server as it was named: libcurl would otherwise
    // resolve dot segments into another file than the one asked for.
    curl_easy_setopt(r.h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(r.h, CURLOPT_PROTOCOLS_STR, t.protocol == protocol_t::tftp ? "tftp" : "ftp");
    curl_easy_setopt(r.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(r.h, CURLOPT_ERRORBUFFER, r.errbuf);
    curl_easy_setopt(r.h, CURLOPT_CONNECTTIMEOUT, opts.connect_timeout);
    // Until the first data byte (a silent server, a stalled data
    // connection) libcurl's low-speed limit watches; from then on_progress.
    curl_easy_setopt(r.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(r.h, CURLOPT_LOW_SPEED_TIME, opts.stall_timeout);
    r.stall = opts.stall_timeout;
    curl_easy_setopt(r.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(r.h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(r.h, CURLOPT_XFERINFODATA, &r);
    curl_easy_setopt(r.h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(r.h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(r.h, CURLOPT_DEBUGDATA, &r);
    if (t.has_user) {
        curl_easy_setopt(r.h, CURLOPT_USERNAME, t.user.c_str());
        curl_easy_setopt(r.h, CURLOPT_PASSWORD, t.has_password ? t.password.c_str() : "");
    }
    if (t.protocol == protocol_t::ftp) {
        curl_easy_setopt(r.h, CURLOPT_SERVER_RESPONSE_TIMEOUT, opts.stall_timeout);
        curl_easy_setopt(r.h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    } else {
        curl_easy_setopt(r.h, CURLOPT_TFTP_BLKSIZE, opts.tftp_blksize);
    }
    return 0;
}

int map_error(CURLcode rc, const request_t &r, int local_errno)
{
    if (r.stalled)
        return ETIMEDOUT;
    const int code = reply_code(r);
    if (code == 452 || code == 552 || reply_says(r, "No space left"))
        return ENOSPC;
    switch (rc) {
    case CURLE_OK:
        return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
        return EHOSTUNREACH;
    case CURLE_COULDNT_CONNECT: {
        long os_errno = 0;
        curl_easy_getinfo(r.h, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH || os_errno == ENODEV)
            return static_cast<int>(os_errno);
        return ECONNREFUSED;
    }
    case CURLE_INTERFACE_FAILED:
        return ENODEV;
    case CURLE_OPERATION_TIMEDOUT:
        return ETIMEDOUT;
    case CURLE_LOGIN_DENIED:
    case CURLE_TFTP_PERM:
    case CURLE_TFTP_NOSUCHUSER:
        return EACCES;
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_TFTP_NOTFOUND:
        return ENOENT;
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_UPLOAD_FAILED:
        if (reply_says(r, "no such") || reply_says(r, "not found"))
            return ENOENT;
        return code == 550 || code == 553 || code == 532 || code == 530 || rc == CURLE_REMOTE_ACCESS_DENIED ? EACCES
                                                                                                            : EIO;
    case CURLE_REMOTE_DISK_FULL:
        return ENOSPC;
    case CURLE_REMOTE_FILE_EXISTS:
        return EEXIST;
    case CURLE_TFTP_ILLEGAL:
        return EPROTO;
    case CURLE_OUT_OF_MEMORY:
        return ENOMEM;
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
        return local_errno != 0 ? local_errno : EIO;
    default:
        return EIO;
    }
}

// The reason shown in a failure line: the server's own answer where there
// is one, otherwise libcurl's.
std::string reason(CURLcode rc, const request_t &r)
{
    if (r.stalled)
        return "no data moved for " + std::to_string(r.stall) + " s";
    std::string why;
    if (!r.reply.empty() && rc != CURLE_COULDNT_CONNECT && rc != CURLE_COULDNT_RESOLVE_HOST &&
        rc != CURLE_OPERATION_TIMEDOUT)
        why = shown_server_text(r.reply);
    // libcurl's detail text for a TFTP error packet names a socket call,
    // not the server's answer; its code's own text says what came back.
    const bool detail = r.errbuf[0] != '\0' && (r.target->protocol == protocol_t::ftp ||
                                                rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_CONNECT);
    const std::string lib = detail ? r.errbuf : curl_easy_strerror(rc);
    if (why.empty())
        return lib;
    return why + " (" + lib + ")";
}

// TFTP errors that say the server read the request and refused the file;
// every other failure before the first byte may be the block size option.
bool tftp_final(CURLcode rc)
{
    switch (rc) {
    case CURLE_TFTP_NOTFOUND:
    case CURLE_TFTP_PERM:
    case CURLE_REMOTE_DISK_FULL:
    case CURLE_REMOTE_FILE_EXISTS:
    case CURLE_TFTP_NOSUCHUSER:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
        return true;
    default:
        return false;
    }
}

size_t discard(char *, size_t size, size_t n, void *)
{
    return size * n;
}

std::string dir_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes a temporary upload name that a failed upload may have left. The
// command goes before any change of directory, so it names the file by its
// whole path.
void remove_leftover(const target_t &t, const options_t &opts, const std::string &name)
{
    target_t login = t;
    login.path.clear();
    request_t r;
    if (setup(r, login, opts, "removing a partial upload") != 0)
        return;
    slist_t cmds;
    cmds.add("DELE " + dir_of(t.path) + name);
    curl_easy_setopt(r.h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(r.h, CURLOPT_HEADERFUNCTION, discard);
    curl_easy_setopt(r.h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(r.h, CURLOPT_QUOTE, cmds.l);
    (void)curl_easy_perform(r.h);
}

std::string temp_name()
{
    return ".ferryfs." + std::to_string(getpid()) + "." + std::to_string(g_upload_seq.fetch_add(1)) + ".part";
}

// Where a URL or the argument of an echoed command in a server's text ends.
size_t token_end(std::string_view text, size_t from)
{
    const size_t end = text.find_first_of(" \t\r\n\"'<>()", from);
    return end == std::string_view::npos ? text.size() : end;
}

// The next "PASS " that starts a word, as a server echoing the login
// command would show it.
size_t find_pass(std::string_view text, size_t from)
{
    for (size_t i = from; i + 5 <= text.size(); ++i)
        if (strncasecmp(text.data() + i, "PASS ", 5) == 0 &&
            (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))))
            return i;
    return std::string_view::npos;
}

} // namespace

std::string shown_server_text(std::string_view text)
{
    std::string out;
    size_t shown = 0; // text before this is in out
    auto hide = [&](size_t begin, size_t end) {
        out.append(text.substr(shown, begin - shown));
        out.push_back(url_mask::mask);
        shown = end;
    };
    for (size_t at = 0; at < text.size();) {
        const size_t url = text.find("://", at);
        const size_t pass = find_pass(text, at);
        if (url == std::string_view::npos && pass == std::string_view::npos)
            break;
        if (pass < url) {
            const size_t arg = pass + 5, end = token_end(text, arg);
            if (end > arg)
                hide(arg, end);
            at = end > arg ? end : arg;
        } else {
            const size_t end = token_end(text, url + 3);
            const url_mask::password_span pw = url_mask::find_password_at(text.substr(0, end), url + 3);
            if (pw.found)
                hide(pw.begin, pw.end);
            at = end;
        }
    }
    out.append(text.substr(shown));
    return out;
}

void transfer_init(const options_t &opts)
{
    g_foreground = opts.foreground;
    openlog("ferryfs", LOG_PID, LOG_DAEMON);
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, plain_malloc, wiping_free, wiping_realloc, plain_strdup, plain_calloc);
}

void transfer_cancel_all()
{
    std::lock_guard<std::mutex> lock(g_live_mu);
    g_cancel_all = true;
    for (upload_t *u : g_live_uploads)
        u->cancel();
    for (download_t *d : g_live_downloads)
        d->stop();
}

void transfer_shutdown()
{
    curl_global_cleanup();
    closelog();
}

void log_failure(const target_t &t, const char *what, const std::string &why)
{
    log_failure(display_url(t), what, why);
}

void log_failure(const std::string &where, const char *what, const std::string &why)
{
    syslog(LOG_ERR, "%s: %s: %s", where.c_str(), what, why.c_str());
    if (g_foreground)
        std::fprintf(stderr, "ferryfs: %s: %s: %s\n", where.c_str(), what, why.c_str());
}

void log_note(const std::string &what)
{
    syslog(LOG_NOTICE, "%s", what.c_str());
    if (g_foreground)
        std::fprintf(stderr, "ferryfs: %s\n", what.c_str());
}

int probe(const target_t &t, const options_t &opts, uint64_t &size, std::string *missing)
{
    size = 0;
    request_t r;
    if (int rc = setup(r, t, opts, "lookup"); rc != 0)
        return rc;
    curl_easy_setopt(r.h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(r.h, CURLOPT_HEADERFUNCTION, discard);
    curl_easy_setopt(r.h, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode rc = curl_easy_perform(r.h);
    if (rc != CURLE_OK) {
        const int err = map_error(rc, r, 0);
        if (err == ENOENT && missing != nullptr)
            *missing = reason(rc, r);
        else
            log_failure(t, "lookup", reason(rc, r));
        return err;
    }
    curl_off_t len = -1;
    curl_easy_getinfo(r.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (len > 0)
        size = static_cast<uint64_t>(len);
    return 0;
}

int open_spool(const options_t &opts)
{
    int fd = open(opts.spool_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // File systems without anonymous files: a named one, unlinked at once.
        std::string name = opts.spool_dir + "/ferryfs.XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return -errno;
        unlink(name.c_str());
    }
    // Every read of the spool would otherwise weigh whether to stamp its
    // access time, which nobody looks at. Only speed depends on it.
    if (const int fl = fcntl(fd, F_GETFL); fl >= 0)
        (void)fcntl(fd, F_SETFL, fl | O_NOATIME);
    return fd;
}

download_t::download_t(const target_t &t, const options_t &opts, int spool_fd, bool quiet_missing)
    : target_(t), opts_(opts), fd_(spool_fd), quiet_missing_(quiet_missing)
{
    {
        std::lock_guard<std::mutex> lock(g_live_mu);
        g_live_downloads.insert(this);
        if (g_cancel_all)
            stop_ = true;
    }
    worker_ = std::thread([this] { run(); });
}

download_t::~download_t()
{
    {
        std::lock_guard<std::mutex> lock(g_live_mu);
        g_live_downloads.erase(this);
    }
    stop_ = true;
    worker_.join();
}

// libcurl hands the bytes on in pieces of at most 16 KiB: they are gathered
// into blocks, and a block goes to the spool when it is full, or as soon as
// a reader waits for bytes in it.
size_t download_t::on_data(char *data, size_t size, size_t n, void *self)
{
    auto *d = static_cast<download_t *>(self);
    const size_t total = size * n;
    if (d->stop_)
        return 0;
    if (d->resuming_ && !d->checked_) {
        // The first bytes after a dropped connection: taken only from the
        // file begun.
        if (!d->same_file(d->req_)) {
            d->changed_ = true;
            return 0;
        }
        d->checked_ = true;
    }
    size_t done = 0;
    while (done < total) {
        size_t took;
        bool full;
        {
            std::lock_guard<std::mutex> block(d->block_mu_);
            if (d->block_ == nullptr) {
                // Mapped, not from the heap: a heap block this large would
                // raise the allocator's threshold for mapping, and others'
                // large buffers (libfuse's, which hold the names looked up,
                // passwords included) would then stay in the heap when freed.
                void *m = mmap(nullptr, SPOOL_BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (m == MAP_FAILED) {
                    std::lock_guard<std::mutex> lock(d->mu_);
                    d->spool_rc_ = ENOMEM;
                    return 0;
                }
                d->block_ = static_cast<char *>(m);
            }
            took = std::min(total - done, SPOOL_BLOCK - d->pending_);
            std::memcpy(d->block_ + d->pending_, data + done, took);
            d->pending_ += took;
            full = d->pending_ == SPOOL_BLOCK;
        }
        done += took;
        bool wanted;
        {
            std::lock_guard<std::mutex> lock(d->mu_);
            if (d->came_ == 0) {
                // By the first bytes the server has said how many follow,
                // if it says it at all (FTP's SIZE, TFTP's tsize).
                curl_off_t len = -1;
                if (d->target_.protocol == protocol_t::ftp)
                    d->announced_ = d->size_said_.load();
                else if (curl_easy_getinfo(static_cast<CURL *>(d->curl_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                                           &len) == CURLE_OK &&
                         len > 0)
                    d->announced_ = len;
            }
            d->came_ += took;
            wanted = !d->waits_.empty() && *d->waits_.begin() <= d->came_;
        }
        if ((full || wanted) && d->flush() != 0)
            return 0;
    }
    return total;
}

int download_t::flush()
{
    std::lock_guard<std::mutex> block(block_mu_);
    size_t done = 0;
    while (done < pending_) {
        const ssize_t w = pwrite(fd_, block_ + done, pending_ - done, static_cast<off_t>(spooled_ + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            const int err = w < 0 ? errno : EIO;
            std::lock_guard<std::mutex> lock(mu_);
            if (spool_rc_ == 0)
                spool_rc_ = err;
            stop_ = true; // the transfer ends at its next step
            return err;
        }
        done += static_cast<size_t>(w);
    }
    if (done == 0)
        return 0;
    spooled_ += done;
    pending_ = 0;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mu_);
        have_ = spooled_;
        wake = !waits_.empty() && have_ >= *waits_.begin();
    }
    if (wake)
        cv_.notify_all();
    return 0;
}

// A failure that means the connection dropped while bytes came: the
// download may go on from where it stopped.
static bool dropped(CURLcode rc)
{
    return rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_GOT_NOTHING;
}

bool download_t::same_file(const void *req) const
{
    const auto *r = static_cast<const request_t *>(req);
    return first_size_ >= 0 && !first_mdtm_.empty() && r->size_reply == first_size_ && r->mdtm_reply == first_mdtm_;
}

void download_t::run()
{
    int result = EIO;
    bool tftp_plain = false; // TFTP without options, after a first refusal
    int resumes = 0;
    for (;;) {
        request_t r;
        if (int err = setup(r, target_, opts_, "download"); err != 0) {
            result = err;
            break;
        }
        curl_easy_setopt(r.h, CURLOPT_WRITEFUNCTION, on_data);
        curl_easy_setopt(r.h, CURLOPT_WRITEDATA, this);
        // A close stops the download at once, also while the server is
        // silent or still connecting (on_progress runs about once a second).
        r.stop = &stop_;
        curl_easy_setopt(r.h, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_ = r.h;
        req_ = &r;
        if (tftp_plain)
            curl_easy_setopt(r.h, CURLOPT_TFTP_NO_OPTIONS, 1L);
        uint64_t from;
        {
            std::lock_guard<std::mutex> lock(mu_);
            from = came_;
        }
        resuming_ = from > 0;
        checked_ = false;
        // libcurl ends an FTP download after as many bytes as SIZE said,
        // and calls it complete: a server whose answer is short (a stale
        // listing, another way of counting) would give a truncated file.
        // So libcurl asks no SIZE; the download asks it itself, for the
        // size shown while the bytes come, and reads to the end of the data.
        // SIZE and MDTM also tell whether a download that goes on after a
        // dropped connection still reads the same file; REST, the last
        // command before the transfer's, says where it goes on.
        slist_t ask;
        if (target_.protocol == protocol_t::ftp) {
            curl_easy_setopt(r.h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
            ask.add("*SIZE " + base_of(target_.path)); // '*': a refusal is no failure
            ask.add("*MDTM " + base_of(target_.path));
            if (resuming_)
                ask.add("REST " + std::to_string(from));
            curl_easy_setopt(r.h, CURLOPT_PREQUOTE, ask.l);
            if (!resuming_)
                r.size_said = &size_said_;
        }
        const CURLcode rc = curl_easy_perform(r.h);
        req_ = nullptr;
        (void)flush(); // what came before the end or the failure
        int spool_rc;
        uint64_t came;
        {
            std::lock_guard<std::mutex> lock(mu_);
            spool_rc = spool_rc_;
            came = came_;
        }
        if (spool_rc != 0) {
            log_failure(target_, "download", std::string("spool file: ") + std::strerror(spool_rc));
            result = spool_rc;
            break;
        }
        if (!resuming_) {
            first_size_ = r.size_reply;
            first_mdtm_ = r.mdtm_reply;
        }
        // Where no byte came to show it, the answers tell whether the file
        // is the one begun; a transfer that ended well must have shown it.
        if (resuming_ && !checked_ && !changed_ &&
            (rc == CURLE_OK || (r.size_reply >= 0 && !r.mdtm_reply.empty())) && !same_file(&r))
            changed_ = true;
        if (changed_) {
            log_failure(target_, "download",
                        "the file changed on the server after its connection dropped at byte " +
                            std::to_string(from) + " (SIZE or MDTM differ, or were not answered): read it anew");
            result = EIO;
            break;
        }
        if (rc == CURLE_OK) {
            result = 0;
            break;
        }
        if (stop_) {
            result = ECANCELED;
            break;
        }
        int local;
        uint64_t have;
        {
            std::lock_guard<std::mutex> lock(mu_);
            local = rc_;
            have = have_;
        }
        if (target_.protocol == protocol_t::tftp && !tftp_plain && have == 0 && !tftp_final(rc)) {
            tftp_plain = true; // the server may not take options at all: ask again without
            continue;
        }
        // A connection that dropped after bytes came: on from there, in a
        // new session, where SIZE and MDTM can show the file is the same.
        if (target_.protocol == protocol_t::ftp && dropped(rc) && came > from && first_size_ >= 0 &&
            !first_mdtm_.empty() && resumes < MAX_RESUMES) {
            ++resumes;
            log_note(display_url(target_) + ": download: the connection dropped at byte " + std::to_string(came) +
                     " (" + reason(rc, r) + "); going on from there");
            continue;
        }
        result = map_error(rc, r, local);
        if (result == ENOENT && quiet_missing_) {
            std::lock_guard<std::mutex> lock(mu_);
            missing_why_ = reason(rc, r);
        } else {
            log_failure(target_, "download", reason(rc, r));
        }
        break;
    }
    if (result == 0) {
        int64_t announced;
        uint64_t have;
        {
            std::lock_guard<std::mutex> lock(mu_);
            announced = announced_;
            have = have_;
        }
        // Logged before the readers hear of the end, which the log follows.
        if (announced >= 0 && static_cast<uint64_t>(announced) != have)
            log_failure(target_, "download",
                        "the server announced " + std::to_string(announced) + " bytes and sent " +
                            std::to_string(have));
    }
    {
        std::lock_guard<std::mutex> block(block_mu_);
        if (block_ != nullptr)
            munmap(block_, SPOOL_BLOCK);
        block_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
        rc_ = result;
    }
    cv_.notify_all();
    wipe(target_.user);
    wipe(target_.password);
    scrub_stack();
}

uint64_t download_t::wait_for(uint64_t end, int &rc)
{
    std::unique_lock<std::mutex> lock(mu_);
    if (!done_ && have_ < end) {
        const auto mine = waits_.insert(end);
        while (!done_ && have_ < end) {
            if (came_ >= end && spool_rc_ == 0) {
                // The bytes came and wait in the block for more: they go now.
                lock.unlock();
                (void)flush();
                lock.lock();
                continue;
            }
            cv_.wait(lock);
        }
        waits_.erase(mine);
    }
    rc = done_ ? rc_ : 0;
    return have_;
}

int download_t::wait_done()
{
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return rc_;
}

uint64_t download_t::size()
{
    std::unique_lock<std::mutex> lock(mu_);
    if (!done_ && announced_ >= 0 && have_ < static_cast<uint64_t>(announced_))
        return static_cast<uint64_t>(announced_);
    cv_.wait(lock, [&] { return done_; });
    return have_;
}

uint64_t download_t::known()
{
    std::lock_guard<std::mutex> lock(mu_);
    return announced_ > 0 && static_cast<uint64_t>(announced_) > have_ ? static_cast<uint64_t>(announced_) : have_;
}

bool download_t::size_known(uint64_t &size)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (announced_ >= 0 && !(done_ && have_ != static_cast<uint64_t>(announced_)))
        size = static_cast<uint64_t>(announced_);
    else if (done_)
        size = have_;
    else
        return false;
    return true;
}

std::string download_t::missing_why()
{
    std::lock_guard<std::mutex> lock(mu_);
    return missing_why_;
}

uint64_t download_t::available()
{
    std::lock_guard<std::mutex> lock(mu_);
    return have_;
}

upload_t::upload_t(const target_t &t, const options_t &opts, int spool_fd, int64_t size)
    : target_(t), opts_(opts), fd_(spool_fd)
{
    if (size >= 0) {
        ready_ = static_cast<uint64_t>(size);
        final_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(g_live_mu);
        g_live_uploads.insert(this);
        if (g_cancel_all)
            cancelled_ = stop_ = true;
    }
    worker_ = std::thread([this] { run(); });
}

upload_t::~upload_t()
{
    {
        std::lock_guard<std::mutex> lock(g_live_mu);
        g_live_uploads.erase(this);
    }
    cancel();
    worker_.join();
}

void upload_t::publish(uint64_t ready)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (final_ || ready <= ready_)
            return;
        ready_ = ready;
    }
    cv_.notify_all();
}

void upload_t::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (done_)
            return;
        cancelled_ = true;
        stop_ = true;
    }
    cv_.notify_all();
}

int upload_t::finish(uint64_t size)
{
    std::unique_lock<std::mutex> lock(mu_);
    if (!cancelled_) {
        ready_ = size;
        final_ = true;
    }
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    return rc_;
}

// Hands curl the bytes as far as they are final, read from the spool (its
// pages were just written: the page cache holds them), waiting for the
// writer where the transfer has caught up with it.
size_t upload_t::on_read(char *buf, size_t size, size_t n, void *self)
{
    auto *u = static_cast<upload_t *>(self);
    uint64_t want = static_cast<uint64_t>(size) * n;
    {
        std::unique_lock<std::mutex> lock(u->mu_);
        u->cv_.wait(lock, [&] { return u->cancelled_ || u->final_ || u->ready_ > u->off_; });
        if (u->cancelled_) {
            u->read_err_ = ECANCELED;
            return CURL_READFUNC_ABORT;
        }
        if (u->ready_ <= u->off_)
            return 0;
        if (want > u->ready_ - u->off_)
            want = u->ready_ - u->off_;
    }
    for (;;) {
        const ssize_t got = pread(u->fd_, buf, want, static_cast<off_t>(u->off_));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            u->read_err_ = got < 0 ? errno : EIO;
            return CURL_READFUNC_ABORT;
        }
        std::lock_guard<std::mutex> lock(u->mu_);
        u->off_ += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
    }
}

void upload_t::run()
{
    int result = EIO;
    auto cancelled = [this] {
        std::lock_guard<std::mutex> lock(mu_);
        return cancelled_;
    };
    auto known_size = [this]() -> curl_off_t {
        std::lock_guard<std::mutex> lock(mu_);
        return final_ ? static_cast<curl_off_t>(ready_) : -1;
    };
    if (cancelled()) {
        result = ECANCELED; // before it began: nothing to undo on the server
    } else if (target_.protocol == protocol_t::ftp) {
        const std::string base = base_of(target_.path);
        const std::string temp = temp_name();
        target_t staged = target_;
        staged.path = dir_of(target_.path) + temp;
        request_t r;
        result = setup(r, staged, opts_, "upload");
        if (result == 0) {
            slist_t rename;
            rename.add("RNFR " + temp);
            rename.add("RNTO " + base);
            curl_easy_setopt(r.h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(r.h, CURLOPT_INFILESIZE_LARGE, known_size());
            curl_easy_setopt(r.h, CURLOPT_READFUNCTION, on_read);
            curl_easy_setopt(r.h, CURLOPT_READDATA, this);
            curl_easy_setopt(r.h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
            curl_easy_setopt(r.h, CURLOPT_POSTQUOTE, rename.l);
            // The server answers the upload once it has read the bytes the
            // sockets' buffers still held after libcurl handed over the
            // last: on_progress sees them leave this side's buffer, but not
            // the server read its own, which may take longer than the stall
            // time-out after the last one left.
            curl_easy_setopt(r.h, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(opts_.stall_timeout, 60L));
            r.stop = &stop_;
            keep_control(r);
            const CURLcode rc = curl_easy_perform(r.h);
            if (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR)
                late_reply(r);
            if (rc != CURLE_OK) {
                result = map_error(rc, r, read_err_);
                if (cancelled()) {
                    result = ECANCELED;
                } else if (rc == CURLE_QUOTE_ERROR) {
                    log_failure(target_, "upload",
                                "the server refused to rename the uploaded file into place: " + reason(rc, r));
                    result = reply_code(r) == 550 || reply_code(r) == 553 ? EACCES : EIO;
                } else {
                    log_failure(target_, "upload", reason(rc, r));
                }
                if (rc != CURLE_COULDNT_CONNECT && rc != CURLE_COULDNT_RESOLVE_HOST && rc != CURLE_LOGIN_DENIED &&
                    rc != CURLE_REMOTE_ACCESS_DENIED)
                    remove_leftover(target_, opts_, temp);
            }
        }
    } else {
        for (int attempt = 0; attempt < 2; ++attempt) {
            request_t r;
            if (result = setup(r, target_, opts_, "upload"); result != 0)
                break;
            {
                std::lock_guard<std::mutex> lock(mu_);
                off_ = 0;
            }
            r.stop = &stop_;
            curl_easy_setopt(r.h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(r.h, CURLOPT_INFILESIZE_LARGE, known_size());
            curl_easy_setopt(r.h, CURLOPT_READFUNCTION, on_read);
            curl_easy_setopt(r.h, CURLOPT_READDATA, this);
            if (attempt == 1)
                curl_easy_setopt(r.h, CURLOPT_TFTP_NO_OPTIONS, 1L);
            const CURLcode rc = curl_easy_perform(r.h);
            result = 0;
            if (rc == CURLE_OK)
                break;
            if (cancelled()) {
                result = ECANCELED;
                break;
            }
            // The server may not take options at all: ask again without,
            // from the first byte, which the spool still holds.
            if (attempt == 0 && !tftp_final(rc) && off_ == 0)
                continue;
            log_failure(target_, "upload", reason(rc, r));
            result = map_error(rc, r, read_err_);
            break;
        }
    }
    wipe(target_.user);
    wipe(target_.password);
    scrub_stack();
    {
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
        rc_ = cancelled_ ? ECANCELED : result;
    }
    cv_.notify_all();
}

int upload(const target_t &t, const options_t &opts, int fd, uint64_t size)
{
    upload_t u(t, opts, fd, static_cast<int64_t>(size));
    return u.finish(size);
}

} // namespace ferryfs
