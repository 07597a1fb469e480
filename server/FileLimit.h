#pragma once
// Open files are a budget: the ingest connections get what the process's limit leaves
// once everything else has its share (the dashboard's connections and the files they
// send, the stores' files and connections, the listeners, the log), so that the
// dashboard and the stores never run out of descriptors because of players.
#include <cstddef>
#include <cstdint>

struct ConnectionBudget {
    std::size_t connections;  // the ingest connections that fit, at most those wanted
    std::uint64_t fileLimit;  // the soft limit of open files, as raised
};

// Raises the soft limit of open files as far as wanted + reserved needs and the hard
// limit allows, and gives the connections that then fit (0 when not even the reserve does).
ConnectionBudget FitConnections(std::size_t wanted, std::size_t reserved);
