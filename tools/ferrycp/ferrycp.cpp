// ferrycp: copy one location to another with libferry, the way the device's
// own copy command does. Each side is a local path, "-" for the standard
// streams, or a URL; what a URL leaves out is asked at the terminal.
//
// Standard output carries only the copied data (with "-" as the destination)
// and the digest asked for with --print-checksum; everything ferrycp and the
// library say goes to standard error.
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ferry.h"
#include "ferrycp_parts.h"
#include "url_mask.h"

namespace
{

constexpr const char *VERSION = "1.0.0";

// Long options without a short form.
enum : int { OPT_RETRY = 1000, OPT_RETRY_MAX_TIME, OPT_CONTINUE, OPT_LIMIT_RATE };

const option long_opts[] = {{"vrf", required_argument, nullptr, 'V'},
                            {"force", no_argument, nullptr, 'f'},
                            {"quiet", no_argument, nullptr, 'q'},
                            {"checksum", required_argument, nullptr, 'C'},
                            {"print-checksum", optional_argument, nullptr, 'P'},
                            {"password-file", required_argument, nullptr, 'W'},
                            {"retry", required_argument, nullptr, OPT_RETRY},
                            {"retry-max-time", required_argument, nullptr, OPT_RETRY_MAX_TIME},
                            {"continue", no_argument, nullptr, OPT_CONTINUE},
                            {"limit-rate", required_argument, nullptr, OPT_LIMIT_RATE},
                            {"help", no_argument, nullptr, 'h'},
                            {"version", no_argument, nullptr, 'R'},
                            {"verbose", no_argument, nullptr, 'v'},
                            {"connect-timeout", required_argument, nullptr, 'T'},
                            {"stall-timeout", required_argument, nullptr, 'S'},
                            {"cacert", required_argument, nullptr, 'A'},
                            {nullptr, 0, nullptr, 0}};
const char short_opts[] = "fqhv";

void usage(FILE *out)
{
    std::fputs("usage: ferrycp [OPTION]... SOURCE DESTINATION\n", out);
}

void help()
{
    usage(stdout);
    std::fputs("\nCopy SOURCE to DESTINATION. Each is a local path, - (standard input as the\n"
               "source, standard output as the destination) or a URL:\n"
               "  /abs/path, rel/path, file:////abs/path   local files (%XX is decoded)\n"
               "  ftp://[user[:password]@]host[:port][;vrf]/path\n"
               "  tftp://host[:port][;vrf]/path\n"
               "  http(s)://[user[:password]@]host[:port][;vrf]/path\n"
               "  scp://[user[:password]@]host[:port][;vrf]/path   (//path: absolute on the server)\n"
               "file:///path names path relative to the working directory; an absolute\n"
               "path is file:////path or the plain path.\n"
               "What a URL leaves out (host, user name, password, file name) is asked at the\n"
               "terminal; nothing is asked when standard input is not a terminal. The user\n"
               "name offered is $AAA_USER, by default the login name.\n\n"
               "  --vrf NAME              reach remote hosts through VRF NAME\n"
               "  -f, --force             do not ask before overwriting an existing local file\n"
               "  -q, --quiet             print nothing on success\n"
               "  --checksum ALG:HEX      check the copied bytes before the destination is\n"
               "                          put in place (ALG: sha256, sha512 or md5)\n"
               "  --print-checksum[=ALG]  print the digest of the copied bytes (default sha256),\n"
               "                          as sha256sum does\n"
               "  --password-file FILE    the password (first line of FILE) for a URL that\n"
               "                          names a user and no password\n"
               "  --retry N               try a copy that failed for a passing reason N more\n"
               "                          times (default 2); an HTTP(S) download continues\n"
               "                          from its bytes where the server allows\n"
               "  --retry-max-time SECONDS  start no attempt past this time\n"
               "  --continue              keep an interrupted HTTP(S) download's bytes beside\n"
               "                          the destination and continue them in a later run\n"
               "  --limit-rate RATE       at most RATE bytes a second (k, M suffixes)\n"
               "  -v, --verbose           also show the library's own report lines\n"
               "  --connect-timeout MS    HTTP(S): give up connecting after MS milliseconds\n"
               "  --stall-timeout MS      HTTP(S): give up when no byte moves for MS milliseconds\n"
               "  --cacert FILE           HTTPS: trust the certificate authorities in FILE (PEM)\n"
               "                          instead of the system's store\n"
               "  -h, --help              show this help\n"
               "  --version               show the version\n"
               "Options may stand anywhere; -- ends them.\n\n"
               "A password of * (scheme://user:*@host/...) is asked for at the terminal.\n\n"
               "Environment: FERRYCP_PASSWORD is used like --password-file (the file wins).\n"
               "http_proxy, https_proxy (or HTTPS_PROXY) name a proxy for http and https URLs;\n"
               "no_proxy lists hosts reached directly (comma-separated, * for all).\n"
               "Exit status (last line on failure: ferrycp: SOURCE -> DESTINATION: reason):\n"
               "  0 copied            1 other failure       2 usage error\n"
               "  3 local file        4 not found           5 login refused\n"
               "  6 host not found    7 cannot connect      8 TLS\n"
               "  9 timed out        10 checksum mismatch  11 FTP/TFTP not mounted\n"
               "  128+N ended by signal N (130 SIGINT, also control-C at a question; 143\n"
               "  SIGTERM; 129 SIGHUP); the destination is then kept as it was.\n",
               stdout);
}

// Rewrites a URL argument in place so that the process's command line shows
// "*" where its password was (the bytes after it move up, the tail is NULs).
void hide_password_in_place(char *arg)
{
    std::string shown = url_mask::masked(arg);
    const size_t len = std::strlen(arg);
    // No password, or an empty one (its mask would be longer): nothing to hide.
    if (shown.size() >= len)
        return;
    std::memcpy(arg, shown.c_str(), shown.size());
    std::memset(arg + shown.size(), 0, len - shown.size());
}

struct options {
    const char *vrf = nullptr;
    bool force = false, quiet = false;
    std::string check_alg, check_hex; // --checksum
    std::string print_alg;            // --print-checksum
    const char *password_file = nullptr;
    int retries = 2;              // --retry
    long long retry_max_ms = 0;   // --retry-max-time
    bool keep_partial = false;    // --continue
    long long limit_rate = 0;     // --limit-rate
    bool verbose = false;
    int connect_ms = 0, stall_ms = 0;
    const char *ca_file = nullptr;
};

// A whole number of at most max, with an optional k/K (1024) or m/M (1048576)
// suffix when suffixes is set; -1 when the text is not one.
long long parse_amount(const char *text, long long max, bool suffixes)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    long long n = std::strtoll(text, &end, 10);
    long long unit = 1;
    if (suffixes && (*end == 'k' || *end == 'K'))
        unit = 1024, ++end;
    else if (suffixes && (*end == 'm' || *end == 'M'))
        unit = 1024 * 1024, ++end;
    if (errno != 0 || *end != '\0' || n > max / unit)
        return -1;
    return n * unit;
}

