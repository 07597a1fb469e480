#pragma once
// A program started from a test, with its standard input fed and its output captured.
#include "Handles.h"

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

class ChildProcess {
public:
    // Starts the command line with a pipe for its standard input that stays open until
    // CloseInput.
    explicit ChildProcess(const std::wstring& commandLine);
    // Ends the program if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Write(const std::string& text);
    void CloseInput();

    // The exit code, or nothing when the program still runs after timeout.
    std::optional<DWORD> Wait(std::chrono::milliseconds timeout);
    // Polls the standard output for text.
    bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const;
    void Terminate();

    std::string Out() const;
    std::string Err() const;

private:
    void Drain(UniqueKernelHandle pipe, std::string& into);
    void JoinReaders();

    UniqueKernelHandle process;
    UniqueKernelHandle job;  // ends the program with the test, however the test ends
    UniqueKernelHandle input;
    mutable std::mutex lock;
    std::string out;
    std::string err;
    std::thread outReader;
    std::thread errReader;
};

// A path handed over by the build (a Linux path under Wine) as Windows sees it: Wine
// maps drive Z: to the Linux root, and a bare "/..." would count from the current drive.
std::string WindowsPath(const std::string& path);
// The same for a path named by an environment variable; empty when it is not set.
std::string WindowsPathFromEnvironment(const char* name);
// A command line of the arguments, each quoted.
std::wstring CommandLine(std::initializer_list<std::string> arguments);
