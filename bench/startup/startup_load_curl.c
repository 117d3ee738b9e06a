/* What the first HTTP(S) transfer of a process adds to it: loading
 * libcurl.so.4 with its dependencies and initialising it, as the HTTP client
 * does on its first request. */
#include <curl/curl.h>
#include <dlfcn.h>

int main(void)
{
    void *lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == 0)
        return 1;
    CURLcode (*init)(long) = (CURLcode(*)(long))dlsym(lib, "curl_global_init");
    return init != 0 && init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? 0 : 1;
}