// A limit in milliseconds: a positive whole number.
bool parse_ms(const char *arg, int &ms)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(arg, &end, 10);
    if (errno != 0 || end == arg || *end != '\0' || v <= 0 || v > 86'400'000)
        return false;
    ms = static_cast<int>(v);
    return true;
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A digest algorithm name as the options spell it.
bool known_digest(const std::string &alg)
{
    return alg == "sha256" || alg == "md5" || alg == "sha512";
}

size_t digest_hex_length(const std::string &alg)
{
    return alg == "md5" ? 32 : alg == "sha512" ? 128 : 64;
}

bool parse_checksum(const char *arg, options &o)
{
    const char *colon = std::strchr(arg, ':');
    if (colon == nullptr)
        return false;
    o.check_alg = lower(std::string(arg, colon));
    o.check_hex = lower(colon + 1);
    if (!known_digest(o.check_alg) || o.check_hex.size() != digest_hex_length(o.check_alg))
        return false;
    return o.check_hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Parses the options (GNU style: anywhere among the operands, "--" ends
// them). Returns -1 to go on, or the exit status.
int parse_options(int argc, char **argv, options &o)
{
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, short_opts, long_opts, nullptr)) != -1) {
        switch (c) {
        case 'V':
            o.vrf = optarg;
            break;
        case 'f':
            o.force = true;
            break;
        case 'q':
            o.quiet = true;
            break;
        case 'C':
            if (!parse_checksum(optarg, o)) {
                std::fprintf(stderr, "ferrycp: --checksum wants ALG:HEX with ALG sha256, sha512 or md5 and HEX "
                                     "the digest's hex digits\n");
                return 2;
            }
            break;
        case 'P':
            o.print_alg = optarg != nullptr ? lower(optarg) : "sha256";
            if (!known_digest(o.print_alg)) {
                std::fprintf(stderr, "ferrycp: --print-checksum knows sha256, sha512 and md5\n");
                return 2;
            }
            break;
        case 'W':
            o.password_file = optarg;
            break;
        case OPT_RETRY: {
            const long long n = parse_amount(optarg, 1000, false);
            if (n < 0) {
                std::fprintf(stderr, "ferrycp: --retry wants a count from 0 to 1000\n");
                return 2;
            }
            o.retries = static_cast<int>(n);
            break;
        }
        case OPT_RETRY_MAX_TIME: {
            const long long n = parse_amount(optarg, 86400LL * 365, false);
            if (n < 0) {
                std::fprintf(stderr, "ferrycp: --retry-max-time wants whole seconds\n");
                return 2;
            }
            o.retry_max_ms = n * 1000;
            break;
        }
        case OPT_CONTINUE:
            o.keep_partial = true;
            break;
        case OPT_LIMIT_RATE: {
            const long long n = parse_amount(optarg, 1LL << 40, true);
            if (n <= 0) {
                std::fprintf(stderr, "ferrycp: --limit-rate wants bytes a second, with k or M for KiB or MiB\n");
                return 2;
            }
            o.limit_rate = n;
            break;
        }
        case 'h':
            help();
            return 0;
        case 'R':
            std::printf("ferrycp %s\n", VERSION);
            return 0;
        case 'v':
            o.verbose = true;
            break;
        case 'T':
        case 'S':
            if (!parse_ms(optarg, c == 'T' ? o.connect_ms : o.stall_ms)) {
                std::fprintf(stderr, "ferrycp: --%s wants a number of milliseconds\n",
                             c == 'T' ? "connect-timeout" : "stall-timeout");
                return 2;
            }
            break;
        case 'A':
            o.ca_file = optarg;
            break;
        default:
            std::fprintf(stderr, "ferrycp: unknown or incomplete option '%s'\n",
                         ferrycp::printable(argv[optind - 1]).c_str());
            usage(stderr);
            return 2;
        }
    }
    if (!o.check_alg.empty() && !o.print_alg.empty() && o.check_alg != o.print_alg) {
        std::fprintf(stderr, "ferrycp: --checksum and --print-checksum must name the same algorithm\n");
        return 2;
    }
    if (argc - optind != 2) {
        std::fprintf(stderr, "ferrycp: expected a source and a destination\n");
        usage(stderr);
        return 2;
    }
    return -1;
}

