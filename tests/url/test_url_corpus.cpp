// Replays the fuzz target's seed corpus through the same property checks, so
// that every build runs them, not only the clang fuzzing build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "url_fuzz_check.h"

namespace
{

TEST(UrlCorpus, EverySeedKeepsTheProperties)
{
    const std::filesystem::path dir = std::filesystem::path(FERRY_SOURCE_DIR) / "fuzz/url/corpus";
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << dir;
    ft::FdCapture err(2); // bad seeds make reports; only an abort fails this test
    for (const auto &f : files) {
        std::string data = ft::read_file(f.string());
        ferry_url_fuzz_check(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    }
}

} // namespace
