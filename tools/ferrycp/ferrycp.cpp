// ferrycp: copy one location to another with libferry, the way the device's
// own copy command does. Each side is a local path or a URL; what a URL leaves
// out is asked at the terminal.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ferry.h"
#include "sshpass.h"

namespace {

constexpr const char *VERSION = "1.0.0";

void usage(FILE *out)
{
    std::fputs("usage: ferrycp [--vrf NAME] [-f] [-q] SOURCE DESTINATION\n", out);
}

void help()
{
    usage(stdout);
    std::fputs("\nCopy SOURCE to DESTINATION. Each is a local path or a URL:\n"
               "  file:///path  ftp://[user[:password]@]host[:port][;vrf]/path\n"
               "  tftp://host/path  http(s)://[user[:password]@]host[:port]/path\n"
               "  scp://[user[:password]@]host[:port]/path   (//path: absolute on the server)\n"
               "What a URL leaves out (host, user name, password, file name) is asked at the\n"
               "terminal; nothing is asked when standard input is not a terminal.\n\n"
               "  --vrf NAME   reach remote hosts through VRF NAME\n"
               "  -f, --force  do not ask before overwriting an existing local destination\n"
               "  -q, --quiet  print nothing but errors\n"
               "  -h, --help   show this help\n"
               "  --version    show the version\n",
               stdout);
}

// The text as it may be shown: a URL's password replaced by "*".
std::string masked(const char *text)
{
    std::string s(text);
    size_t start = s.find_first_not_of('/');
    if (start == std::string::npos)
        return s;
    size_t colon = s.find(':', start);
    size_t slash = s.find('/', start);
    if (colon == std::string::npos || (slash != std::string::npos && slash < colon))
        return s; // a plain local path
    size_t auth = colon + 1;
    if (s.compare(auth, 2, "//") == 0)
        auth += 2;
    size_t auth_end = s.find('/', auth);
    if (auth_end == std::string::npos)
        auth_end = s.size();
    size_t at = s.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
    if (at == std::string::npos || at < auth)
        return s;
    size_t pw = s.find(':', auth);
    if (pw == std::string::npos || pw > at)
        return s;
    return s.substr(0, pw + 1) + "*" + s.substr(at);
}

bool uses_scp(const ferry_file_t &a, const ferry_file_t &b)
{
    return a.parsed_url.protocol == FERRY_PROTOCOL_SCP || b.parsed_url.protocol == FERRY_PROTOCOL_SCP;
}

std::string error_text(int rc, bool scp)
{
    // scp's own outcome comes back from the command runner as a status or a signal.
    if (scp && SSHPASS_IS_EXIT_STATUS(rc))
        return "scp exited with status " + std::to_string(SSHPASS_EXIT_STATUS(rc));
    if (scp && SSHPASS_IS_SIGNAL(rc))
        return "scp was ended by signal " + std::to_string(SSHPASS_SIGNAL(rc));
    // HTTP(S) transfers end in 1 when the server refused or failed the request.
    if (rc == 1)
        return "transfer failed";
    if (rc == EINTR)
        return "cancelled";
    return std::strerror(rc);
}

bool is_local(const ferry_file_t &f)
{
    return f.parsed_url.protocol == FERRY_PROTOCOL_FILE;
}

// Without --force, on a terminal, an existing local destination is only
// overwritten after the library's own confirmation. The confirmation is asked
// through a stream opened for appending, which leaves the file as it is.
int confirm_overwrite(char *dest_text, const ferry_file_t &dest)
{
    struct stat st;
    if (!is_local(dest) || !isatty(STDIN_FILENO) || dest.parsed_url.filepath.str == nullptr ||
        stat(dest.parsed_url.filepath.str, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    openfile_t of;
    char mode[] = "a";
    int rc = openfile(&of, dest_text, nullptr, mode, static_cast<int>(FERRY_FLAG_CONFIRM_OVERWRITE));
    if (rc == 0)
        closefile(&of);
    return rc;
}

int set_cli_vrf(ferry_file_t &f, const char *vrf)
{
    if (vrf == nullptr || is_local(f))
        return 0;
    return ferry_parsed_url_set_vrfname(&f.parsed_url, vrf, 1);
}

} // namespace

int main(int argc, char **argv)
{
    static const option long_opts[] = {{"vrf", required_argument, nullptr, 'V'},
                                       {"force", no_argument, nullptr, 'f'},
                                       {"quiet", no_argument, nullptr, 'q'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, 'v'},
                                       {nullptr, 0, nullptr, 0}};
    const char *vrf = nullptr;
    bool force = false, quiet = false;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "+fqh", long_opts, nullptr)) != -1) {
        switch (c) {
        case 'V':
            vrf = optarg;
            break;
        case 'f':
            force = true;
            break;
        case 'q':
            quiet = true;
            break;
        case 'h':
            help();
            return 0;
        case 'v':
            std::printf("ferrycp %s\n", VERSION);
            return 0;
        default:
            std::fprintf(stderr, "ferrycp: unknown or incomplete option '%s'\n", argv[optind - 1]);
            usage(stderr);
            return 2;
        }
    }
    if (argc - optind != 2) {
        std::fprintf(stderr, "ferrycp: expected a source and a destination\n");
        usage(stderr);
        return 2;
    }
    char *src_text = argv[optind];
    char *dest_text = argv[optind + 1];
    const std::string src_shown = masked(src_text), dest_shown = masked(dest_text);

    ferry_file_t src, dest;
    ferry_file_zero_init(&src);
    ferry_file_zero_init(&dest);
    int rc = ferry_file_init(&src, src_text, nullptr, static_cast<int>(FERRY_FLAG_PROMPT | FERRY_FLAG_SOURCE));
    if (rc == 0)
        rc = ferry_file_init(&dest, dest_text, nullptr,
                             static_cast<int>(FERRY_FLAG_PROMPT | FERRY_FLAG_DESTINATION));
    if (rc == 0)
        rc = set_cli_vrf(src, vrf);
    if (rc == 0)
        rc = set_cli_vrf(dest, vrf);
    if (rc == 0 && !force)
        rc = confirm_overwrite(dest_text, dest);

    if (rc == 0) {
        // The library marks progress on standard output; quiet keeps it shut.
        int saved_out = -1;
        if (quiet) {
            std::fflush(stdout);
            saved_out = dup(STDOUT_FILENO);
            int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null_fd >= 0) {
                dup2(null_fd, STDOUT_FILENO);
                close(null_fd);
            }
        }
        rc = ferry(src, dest);
        if (saved_out >= 0) {
            std::fflush(stdout);
            dup2(saved_out, STDOUT_FILENO);
            close(saved_out);
        }
    }
    const bool scp = uses_scp(src, dest);
    ferry_file_free(&src);
    ferry_file_free(&dest);

    if (rc != 0) {
        std::fprintf(stderr, "ferrycp: %s -> %s: %s\n", src_shown.c_str(), dest_shown.c_str(),
                     error_text(rc, scp).c_str());
        return 1;
    }
    if (!quiet)
        std::printf("ferrycp: %s -> %s: copied\n", src_shown.c_str(), dest_shown.c_str());
    return 0;
}
