#pragma once
// A program the test starts, with its output in a file; killed (SIGKILL) and reaped when
// the object goes, unless it was waited for.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
public:
    // environment: NAME=VALUE entries added to (or replacing) the test's own. Standard
    // output and error both go to outputFile. Standard input is /dev/null, or with
    // pipedInput a pipe that WriteInput feeds and CloseInput ends.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const std::string& outputFile, bool pipedInput = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int signal) const;
    void WriteInput(const std::string& text);
    void CloseInput();
    bool Running();
    // The exit code (128 + signal for a signal), or nothing when it is still running then.
    std::optional<int> Wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
};

// The whole content of a file ("" when there is none).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
