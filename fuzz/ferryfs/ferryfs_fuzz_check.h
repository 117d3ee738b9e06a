// The property checked on every input of the ferryfs name fuzzer (and on its
// corpus in the ordinary tests).
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the bytes as a name below the mount point; aborts when an accepted
// name holds a field that could reach the server with a control byte, a
// line end or a dot segment, when a URL built from it could carry anything
// but plain URL characters, or when reading it again gives another target.
void ferryfs_fuzz_check(const uint8_t *data, size_t size);
