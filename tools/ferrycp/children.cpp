// The clean end of a copy: no process the copy started outlives ferrycp.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ferrycp_parts.h"
#include "proc_children.h"

namespace ferrycp
{
using ferry_common::children_of_self;

void end_descendants()
{
    // This process is a child subreaper: the children of an ended child are
    // handed to it and show up in the next round.
    for (int round = 0; round < 200; ++round) {
        std::vector<pid_t> kids = children_of_self();
        if (kids.empty())
            return;
        for (pid_t k : kids)
            kill(k, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        usleep(5000);
    }
}

} // namespace ferrycp
