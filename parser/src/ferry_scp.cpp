// SCP transfers: one command line for the system's scp program, run through
// the platform's command runner, which answers ssh's password prompt.
//
// The runner hands the line to a POSIX shell, so every piece that comes from
// an endpoint is single-quoted: whatever it holds (blanks, quotes, ";", "$(...)",
// newlines, a leading "-"), it reaches scp as exactly one literal argument.
// The shell execs scp, so ending the runner's child ends scp itself.
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "ferry_call.h"
#include "ferry_dyn_str.h"
#include "ferry_engine.h"
#include "ferry_remote.h"
#include "ferry_reporting.h"
#include "ferry_url_model.h"
#include "ferry_transport.h"
#include "sshpass.h"

namespace
{

constexpr const char *SCP_PROGRAM = "exec /usr/bin/scp";
constexpr size_t SCP_STRING_CAPACITY = 1024;

// Host keys are checked against the known-hosts file of the user who runs the
// copy (ssh's default file); a key seen for the first time is recorded there,
// a changed key is refused. ssh and scp say only why they fail, into a file
// that the library reads for the cause (never onto the caller's terminal).
// A server that does not answer the connection or its greeting within
// ConnectTimeout seconds (10, or what the copy's connect time-out asks,
// rounded up to whole seconds), or stops answering ssh's keep-alive probes
// for ServerAliveInterval * ServerAliveCountMax seconds, ends the copy.
constexpr const char *SCP_FIXED_OPTIONS = "-o StrictHostKeyChecking=accept-new -o LogLevel=ERROR ";
constexpr const char *SCP_ALIVE_OPTIONS = "-o ServerAliveInterval=5 -o ServerAliveCountMax=3 ";
constexpr int32_t SCP_CONNECT_TIMEOUT_MS = 10000;

int32_t connect_timeout_seconds()
{
    int32_t connect_ms = SCP_CONNECT_TIMEOUT_MS, stall_ms = 0;
    ferry_call_http_timeouts(ferry_call_current(), &connect_ms, &stall_ms);
    return connect_ms / 1000 + (connect_ms % 1000 != 0 ? 1 : 0);
}

bool has_text(const dyn_str_t &field)
{
    return field.str != nullptr && field.len > 0;
}

// Appends text as one single-quoted shell word; a quote inside becomes '\''.
int append_quoted(dyn_str_t *out, const char *prefix, const char *text)
{
    int rc = dyn_str_append_char(out, '\'');
    if (rc == 0)
        rc = dyn_str_append_str(out, prefix);
    for (const char *p = text; rc == 0 && p != nullptr && *p != '\0'; ++p) {
        if (*p == '\'')
            rc = dyn_str_append_str(out, "'\\''");
        else
            rc = dyn_str_append_char(out, *p);
    }
    if (rc == 0)
        rc = dyn_str_append_char(out, '\'');
    return rc;
}

// The current ferry_copy call's limits, ahead of the fixed options (ssh
// keeps the first value it is given for an option): a server silent for the
// call's stall time (keep-alive probes every third of it, three unanswered
// end the copy), and the rate as scp's -l in Kbit/s.
int append_call_limits(dyn_str_t *cmd)
{
    int32_t connect_ms = 0, stall_ms = 0;
    ferry_call_timeouts(&connect_ms, &stall_ms);
    const int64_t rate = ferry_call_limit_rate(ferry_call_current());
    char text[160] = "";
    size_t n = 0;
    if (stall_ms > 0) {
        const int interval = stall_ms >= 3000 ? stall_ms / 3000 : 1;
        n += static_cast<size_t>(snprintf(text + n, sizeof text - n,
                                          "-o ServerAliveInterval=%d -o ServerAliveCountMax=3 ", interval));
    }
    if (rate > 0) {
        const long long kbit = rate * 8 / 1000 > 0 ? rate * 8 / 1000 : 1;
        snprintf(text + n, sizeof text - n, "-l %lld ", kbit);
    }
    return text[0] != '\0' ? dyn_str_append_str(cmd, text) : 0;
}

int build_command(dyn_str_t *cmd, const ferry_parsed_url_t &remote, const dyn_str_t &src_op, const dyn_str_t &dest_op,
                  bool batch)
{
    int rc = dyn_str_append_str(cmd, SCP_PROGRAM);
    if (rc == 0)
        rc = dyn_str_append_char(cmd, ' ');
    if (rc == 0)
        rc = append_call_limits(cmd);
    if (rc == 0)
        rc = dyn_str_append_str(cmd, SCP_FIXED_OPTIONS);
    if (rc == 0) {
        char timeout[40];
        std::snprintf(timeout, sizeof timeout, "-o ConnectTimeout=%d ", static_cast<int>(connect_timeout_seconds()));
        rc = dyn_str_append_str(cmd, timeout);
    }
    if (rc == 0)
        rc = dyn_str_append_str(cmd, SCP_ALIVE_OPTIONS);
    if (rc == 0 && batch)
        rc = dyn_str_append_str(cmd, "-o BatchMode=yes ");
    if (rc == 0 && has_text(remote.port)) {
        rc = dyn_str_append_str(cmd, "-P ");
        if (rc == 0)
            rc = append_quoted(cmd, "", remote.port.str);
        if (rc == 0)
            rc = dyn_str_append_char(cmd, ' ');
    }
    // A VRF other than the default one: ssh binds to that VRF's device.
    if (rc == 0 && ferry_vrf_in_effect(&remote) != nullptr) {
        rc = dyn_str_append_str(cmd, "-o ");
        if (rc == 0)
            rc = append_quoted(cmd, "BindInterface=", remote.vrfname.str);
        if (rc == 0)
            rc = dyn_str_append_char(cmd, ' ');
    }
    if (rc == 0 && has_text(remote.username)) {
        rc = dyn_str_append_str(cmd, "-o ");
        if (rc == 0)
            rc = append_quoted(cmd, "User=", remote.username.str);
        if (rc == 0)
            rc = dyn_str_append_char(cmd, ' ');
    }
    if (rc == 0)
        rc = dyn_str_append_str(cmd, "-- ");
    if (rc == 0)
        rc = append_quoted(cmd, "", src_op.str);
    if (rc == 0)
        rc = dyn_str_append_char(cmd, ' ');
    if (rc == 0)
        rc = append_quoted(cmd, "", dest_op.str);
    return rc;
}

// What scp and ssh say, caught in an unnamed file: the cause of a failure is
// read from it (a missing remote file, a refused connection, a changed host
// key), and its lines are handed on to the caller's standard error as report
// text, control bytes escaped, unless the call is quiet.
class scp_messages
{
  public:
    scp_messages() : fp_(tmpfile64()) {}
    ~scp_messages()
    {
        if (fp_ != nullptr)
            std::fclose(fp_);
    }
    scp_messages(const scp_messages &) = delete;
    scp_messages &operator=(const scp_messages &) = delete;

