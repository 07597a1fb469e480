#pragma once
// The storing server's own copies of its SQLite database (SqliteBackup.h): a thread that
// makes one every so often into a folder and keeps the newest few. The newest good copy
// already in the folder sets when the next is due, so a restart neither skips nor adds
// one. Each outcome goes to the log and the metrics.
#include "Metrics.h"
#include "privacy/MachineKey.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

class BackupSchedule {
public:
    BackupSchedule(std::string database, const MachineKey& key, std::filesystem::path folder,
                   std::chrono::milliseconds every, std::size_t keep, Metrics& metrics);
    // Gives up a copy half made (within a step of it) and stops.
    ~BackupSchedule();
    BackupSchedule(const BackupSchedule&) = delete;
    BackupSchedule& operator=(const BackupSchedule&) = delete;

private:
    void Run();
    bool Stopping();

    const std::string database_;
    const MachineKey& key_;
    const std::filesystem::path folder_;
    const std::chrono::milliseconds every_;
    const std::size_t keep_;
    Metrics& metrics_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
