// SCP transfers through the system's scp program. (Being built.)
#include <cerrno>

#include "ferry_internal.h"

extern "C" int ferry_remote_scp(ferry_file_t, ferry_file_t)
{
    FERRY_REPORT("scp transfers are not available in this build");
    return ENOSYS;
}
