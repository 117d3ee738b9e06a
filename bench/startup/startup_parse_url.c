/* A short-lived command linked with libferry: parses one URL and exits. */
#include <ferry.h>

int main(void)
{
    ferry_parsed_url_t url;
    if (ferry_parsed_url_init(&url) != 0)
        return 1;
    int rc = ferry_parsed_url_parse(&url, "https://op:secret@example.net:8443;mgmt/dir/file.txt");
    ferry_parsed_url_free(&url);
    return rc == 0 ? 0 : 1;
}
