/* Node-address service stand-in: a fixed mapping of node numbers to addresses
 * on the internal network, and texts for its error values. */
#include "nodeid.h"

#include <stddef.h>

cerr_t nodeid_to_InternalEtherIPAddr(int nodeid, uint32_t *addr)
{
    if (addr == NULL)
        return CERR_NODEID_INVAL;
    if (nodeid < NODEID_MIN || nodeid > NODEID_MAX)
        return CERR_NODEID_RANGE;
    *addr = (127u << 24) | (100u << 16) | ((uint32_t)nodeid >> 8) << 8 | ((uint32_t)nodeid & 0xffu);
    return 0;
}

const char *cerr_strerror(cerr_t err)
{
    switch (err) {
    case 0:
        return "success";
    case CERR_NODEID_RANGE:
        return "nodeid: no such node (node numbers run from 1 to 4094)";
    case CERR_NODEID_INVAL:
        return "nodeid: invalid argument";
    default:
        return "unknown platform error";
    }
}