// The standard descriptors that were closed when ferrycp started.
bool closed_at_start[3] = {false, false, false};

// A closed standard descriptor is opened on /dev/null, so that nothing is
// asked from it and no file ferrycp opens later takes its number.
void reopen_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            closed_at_start[fd] = true;
            int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
}

// The name a user expects to be offered: the login name.
void default_user_name()
{
    if (std::getenv("AAA_USER") != nullptr)
        return;
    const passwd *pw = getpwuid(getuid());
    const char *name = pw != nullptr ? pw->pw_name : std::getenv("LOGNAME");
    if (name != nullptr && name[0] != '\0')
        setenv("AAA_USER", name, 0);
}

// An operand that looks like a URL ("scheme:/...") whose scheme is not one
// of the known ones, and that is not an existing local path: most often an
// upper-case or mistyped scheme that would otherwise be read as a local path.
bool unknown_scheme(const char *text, std::string &scheme)
{
    size_t n = 0;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(text[0]))
        return false;
    while (letter(text[n]) || (text[n] >= '0' && text[n] <= '9') || text[n] == '+' || text[n] == '-' || text[n] == '.')
        ++n;
    if (text[n] != ':' || text[n + 1] != '/')
        return false;
    if (ferry_scheme_to_protocol(text, n) != FERRY_PROTOCOL_UNKNOWN)
        return false;
    struct stat st;
    if (lstat(text, &st) == 0)
        return false;
    scheme.assign(text, n);
    return true;
}

