/* A caller of the public interface, built against the installed tree. */
#include <ferry.h>
#include <stdio.h>

int main(void)
{
    ferry_parsed_url_t url;
    dyn_str_t out;
    int rc;

    ferry_parsed_url_init(&url);
    rc = ferry_parsed_url_parse(&url, "http://u:secret@[fe80::1]:8080;mgmt/dir/f%20x");
    if (rc != 0)
        return 1;
    dyn_str_zero_init(&out);
    rc = ferry_parsed_url_to_url(&url, &out, NULL, 1, 0, 1);
    if (rc != 0)
        return 2;
    printf("%s\n", out.str);
    dyn_str_free(&out);
    ferry_parsed_url_free(&url);
    return 0;
}
