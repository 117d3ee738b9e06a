// The processes whose parent is this one, as /proc shows them.
#pragma once

#include <sys/types.h>

#include <vector>

namespace ferry_common
{

// Read from /proc/PID/stat (the parent is the second field after the
// command name in parentheses). Empty when /proc cannot be read.
std::vector<pid_t> children_of_self();

} // namespace ferry_common