// The password from the first line of the file at path, or why there is
// none in why.
bool read_password_file(const char *path, std::string &password, std::string &why)
{
    const std::string shown = ferrycp::printable(path);
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        why = "cannot read the password file " + shown + ": " + std::strerror(errno);
        return false;
    }
    char *line = nullptr;
    size_t cap = 0;
    errno = 0;
    ssize_t n = getline(&line, &cap, f);
    if (n < 0 && errno == 0)
        errno = ENODATA; // an empty file: no password in it
    if (n < 0)
        why = "cannot read the password file " + shown + ": " + std::strerror(errno);
    std::fclose(f);
    // A NUL byte would end the password early: the rest of it would be lost
    // without a word, and the server would see another password.
    const bool nul = n > 0 && std::memchr(line, '\0', static_cast<size_t>(n)) != nullptr;
    if (nul)
        why = "the password file " + shown + " holds a NUL byte";
    if (n >= 0 && !nul) {
        password.assign(line, static_cast<size_t>(n));
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
            password.pop_back();
    }
    if (line != nullptr) {
        explicit_bzero(line, cap);
        std::free(line);
    }
    return n >= 0 && !nul;
}

// One side of the copy. The library borrows the text and the stream, so an
// endpoint stays where it was made.
struct endpoint {
    std::string text;  // as given, password included
    std::string shown; // as reported
    std::vector<char> lib_text;
    ferry_file_t f;
    FILE *stream = nullptr; // a stream of ferrycp's own (standard streams)
    int pipe_fd = -1;       // a standard stream spooled through stream
    bool password_needed = false;
    endpoint() { ferry_file_zero_init(&f); }
    ~endpoint()
    {
        if (!text.empty())
            explicit_bzero(text.data(), text.size());
        if (!lib_text.empty())
            explicit_bzero(lib_text.data(), lib_text.size());
        ferry_file_free(&f);
        if (stream != nullptr)
            std::fclose(stream);
        if (pipe_fd >= 0)
            close(pipe_fd);
    }
    endpoint(const endpoint &) = delete;
    endpoint &operator=(const endpoint &) = delete;
    bool local_path() const { return f.fp == nullptr && f.parsed_url.protocol == FERRY_PROTOCOL_FILE; }
    const char *path() const { return f.parsed_url.filepath.str != nullptr ? f.parsed_url.filepath.str : ""; }
};

