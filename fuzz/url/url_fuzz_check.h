// One input through the URL model: parsed with both entry points, composed
// under every flag, its host text split, and (where it applies) composed and
// parsed again to prove the round trip. Aborts on a broken property; bad
// input itself must only ever yield error codes.
#pragma once

#include <cstddef>
#include <cstdint>

void ferry_url_fuzz_check(const uint8_t *data, size_t size);
