// HTTP(S) transfers through the platform's HTTP client. (Being built.)
#include <cerrno>

#include "ferry_internal.h"

extern "C" {

const char http_post_response[31] = "/tmp/httpc_upload_response.txt";

int ferry_remote_http(ferry_file_t, ferry_file_t)
{
    FERRY_REPORT("http transfers are not available in this build");
    return ENOSYS;
}

int ferry_http(const char *, const ferry_parsed_url_t *, const char *, int)
{
    return ENOSYS;
}

} // extern "C"
