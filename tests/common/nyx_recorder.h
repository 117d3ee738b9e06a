// A recording error-message facility for tests: linked into a test program,
// its nyx_errmsg takes the place of the platform's, and the test reads back
// what the library filed.
#pragma once

#include <string>
#include <vector>

#include "nyx.h"

namespace ft {

struct nyx_call {
    const nyx_msg_rec_t *rec;
    int severity;
    std::string text; // the one string argument
};

std::vector<nyx_call> nyx_calls();
void nyx_reset();

} // namespace ft
