// What a failed copy's result means. ferry() returns three kinds of value in
// one int, told apart by the route the copy took:
//   - errno values on every route (a local file, a mounted FTP/TFTP path, a
//     refused URL);
//   - HTTP(S): 1 when the server answered with a failure status or the
//     request failed, or one of the HTTP client's own codes;
//   - scp: the command runner's 0x100 + scp's exit status or 0x200 + the
//     signal that ended it, and EACCES when the password was refused.
// This file is the one place ferrycp reads them; it knows the values
// by number so that ferrycp depends on ferry.h alone.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ferrycp_parts.h"

namespace ferrycp
{
namespace
{

// The HTTP client's result codes (values of its public interface).
enum http_client_code {
    client_failed = 1,
    client_invalid_arg = 2,
    client_no_memory = 3,
    client_no_session = 4,
    client_session_limit = 5,
    client_no_callback = 6,
    client_thread = 7,
    client_response = 8,
    client_resolve = 9,
    client_connect = 10,
    client_tls = 11,
    client_timeout = 12,
    client_local_file = 13,
    client_transfer = 14,
    client_vrf = 15,
    client_redirect = 16,
    client_engine = 17,
};

// The scp command runner's result ranges.
constexpr int scp_exited_base = 0x100;
constexpr int scp_signaled_base = 0x200;

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool any_line_has(const std::vector<std::string> &lines, const char *needle)
{
    for (const std::string &l : lines)
        if (lower(l).find(needle) != std::string::npos)
            return true;
    return false;
}

// "HTTP 404 Not Found" from the library's "HTTP response received: 404 Not
// Found" line (the latest one wins); empty when no status was reported.
std::string http_status(const std::vector<std::string> &lines)
{
    static const char marker[] = "HTTP response received: ";
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        size_t at = it->find(marker);
        if (at == std::string::npos)
            continue;
        std::string rest = it->substr(at + sizeof marker - 1);
        if (rest.size() >= 3 && std::isdigit(static_cast<unsigned char>(rest[0])) &&
            std::isdigit(static_cast<unsigned char>(rest[1])) && std::isdigit(static_cast<unsigned char>(rest[2])))
            return "HTTP " + rest;
    }
    return "";
}

// A cause named in the words of the HTTP client or of ssh, found in the
// library's lines; empty when none is recognised.
std::string cause_in_words(const std::vector<std::string> &lines)
{
    static const struct {
        const char *needle, *cause;
    } table[] = {
        {"could not be resolved", "host not found"},
        {"could not resolve", "host not found"},
        {"name or service not known", "host not found"},
        {"connection refused", "connection refused"},
        {"could not connect", "connection refused"},
        {"certificate", "certificate not trusted"},
        {"timed out", "timed out"},
        {"permission denied, please try again", "login refused"},
        {"permission denied (", "login refused"},
        {"too many authentication failures", "login refused"},
        {"could not bind to vrf", "VRF not usable"},
        {"redirect refused", "redirect refused"},
    };
    for (const auto &row : table)
        if (any_line_has(lines, row.needle))
            return row.cause;
    return "";
}

std::string http_client_reason(int code, const std::vector<std::string> &lines)
{
    switch (code) {
    case client_resolve:
        return "host not found";
    case client_connect:
        return "connection refused";
    case client_tls:
        return any_line_has(lines, "certificate") || !any_line_has(lines, "handshake") ? "certificate not trusted"
                                                                                       : "TLS handshake failed";
    case client_timeout:
        return "timed out";
    case client_local_file:
        return "local file could not be read or written";
    case client_transfer:
        return "transfer broken off";
    case client_vrf:
        return "VRF not usable";
    case client_redirect:
        return "redirect refused";
    case client_engine:
        return "HTTP engine libcurl.so.4 could not be loaded";
    case client_invalid_arg:
    case client_no_memory:
    case client_no_session:
    case client_session_limit:
    case client_no_callback:
    case client_thread:
        return "HTTP client failed (code " + std::to_string(code) + ")";
    default:
        return "transfer failed";
    }
}

} // namespace

std::string failure_reason(int rc, route r, const std::vector<std::string> &lines)
{
    if (r == route::scp) {
        std::string cause = cause_in_words(lines);
        if (rc > scp_exited_base && rc < scp_signaled_base) {
            std::string status = "scp exited with status " + std::to_string(rc - scp_exited_base);
            return cause.empty() ? status : cause + " (" + status + ")";
        }
        if (rc > scp_signaled_base && rc < scp_signaled_base + 0x100)
            return "scp was ended by signal " + std::to_string(rc - scp_signaled_base);
        // The runner answers a password prompt that comes back with EACCES.
        if (rc == EACCES && any_line_has(lines, "scp"))
            return "login refused";
    }
    if (r == route::http) {
        // Client codes come back only once the HTTP transfer itself ran; a
        // local file that could not be opened before it is an errno value.
        const bool client_ran = any_line_has(lines, "http");
        std::string status = http_status(lines);
        if (!status.empty() && (rc == client_failed || rc == client_response))
            return status;
        if (client_ran && rc >= client_invalid_arg && rc <= client_engine && rc != client_response)
            return http_client_reason(rc, lines);
        if (rc == client_failed || rc == client_response) {
            std::string cause = cause_in_words(lines);
            if (!cause.empty())
                return cause;
            return any_line_has(lines, "http response received") ? "the server refused the request" : "transfer failed";
        }
    }
    if (rc == EINTR)
        return "cancelled";
    return std::strerror(rc);
}

} // namespace ferrycp
