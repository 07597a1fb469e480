/*
 * Starts a program with posix_spawn, feeds its input, waits for it and reaps it, and gives tests
 * small helpers for files and temporary directories. The constructor prepares environment,
 * arguments and descriptors before the spawn. Afterwards status_ decides what may be done: it is
 * empty until Wait has reaped the child, and the destructor kills only while it is empty.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <thread>

extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           const std::string& outputFile, bool pipedInput)
{
    // Keyed by name so that an entry given by the test replaces the inherited one instead of
    // standing beside it.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        variables[text.substr(0, text.find('='))] = text;
    }
    for (const std::string& text : environment) variables[text.substr(0, text.find('='))] = text;
    std::vector<char*> envp;
    // These pointers lead into the map's strings, which must stay unchanged until the spawn is
    // over.
    for (auto& [name, text] : variables) envp.push_back(text.data());
    envp.push_back(nullptr);
    // Copied because posix_spawn wants writable char pointers and argv is const.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);

    // Both ends close in the child; its standard input is a copy of the reading end, so
    // that closing ours is its end of input.
    int ends[2] = {-1, -1};
    if (pipedInput && ::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A child that ended makes a write fail rather than end the test.
    if (pipedInput) ::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipedInput) {
        posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // Descriptor 1 is opened first because 2 is made from it; sharing one open file keeps both
    // streams in order. Appending keeps what an earlier child wrote there.
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // argp[0] is taken as a path; PATH is not searched.
    const int failed = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With our copy of the reading end closed, the child holds the last one, so writes fail once
    // it has gone.
    if (pipedInput) {
        ::close(ends[0]);
        input_ = ends[1];
    }
    if (failed != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
}

ChildProcess::~ChildProcess()
{
    CloseInput();
    // A reaped child's number may already belong to another process, so it is signalled only while
    // no status is known.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void ChildProcess::Signal(int signal) const
{
    ::kill(pid_, signal);
}

void ChildProcess::WriteInput(const std::string& text)
{
    std::string_view rest = text;
    // A pipe may take only part of the text; the rest goes round again. A full pipe blocks until
    // the child reads.
    while (!rest.empty()) {
        const ssize_t written = ::write(input_, rest.data(), rest.size());
        if (written <= 0) throw std::runtime_error("the child takes no more input");
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

void ChildProcess::CloseInput()
{
    if (input_ >= 0) ::close(input_);
    // Makes a second call, such as the destructor's, do nothing.
    input_ = -1;
}

bool ChildProcess::Running()
{
    // Not a mere look: a child found ended is reaped here and its status kept.
    return !Wait(std::chrono::milliseconds(0));
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    // A child can be reaped once only, so a known status is returned without asking again.
    while (!status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Exit code 3 stays 3; SIGKILL, signal 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Tested after waitpid, so even a timeout of 0 looks once.
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file) throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir()
{
    // An array, not a pointer to a literal, as mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/tallyserver-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code remove_all does not throw for files it cannot delete, which in a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
