/*
 * Raises the soft limit of open files where needed, then works out how many connections fit.
 */
#include "FileLimit.h"

#include <sys/resource.h>

#include <algorithm>

ConnectionBudget FitConnections(std::size_t wanted, std::size_t reserved)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {wanted, 0};
    const rlim_t needed = static_cast<rlim_t>(wanted) + static_cast<rlim_t>(reserved);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        rlimit raised = limit;
        // Wanting 1000 with 200 reserved under a hard limit of 1024 raises the limit to 1024 and
        // leaves 824 connections.
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return {wanted, limit.rlim_cur};
    const rlim_t left = limit.rlim_cur > reserved ? limit.rlim_cur - reserved : 0;
    return {static_cast<std::size_t>(left), limit.rlim_cur};
}