    // Sends scp's standard error to the file (nothing when it could not be made).
    int append_redirect(dyn_str_t *cmd) const
    {
        if (fp_ == nullptr)
            return 0;
        char name[FERRY_FD_PATH_SIZE];
        ferry_fd_path(fileno(fp_), name);
        int rc = dyn_str_append_str(cmd, " 2>");
        return rc == 0 ? append_quoted(cmd, "", name) : rc;
    }

    // Relays what was said and notes the cause it names for the call; true
    // when scp itself ("scp: ..." or "/usr/bin/scp: ...") said the remote
    // file does not exist. A line of the remote login's own may say the same
    // words about something else.
    bool relay(const char *host, bool batch)
    {
        if (fp_ == nullptr)
            return false;
        bool missing = false;
        std::rewind(fp_);
        char line[1024];
        while (std::fgets(line, sizeof line, fp_) != nullptr) {
            if (said_by_scp(line) && std::strstr(line, "No such file or directory") != nullptr)
                missing = true;
            try {
                note_cause(line, host, batch);
                if (!ferry_call_quiet())
                    std::fputs(escaped(line).c_str(), stderr);
            } catch (...) {
                // Out of memory: the result alone tells the failure.
            }
        }
        std::fflush(stderr);
        return missing;
    }

  private:
    static bool said_by_scp(const char *line)
    {
        const char *colon = std::strstr(line, ": ");
        if (colon == nullptr)
            return false;
        const std::string_view who(line, static_cast<size_t>(colon - line));
        return who == "scp" || (who.size() > 4 && who.substr(who.size() - 4) == "/scp");
    }

