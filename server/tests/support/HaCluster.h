#pragma once
// A PostgreSQL cluster with automatic failover for one test (tools/pg-ha): etcd and three
// nodes under Patroni on loopback ports, synchronous_mode on; stopped when the object goes.
#include "ChildProcess.h"

#include <chrono>
#include <string>

class HaCluster {
public:
    HaCluster();
    ~HaCluster();
    HaCluster(const HaCluster&) = delete;
    HaCluster& operator=(const HaCluster&) = delete;

    // The URL of database on whichever node takes writes: every node in one multi-host URL.
    // attributes: libpq's target_session_attrs ("read-write", "prefer-standby").
    std::string Url(const std::string& database, const std::string& attributes = "read-write") const;
    // The node that leads now (node1, node2, node3), and its synchronous standby.
    std::string Leader() const;
    std::string SyncStandby() const;
    // SIGKILL to the node's Patroni and every process of its PostgreSQL.
    void Kill(const std::string& node) const;
    // Waits until a node other than old leads and takes writes; its name.
    std::string AwaitNewLeader(const std::string& old, std::chrono::seconds within) const;

private:
    std::string Tool(const std::string& args) const;

    TempDir dir_;
    std::string hosts_;
};