// A file with no name in the temporary directory, gone when closed.
int open_unnamed_file()
{
    const char *dir = std::getenv("TMPDIR");
    return open(dir != nullptr && dir[0] != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Copies everything from in to out; from_start reads in from offset 0.
bool pump(int in, int out, bool from_start)
{
    std::vector<char> buf(1 << 16);
    off_t at = 0;
    for (;;) {
        ssize_t n = from_start ? pread(in, buf.data(), buf.size(), at) : read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        at += n;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return false;
            done += w;
        }
    }
}

// A caller stream handed to the library, named through this process's
// descriptor table for the transports that need a path.
int init_stream(endpoint &e, FILE *fp, int flags)
{
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/fd/%d", static_cast<int>(getpid()), fileno(fp));
    e.lib_text.assign(name, name + std::strlen(name) + 1);
    return ferry_file_init(&e.f, e.lib_text.data(), fp, flags);
}

// Which standard stream an operand names, if any: "-", or the /dev and /proc
// names of descriptors 1 and 2 (which are the library's pipe while it runs).
int standard_stream_of(const std::string &text, bool dest)
{
    if (text == "-")
        return dest ? STDOUT_FILENO : STDIN_FILENO;
    if (!dest)
        return -1;
    for (const char *n : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
        if (text == n)
            return STDOUT_FILENO;
    for (const char *n : {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"})
        if (text == n)
            return STDERR_FILENO;
    return -1;
}

// A standard stream that an operand names but that cannot carry the data:
// closed when ferrycp started (it is /dev/null now, where the data would go
// or come from without a word), or open only the other way. The reason is
// put in reason.
int unusable_standard_stream(const endpoint &e, bool dest, std::string &reason)
{
    const int fd = standard_stream_of(e.text, dest);
    if (fd < 0)
        return 0;
    const int flags = fcntl(fd, F_GETFL);
    if (!closed_at_start[fd] && flags != -1 && (flags & O_ACCMODE) != (dest ? O_RDONLY : O_WRONLY))
        return 0;
    reason = std::string(dest ? "write" : "read") + " error: " + std::strerror(EBADF);
    return EBADF;
}

// Whether a source that cannot seek may go to the library as it is: it reads
// such a source from where it stands into a local file or into what it sends
// over HTTP(S) or scp, and checks a digest over a file; the FTP/TFTP mount
// and a digest want a file.
bool pipe_source_streams(const options &o, const std::string &dest_text)
{
    if (!o.check_alg.empty() || !o.print_alg.empty())
        return false;
    const std::string head = lower(dest_text.substr(0, 5));
    return head.compare(0, 4, "ftp:") != 0 && head != "tftp:";
}

int init_endpoint(endpoint &e, bool dest, const options &o, const std::string &password, bool stream_pipe)
{
    const int side = static_cast<int>(dest ? FERRY_FLAG_DESTINATION : FERRY_FLAG_SOURCE);
    const int std_fd = standard_stream_of(e.text, dest);
    if (std_fd >= 0) {
        int fd = fcntl(std_fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
            return errno;
        const off_t at = lseek(fd, 0, SEEK_CUR);
        const bool appends = (fcntl(fd, F_GETFL) & O_APPEND) != 0;
        const bool cannot_seek = at < 0 && errno == ESPIPE;
        if ((cannot_seek && !dest && !stream_pipe) || (at > 0 && !(dest && appends))) {
            // The library rewinds the files it is given: one already read or
            // written up to some point (which the copy continues from there),
            // and a pipe or terminal source where the route wants a file, go
            // through an unnamed file of ferrycp's own. A pipe or terminal
            // destination is written as the bytes arrive.
            e.pipe_fd = fd;
            fd = open_unnamed_file();
            if (fd < 0)
                return errno;
            if (!dest && !pump(e.pipe_fd, fd, false)) {
                int err = errno;
                close(fd);
                return err;
            }
        }
        FILE *fp = fdopen(fd, !dest ? "rb" : e.pipe_fd >= 0 ? "w+b" : "wb");
        if (fp == nullptr) {
            int err = errno;
            close(fd);
            return err;
        }
        e.stream = fp;
        return init_stream(e, fp, side);
    }
    e.lib_text.assign(e.text.begin(), e.text.end());
    e.lib_text.push_back('\0');
    int rc = ferry_file_init(&e.f, e.lib_text.data(), nullptr, side);
    if (rc != 0)
        return rc;
    ferry_parsed_url_t &u = e.f.parsed_url;
    // A password of "*" stands for one to be asked for, whatever the
    // protocol; the password file or FERRYCP_PASSWORD answers it first.
    auto starred = [&u] { return u.password.len == 1 && u.password.str[0] == '*'; };
    const bool ask_password = u.protocol != FERRY_PROTOCOL_FILE && starred();
    if (u.protocol != FERRY_PROTOCOL_FILE && u.username.len > 0 && (u.password.len == 0 || starred()) &&
        !password.empty()) {
        rc = ferry_parsed_url_set_password(&u, password.c_str());
        if (rc != 0)
            return rc;
    }
    unsigned flags = static_cast<unsigned>(side) | FERRY_FLAG_PROMPT;
    if (ask_password)
        flags |= FERRY_FLAG_ASK_PASSWORD;
    rc = ferry_parsed_url_prompt_missing_fields(&u, flags);
    if (rc == 0 && starred()) {
        // Nothing could ask (standard input is not a terminal): "*" is no
        // password to send.
        e.password_needed = true;
        return EACCES;
    }
    if (rc == 0 && o.vrf != nullptr && u.protocol != FERRY_PROTOCOL_FILE)
        rc = ferry_parsed_url_set_vrfname(&u, o.vrf, 1);
    return rc;
}

// Without --force, on a terminal, an existing local destination is only
// overwritten after the library's own question. It is asked about the path
// the copy will write (decoded, links followed: a link to a regular file
// counts as that file), through a stream opened for appending to the
// existing file, which leaves it as it is.
int confirm_overwrite(const endpoint &dest)
{
    struct stat st;
    if (!dest.local_path() || !isatty(STDIN_FILENO) || stat(dest.path(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    char *resolved = realpath(dest.path(), nullptr);
    if (resolved == nullptr)
        return errno;
    openfile_t of;
    char mode[] = "a";
    int rc = openfile(&of, resolved, nullptr, mode, static_cast<int>(FERRY_FLAG_CONFIRM_OVERWRITE));
    std::free(resolved);
    if (rc == 0)
        closefile(&of);
    return rc;
}

// What the signal handling needs to know about the run.
struct run_state {
    ferry_cancel_t *cancel = nullptr;
    std::atomic<int> signal{0}; // the ending signal that arrived, 0 while none
    int wake[2] = {-1, -1};     // the handler's byte for the watcher
    std::mutex mu;              // the last line and the exit
    ferrycp::console *con = nullptr;
    int err_fd = STDERR_FILENO;
    std::string prefix; // "ferrycp: SOURCE -> DESTINATION: "
    // The terminal's settings when the copy started: a process the copy
    // started (ssh asking for a password) may have echo off when it is ended.
    int tty_fd = -1;
    struct termios tty_settings {
    };
} state;

// Puts the terminal's settings back as the copy found them, when ferrycp
// runs in the terminal's foreground.
void restore_terminal()
{
    if (state.tty_fd < 0 || tcgetpgrp(state.tty_fd) != getpgrp())
        return;
    signal(SIGTTOU, SIG_IGN);
    tcsetattr(state.tty_fd, TCSANOW, &state.tty_settings);
}

// The last line of a run ended by a signal, and its exit (128 + the signal).
[[noreturn]] void end_by_signal(int sig)
{
    std::lock_guard<std::mutex> lock(state.mu);
    restore_terminal();
    if (state.con != nullptr)
        state.con->erase_now();
    std::string line = state.prefix + "interrupted by SIG" + sigabbrev_np(sig) + "; the destination was kept\n";
    ssize_t ignored = write(state.err_fd, line.data(), line.size());
    (void)ignored;
    _exit(128 + sig);
}

// SIGINT, SIGTERM and SIGHUP cancel the copy: the library leaves the
// destination as it was and the run ends with 128 + the signal. Only
// async-signal-safe steps here: the cancel flag and a byte for the watcher.
void on_ending_signal(int sig)
{
    int none = 0;
    state.signal.compare_exchange_strong(none, sig);
    ferry_cancel(state.cancel);
    const char byte = 1;
    ssize_t ignored = write(state.wake[1], &byte, 1);
    (void)ignored;
}

// Ends what the copy started (scp and ssh have no cancel flag), and ends the
// run itself should the copy not come back in time.
void signal_watch()
{
    char byte;
    while (read(state.wake[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ferrycp::end_descendants();
    restore_terminal();
    for (int i = 0; i < 30; ++i) {
        usleep(100000);
        ferrycp::end_descendants();
    }
    end_by_signal(state.signal.load());
}

// Handled from the start: a signal at any point cancels, never kills.
void watch_signals()
{
    state.tty_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (state.tty_fd >= 0 && tcgetattr(state.tty_fd, &state.tty_settings) != 0) {
        close(state.tty_fd);
        state.tty_fd = -1;
    }
    state.cancel = ferry_cancel_new();
    if (state.cancel == nullptr || pipe2(state.wake, O_CLOEXEC) != 0)
        return;
    std::thread(signal_watch).detach();
    struct sigaction sa {
    };
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

// Exit statuses, stable: scripts tell a failure worth retrying (host,
// connect, time-out) from a permanent one by them.
enum exit_status : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1, // any other failure (the remote side's protocol, an overwrite declined)
    EXIT_USAGE = 2,
    EXIT_LOCAL = 3, // a local file could not be read or written, or no space
    EXIT_NOT_FOUND = 4,
    EXIT_LOGIN = 5,
    EXIT_HOST = 6,
    EXIT_CONNECT = 7,
    EXIT_TLS = 8,
    EXIT_TIMEOUT = 9,
    EXIT_CHECKSUM = 10,
    EXIT_NOT_MOUNTED = 11,
};

int exit_status_of(int kind)
{
    switch (kind) {
    case FERRY_OK:
        return EXIT_OK;
    case FERRY_E_USAGE:
        return EXIT_USAGE;
    case FERRY_E_LOCAL_IO:
    case FERRY_E_NO_SPACE:
        return EXIT_LOCAL;
    case FERRY_E_NOT_FOUND:
        return EXIT_NOT_FOUND;
    case FERRY_E_LOGIN:
        return EXIT_LOGIN;
    case FERRY_E_HOST:
        return EXIT_HOST;
    case FERRY_E_CONNECT:
        return EXIT_CONNECT;
    case FERRY_E_TLS:
        return EXIT_TLS;
    case FERRY_E_TIMEOUT:
        return EXIT_TIMEOUT;
    case FERRY_E_CHECKSUM:
        return EXIT_CHECKSUM;
    case FERRY_E_NOT_MOUNTED:
        return EXIT_NOT_MOUNTED;
    default:
        return EXIT_FAILED;
    }
}

// The cause on the last line. A local file's errno reads as the system
// words it (the names are on the line already); everything else in the
// library's own words, which name the remote cause.
std::string reason_of(const ferry_outcome_t &out)
{
    const bool local_kind = out.kind == FERRY_E_NOT_FOUND || out.kind == FERRY_E_LOCAL_IO ||
                            out.kind == FERRY_E_NO_SPACE || out.kind == FERRY_E_USAGE;
    if (local_kind && out.err != 0 && out.code == 0 && out.http_status == 0)
        return std::strerror(out.err);
    return out.message;
}

// The copy: one ferry_copy. A local destination is replaced by the library
// itself (a new unnamed file in its directory, renamed into place only once
// the copy is whole and its digest checked), or written in place where it
// cannot be replaced; a failed, mismatched or cancelled copy leaves it as it
// was. A pipe or terminal destination gets the bytes as they arrive.
// One line on standard error for each attempt that failed and is tried
// again (or is not, and why).
void on_retry(void *self, int failed_attempt, int64_t wait_ms, const char *cause)
{
    char line[800];
    if (wait_ms >= 0)
        std::snprintf(line, sizeof line, "ferrycp: attempt %d failed: %s; trying again in %.1f s", failed_attempt,
                      cause, static_cast<double>(wait_ms) / 1000.0);
    else
        std::snprintf(line, sizeof line, "ferrycp: attempt %d failed: %s", failed_attempt, cause);
    static_cast<ferrycp::console *>(self)->say(line);
}

int transfer(ferrycp::console &con, const options &o, const endpoint &src, const endpoint &dest, std::string &reason,
             std::string &print_hex)
{
    std::string digest;
    if (!o.check_alg.empty())
        digest = o.check_alg + ":" + o.check_hex;
    else if (!o.print_alg.empty())
        digest = o.print_alg; // computed and handed back, not checked
    ferry_copy_options_t opt;
    std::memset(&opt, 0, sizeof opt);
    opt.size = sizeof opt;
    opt.cancel = state.cancel;
    opt.digest = digest.empty() ? nullptr : digest.c_str();
    opt.retries = o.retries;
    opt.retry_max_time_ms = o.retry_max_ms;
    opt.keep_partial = o.keep_partial ? 1 : 0;
    opt.limit_rate = o.limit_rate;
    opt.retrying = on_retry;
    opt.retrying_arg = &con;
    opt.quiet = o.verbose ? 0 : 1; // the cause comes back in the outcome
    opt.progress = ferrycp::console::on_progress;
    opt.progress_arg = &con;
    opt.connect_timeout_ms = o.connect_ms;
    opt.stall_timeout_ms = o.stall_ms;
    opt.ca_file = o.ca_file;
    opt.direct_stream = 1;
    // With -v the library's marks and success line would reach standard
    // output, which carries only data: they go to standard error.
    int saved_out = -1;
    if (o.verbose) {
        std::fflush(stdout);
        saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_out >= 0)
            dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ferry_outcome_t out;
    const int kind = ferry_copy(src.f, dest.f, &opt, &out);
    if (saved_out >= 0) {
        std::fflush(stdout);
        dup2(saved_out, STDOUT_FILENO);
        close(saved_out);
    }
    con.end_progress();
    ferrycp::end_descendants();
    if (kind == FERRY_OK) {
        if (!o.print_alg.empty())
            print_hex = out.digest_hex;
        return 0;
    }
    reason = reason_of(out);
    return exit_status_of(kind);
}

} // namespace

int main(int argc, char **argv)
{
    reopen_standard_descriptors();
    options o;
    int status = parse_options(argc, argv, o);
    if (status >= 0)
        return status;

    std::unique_ptr<endpoint> src(new endpoint), dest(new endpoint);
    src->text = argv[optind];
    dest->text = argv[optind + 1];
    src->shown = ferrycp::printable(url_mask::masked(src->text));
    dest->shown = ferrycp::printable(url_mask::masked(dest->text));
    // Other users see a process's arguments: the passwords go now.
    hide_password_in_place(argv[optind]);
    hide_password_in_place(argv[optind + 1]);

    std::string password;
    if (o.password_file != nullptr) {
        std::string why;
        if (!read_password_file(o.password_file, password, why)) {
            std::fprintf(stderr, "ferrycp: %s\n", why.c_str());
            return 2;
        }
    } else if (const char *env = std::getenv("FERRYCP_PASSWORD")) {
        password = env;
    }
    if (std::getenv("FERRYCP_PASSWORD") != nullptr) {
        // Not handed on to scp and ssh.
        char *env = std::getenv("FERRYCP_PASSWORD");
        explicit_bzero(env, std::strlen(env));
        unsetenv("FERRYCP_PASSWORD");
    }

    for (const endpoint *e : {src.get(), dest.get()}) {
        std::string scheme;
        if (unknown_scheme(e->text.c_str(), scheme)) {
            const bool upper = lower(scheme) != scheme;
            std::fprintf(stderr, "ferrycp: unknown scheme '%s'%s\n", scheme.c_str(),
                         upper ? " (schemes are lower case)" : "");
            usage(stderr);
            return 2;
        }
    }

    default_user_name();
    // Whatever the copy starts is ferrycp's to end: orphaned grandchildren
    // (ssh under scp) come back to this process.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    state.err_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (state.err_fd < 0)
        state.err_fd = STDERR_FILENO;
    state.prefix = "ferrycp: " + src->shown + " -> " + dest->shown + ": ";
    // No progress line where the data themselves go to the terminal.
    const bool data_on_terminal = standard_stream_of(dest->text, true) >= 0 &&
                                  isatty(standard_stream_of(dest->text, true)) == 1;
    ferrycp::console con(state.err_fd, !o.quiet && isatty(state.err_fd) == 1 && !data_on_terminal);
    watch_signals();

    std::string reason, print_hex;
    int rc = unusable_standard_stream(*src, false, reason);
    if (rc == 0)
        rc = unusable_standard_stream(*dest, true, reason);
    if (rc == 0)
        rc = init_endpoint(*src, false, o, password, pipe_source_streams(o, dest->text));
    if (rc == 0)
        rc = init_endpoint(*dest, true, o, password, true);
    explicit_bzero(password.data(), password.size());
    const bool asked_fields = rc != 0; // a failure so far is one of the URL's questions
    if (rc == 0 && !o.force)
        rc = confirm_overwrite(*dest);

    int exit_code = EXIT_OK;
    if (rc != 0 && (src->password_needed || dest->password_needed)) {
        reason = "password needed";
        exit_code = EXIT_LOGIN;
    } else if (rc != 0) {
        if (reason.empty())
            reason = rc == EINTR ? "cancelled" : std::strerror(rc);
        // A question cancelled (control-C at it) ends as control-C does.
        exit_code = rc == EINTR ? (asked_fields ? 128 + SIGINT : EXIT_FAILED) : rc == EINVAL ? EXIT_USAGE : EXIT_LOCAL;
    } else {
        {
            std::lock_guard<std::mutex> lock(state.mu);
            state.con = &con;
        }
        exit_code = transfer(con, o, *src, *dest, reason, print_hex);
    }
    // A signal ended the copy: the library left the destination as it was.
    if (int sig = state.signal.load(); sig != 0)
        end_by_signal(sig);

    const bool dest_is_stdout = dest->stream != nullptr && standard_stream_of(dest->text, true) == STDOUT_FILENO;
    if (dest->stream != nullptr && exit_code == EXIT_OK) {
        if (std::fflush(dest->stream) != 0 ||
            (dest->pipe_fd >= 0 && !pump(fileno(dest->stream), dest->pipe_fd, true))) {
            exit_code = EXIT_LOCAL;
            reason = std::string("write error: ") + std::strerror(errno);
        }
    }
    if (exit_code != EXIT_OK) {
        con.say(state.prefix + reason);
        return exit_code;
    }
    if (!print_hex.empty()) {
        std::string line = print_hex + "  " + (dest_is_stdout ? std::string("-") : dest->shown) + "\n";
        FILE *out = dest_is_stdout ? stderr : stdout;
        // The digest is what the operator records: a line that cannot be
        // written, or that would go to the /dev/null standing in for a
        // closed stream, fails the run.
        if (closed_at_start[fileno(out)]) {
            con.say(state.prefix + "cannot write the checksum: " + std::strerror(EBADF));
            return EXIT_LOCAL;
        }
        if (std::fputs(line.c_str(), out) < 0 || std::fflush(out) != 0) {
            con.say(state.prefix + "cannot write the checksum: " + std::strerror(errno));
            return EXIT_LOCAL;
        }
    }
    if (!o.quiet)
        con.say(state.prefix + "copied");
    return 0;
}