    // ssh's words for why it could not connect or log in, as kinds.
    static void note_cause(const char *line, const char *host, bool batch)
    {
        if (std::strstr(line, "REMOTE HOST IDENTIFICATION HAS CHANGED") != nullptr) {
            std::string text = std::string("host key of ") + host + " has changed";
            ferry_call_note_cause(FERRY_E_PROTOCOL, text.c_str());
            return;
        }
        static const struct {
            const char *words;
            int kind;
            const char *cause;
        } table[] = {
            {"Host key verification failed", FERRY_E_PROTOCOL, "host key verification failed"},
            {"Could not resolve hostname", FERRY_E_HOST, "host not found"},
            {"No route to host", FERRY_E_HOST, "No route to host"},
            {"Network is unreachable", FERRY_E_HOST, "Network is unreachable"},
            {"Connection refused", FERRY_E_CONNECT, "connection refused"},
            {"timed out", FERRY_E_TIMEOUT, "timed out"},
            {"Permission denied (", FERRY_E_LOGIN, "login refused"},
            {"Too many authentication failures", FERRY_E_LOGIN, "login refused"},
        };
        if (said_by_scp(line))
            return; // scp's own lines are about files, not the connection
        for (const auto &row : table) {
            if (std::strstr(line, row.words) == nullptr)
                continue;
            // Nothing was allowed to ask for the password that was missing.
            const bool unasked = batch && row.kind == FERRY_E_LOGIN;
            ferry_call_note_cause(row.kind, unasked ? "password needed" : row.cause);
            return;
        }
    }

    static std::string escaped(const char *line)
    {
        std::string out;
        for (const char *p = line; *p != '\0'; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if ((c < 0x20 && c != '\n') || c == 0x7f) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02x", c);
                out += esc;
            } else {
                out += *p;
            }
        }
        return out;
    }

    FILE *fp_;
};

// The runner's result: scp's exit status or the signal that ended it, else
// an errno value of the copy's own.
const char *scp_result_text(int rc, char *buf, size_t size)
{
    if (SSHPASS_IS_EXIT_STATUS(rc)) {
        std::snprintf(buf, size, "scp exited with status %d", SSHPASS_EXIT_STATUS(rc));
        return buf;
    }
    if (SSHPASS_IS_SIGNAL(rc)) {
        std::snprintf(buf, size, "scp was ended by signal %d", SSHPASS_SIGNAL(rc));
        return buf;
    }
    return std::strerror(rc);
}

// scp's own results; ssh fails a refused login with EACCES.
bool scp_decode(int rc, ferry_transport_outcome *out, char *buf, size_t size)
{
    if (SSHPASS_IS_EXIT_STATUS(rc) || SSHPASS_IS_SIGNAL(rc)) {
        out->err = 0;
        out->code = SSHPASS_IS_EXIT_STATUS(rc) ? SSHPASS_EXIT_STATUS(rc) : 0;
        if (ferry_source_was_missing())
            out->kind = FERRY_E_NOT_FOUND;
        else if (SSHPASS_IS_EXIT_STATUS(rc) && SSHPASS_EXIT_STATUS(rc) == 255)
            out->kind = FERRY_E_CONNECT; // ssh itself failed: no connection or no session
        else
            out->kind = FERRY_E_PROTOCOL;
        out->why = scp_result_text(rc, buf, size);
        return true;
    }
    if (rc == EACCES) {
        *out = {FERRY_E_LOGIN, EACCES, 0, "login refused"};
        return true;
    }
    return false;
}

} // namespace

