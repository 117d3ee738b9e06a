// libFuzzer target for the names ferryfs reads below its mount point.
#include <cstddef>
#include <cstdint>

#include "ferryfs_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ferryfs_fuzz_check(data, size);
    return 0;
}
