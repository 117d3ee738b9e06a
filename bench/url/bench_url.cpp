// URL parsing cost per URL: ferry_parsed_url_parse (record init, parse, free,
// as a caller does) against libcurl's URL API (handle, set the whole URL,
// cleanup) on the same representative URLs, libcurl's without the VRF part,
// which it does not know. Prints ns per URL for both and the ratio.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ferry.h"

namespace
{

struct sample {
    const char *ferry_text;
    const char *curl_text;
};

const std::vector<sample> kUrls = {
    {"http://user@host:80;mgmt/dir/file", "http://user@host:80/dir/file"},
    {"https://admin:s3cret@files.example.com:8443;mgmt/images/device-17.4.bin",
     "https://admin:s3cret@files.example.com:8443/images/device-17.4.bin"},
    {"ftp://backup:pw@10.0.0.1;vrf-red/pub/configs/running.cfg", "ftp://backup:pw@10.0.0.1/pub/configs/running.cfg"},
    {"scp://root@[fe80::1]:22;mgmt/tmp/core.gz", "scp://root@[fe80::1]:22/tmp/core.gz"},
    {"tftp://192.168.1.10/boot/image.bin", "tftp://192.168.1.10/boot/image.bin"},
    {"http://repo.example.org/a%20b/index.html?x=1&y=2", "http://repo.example.org/a%20b/index.html?x=1&y=2"},
};

// One pass of init, parse and free over every sample, per parser.
void ferry_pass()
{
    for (const sample &s : kUrls) {
        ferry_parsed_url_t url;
        ferry_parsed_url_init(&url);
        int rc = ferry_parsed_url_parse(&url, s.ferry_text);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(url.host.str);
        ferry_parsed_url_free(&url);
    }
}

void curl_pass()
{
    for (const sample &s : kUrls) {
        CURLU *h = curl_url();
        CURLUcode rc = curl_url_set(h, CURLUPART_URL, s.curl_text, 0);
        benchmark::DoNotOptimize(rc);
        curl_url_cleanup(h);
    }
}

void BM_ferry_parse(benchmark::State &state)
{
    for (auto _ : state)
        ferry_pass();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kUrls.size()));
}
BENCHMARK(BM_ferry_parse)->Unit(benchmark::kNanosecond);

void BM_curl_parse(benchmark::State &state)
{
    for (auto _ : state)
        curl_pass();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kUrls.size()));
}
BENCHMARK(BM_curl_parse)->Unit(benchmark::kNanosecond);

// For reference: libcurl with one handle reused for every URL.
void BM_curl_parse_reused_handle(benchmark::State &state)
{
    CURLU *h = curl_url();
    for (auto _ : state) {
        for (const sample &s : kUrls) {
            CURLUcode rc = curl_url_set(h, CURLUPART_URL, s.curl_text, 0);
            benchmark::DoNotOptimize(rc);
        }
    }
    curl_url_cleanup(h);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kUrls.size()));
}
BENCHMARK(BM_curl_parse_reused_handle)->Unit(benchmark::kNanosecond);

double thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// CPU nanoseconds per URL of one round of `passes` passes.
double round_ns(void (*pass)(), int passes)
{
    const double start = thread_cpu_ns();
    for (int i = 0; i < passes; ++i)
        pass();
    return (thread_cpu_ns() - start) / (static_cast<double>(passes) * static_cast<double>(kUrls.size()));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Rounds of the two parsers interleaved (the order alternating), so that a
// machine busy with other work slows both alike; the medians and the ratio
// of the medians are printed.
void interleaved_rounds(int rounds, int passes)
{
    std::vector<double> ferry_ns, curl_ns;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            ferry_ns.push_back(round_ns(ferry_pass, passes));
            curl_ns.push_back(round_ns(curl_pass, passes));
        } else {
            curl_ns.push_back(round_ns(curl_pass, passes));
            ferry_ns.push_back(round_ns(ferry_pass, passes));
        }
    }
    const double f = median(ferry_ns), c = median(curl_ns);
    std::printf("url parse, interleaved: %d rounds of %d passes over %zu URLs, median cpu ns per URL: ferry %.1f, "
                "libcurl %.1f; libcurl/ferry = %.2fx\n",
                rounds, passes, kUrls.size(), f, c, c / f);
}

// Keeps the nanoseconds per URL of every run for the summary.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, double> ns_per_url, cpu_ns_per_url;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            ns_per_url[r.benchmark_name()] = r.GetAdjustedRealTime() / static_cast<double>(kUrls.size());
            cpu_ns_per_url[r.benchmark_name()] = r.GetAdjustedCPUTime() / static_cast<double>(kUrls.size());
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Both parsers must accept every sample, or the comparison is void.
    for (const sample &s : kUrls) {
        ferry_parsed_url_t url;
        ferry_parsed_url_init(&url);
        int rc = ferry_parsed_url_parse(&url, s.ferry_text);
        ferry_parsed_url_free(&url);
        CURLU *h = curl_url();
        CURLUcode crc = curl_url_set(h, CURLUPART_URL, s.curl_text, 0);
        curl_url_cleanup(h);
        if (rc != 0 || crc != CURLUE_OK) {
            std::fprintf(stderr, "sample refused (ferry %d, curl %d): %s\n", rc, static_cast<int>(crc), s.ferry_text);
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Wall-clock and CPU time per URL; on a busy machine the CPU figures are
    // the steadier basis for the ratio.
    for (auto *m : {&reporter.ns_per_url, &reporter.cpu_ns_per_url}) {
        const char *kind = m == &reporter.ns_per_url ? "real" : "cpu";
        if (!m->count("BM_ferry_parse") || !m->count("BM_curl_parse"))
            continue;
        double f = (*m)["BM_ferry_parse"], c = (*m)["BM_curl_parse"];
        std::printf("url parse, %s ns per URL (%zu URLs): ferry %.1f, libcurl %.1f; libcurl/ferry = %.2fx", kind,
                    kUrls.size(), f, c, c / f);
        if (m->count("BM_curl_parse_reused_handle"))
            std::printf("; libcurl reusing its handle %.1f (%.2fx)", (*m)["BM_curl_parse_reused_handle"],
                        (*m)["BM_curl_parse_reused_handle"] / f);
        std::printf("\n");
    }
    interleaved_rounds(41, 2000);
    curl_global_cleanup();
    return 0;
}