extern "C" int scp_url_to_path(dyn_str_t *out, ferry_file_t endpoint)
{
    const ferry_parsed_url_t &url = endpoint.parsed_url;
    int rc;
    if (has_text(url.host)) {
        // scp splits an operand at its first ':' outside brackets, so an IPv6
        // address typed without brackets gets them here; otherwise scp would
        // take its first group as the host.
        bool bracket = std::strchr(url.host.str, ':') != nullptr && std::strchr(url.host.str, '[') == nullptr;
        rc = bracket ? dyn_str_append_char(out, '[') : 0;
        if (rc == 0)
            rc = dyn_str_append_str(out, url.host.str);
        if (rc == 0 && bracket)
            rc = dyn_str_append_char(out, ']');
        if (rc != 0) {
            FERRY_REPORT("failed to append host: %s", strerror(rc));
            return rc;
        }
        rc = dyn_str_append_char(out, ':');
        if (rc != 0) {
            FERRY_REPORT("failed to append colon: %s", strerror(rc));
            return rc;
        }
    }
    rc = dyn_str_append_str(out, url.filepath.str);
    if (rc != 0) {
        FERRY_REPORT("failed to append filepath: %s", strerror(rc));
        return rc;
    }
    return 0;
}

extern "C" int ferry_remote_scp(ferry_file_t src, ferry_file_t dest)
{
    if (!has_text(src.parsed_url.filepath) || !has_text(dest.parsed_url.filepath)) {
        FERRY_REPORT("scp infra in ZT does not support using file pointers, so both src and dest must have paths!");
        return EINVAL;
    }

    ferry_str src_op, dest_op, cmd;
    int rc = dyn_str_init(&src_op.s, SCP_STRING_CAPACITY);
    if (rc != 0) {
        FERRY_REPORT("dyn_str_init src failed: %s", strerror(rc));
        return rc;
    }
    rc = dyn_str_init(&dest_op.s, SCP_STRING_CAPACITY);
    if (rc != 0) {
        FERRY_REPORT("dyn_str_init dest failed: %s", strerror(rc));
        return rc;
    }
    rc = dyn_str_init(&cmd.s, SCP_STRING_CAPACITY);
    if (rc != 0) {
        FERRY_REPORT("dyn_str_init cmd failed: %s", strerror(rc));
        return rc;
    }

    const ferry_parsed_url_t &remote = dest.fp == nullptr ? dest.parsed_url : src.parsed_url;
    // Refused here as the HTTP client refuses it: scp would otherwise leave
    // through the default routing table.
    if (ferry_vrf_in_effect(&remote) != nullptr && if_nametoindex(remote.vrfname.str) == 0) {
        FERRY_REPORT("vrf %s: no such device: %s", remote.vrfname.str, strerror(ENODEV));
        return ENODEV;
    }
    rc = scp_url_to_path(&src_op.s, src);
    if (rc == 0)
        rc = scp_url_to_path(&dest_op.s, dest);
    // With no password to answer and no terminal on standard input, ssh
    // must not ask on /dev/tty (a script would hang): it fails at once.
    const bool batch = !has_text(remote.password) && isatty(STDIN_FILENO) != 1;
    if (rc == 0)
        rc = build_command(&cmd.s, remote, src_op.s, dest_op.s, batch);
    const bool download = dest.fp != nullptr;
    scp_messages messages;
    if (rc == 0)
        rc = messages.append_redirect(&cmd.s);
    if (rc == 0) {
        rc = ferry_call_run_scp(cmd.s.str, remote.password.str, download ? fileno(dest.fp) : src.fp != nullptr ? fileno(src.fp) : -1,
                                download ? 0 : 1);
        const bool missing = messages.relay(has_text(remote.host) ? remote.host.str : "the host", batch);
        if (download && missing && rc != 0)
            ferry_note_missing_source();
    }
    if (rc != 0) {
        char text[64];
        FERRY_REPORT("failed: %s", scp_result_text(rc, text, sizeof text));
    }
    return rc;
}

extern "C" const ferry_transport ferry_transport_scp = {
    "ferry_remote_scp", ferry_remote_scp, ferry_remote_scp, scp_result_text, scp_decode, nullptr,
    FERRY_TRANSPORT_BY_NAME | FERRY_TRANSPORT_EACCES_IS_LOGIN, nullptr, ferry_progress_source::dest_size, nullptr,
    nullptr,
};
