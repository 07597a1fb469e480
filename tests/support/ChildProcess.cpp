/*
 * Runs a program with its three standard streams on pipes. One thread per output stream drains
 * into a string under a shared lock, so the program can't block on a full pipe and a test can poll
 * what has come so far. Those threads finish only when the write ends of their pipes are closed,
 * which is why the destructor ends the program before it joins them. The free functions at the end
 * build the paths and command lines that such a program is started with.
 */
#include "ChildProcess.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace {

struct Pipe {
    UniqueKernelHandle read;
    UniqueKernelHandle write;
    // The end that the child gets is inheritable, ours isn't.
    explicit Pipe(bool childReads)
    {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
        if (!CreatePipe(read.put(), write.put(), &attributes, 1 << 16)) {
            throw std::runtime_error("CreatePipe failed");
        }
        // If the child inherited our end of its input pipe as well, it would hold a write end
        // itself and never see the end of its input after CloseInput.
        SetHandleInformation(childReads ? write.get() : read.get(), HANDLE_FLAG_INHERIT, 0);
    }
};

}  // namespace

ChildProcess::ChildProcess(const std::wstring& commandLine)
{
    Pipe in(true);
    Pipe outPipe(false);
    Pipe errPipe(false);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.read.get();
    startup.hStdOutput = outPipe.write.get();
    startup.hStdError = errPipe.write.get();
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line buffer, so it gets a copy of its own.
    std::wstring line = commandLine;
    // Started suspended, so that the child is in the job before its first instruction runs;
    // processes that it starts later then join the job by default too.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &info)) {
        throw std::runtime_error("CreateProcess failed: " + std::to_string(GetLastError()));
    }
    process.reset(info.hProcess);
    const UniqueKernelHandle thread(info.hThread);
    job.reset(CreateJobObjectW(nullptr, nullptr));
    // Without a job the child still runs, and the destructor alone ends it.
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
        AssignProcessToJobObject(job.get(), process.get());
    }
    ResumeThread(thread.get());
    // Only the child holds the write ends now, so the readers see the end of its output.
    in.read.reset();
    outPipe.write.reset();
    errPipe.write.reset();
    input = std::move(in.write);
    outReader = std::thread([this, pipe = std::move(outPipe.read)]() mutable { Drain(std::move(pipe), out); });
    errReader = std::thread([this, pipe = std::move(errPipe.read)]() mutable { Drain(std::move(pipe), err); });
}

ChildProcess::~ChildProcess()
{
    CloseInput();
    Terminate();
    JoinReaders();
}

void ChildProcess::Write(const std::string& text)
{
    DWORD written = 0;
    if (input && !text.empty()) {
        WriteFile(input.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

void ChildProcess::CloseInput()
{
    input.reset();
}

// ReadFile blocks until data comes and fails once the last write end is closed, which ends the
// loop. The lock is held only for the append, so Out and Err get through while a read is pending.
void ChildProcess::Drain(UniqueKernelHandle pipe, std::string& into)
{
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard guard(lock);
        into.append(buffer, got);
    }
}

void ChildProcess::JoinReaders()
{
    if (outReader.joinable()) {
        outReader.join();
    }
    if (errReader.joinable()) {
        errReader.join();
    }
}

// Joining the readers before the exit code is returned makes Out and Err complete for the caller.
// A second call after the end works too, since JoinReaders skips threads already joined.
std::optional<DWORD> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    if (WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    // Whatever the program wrote before it ended.
    JoinReaders();
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return code;
}

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // Each look searches the whole output from its start, so text printed before the call
        // counts as well. Out takes the lock, which therefore must not be held here.
        if (Out().find(text) != std::string::npos) {
            return true;
        }
        Sleep(20);
    }
    return false;
}

void ChildProcess::Terminate()
{
    // A wait of zero only asks whether the program still runs; one that has ended keeps its own
    // exit code instead of 255. TerminateProcess returns before the process is gone, hence the
    // second wait.
    if (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(process.get(), 255);
        WaitForSingleObject(process.get(), 5000);
    }
}

std::string ChildProcess::Out() const
{
    std::lock_guard guard(lock);
    return out;
}

std::string ChildProcess::Err() const
{
    std::lock_guard guard(lock);
    return err;
}

std::string WindowsPath(const std::string& path)
{
    // "/tmp/a" becomes "Z:\tmp\a", while "C:/a" only has its slash turned.
    std::string result = !path.empty() && path[0] == '/' ? "Z:" : "";
    for (const char c : path) {
        result += c == '/' ? '\\' : c;
    }
    return result;
}

std::string WindowsPathFromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? WindowsPath(value) : std::string();
}

std::wstring CommandLine(std::initializer_list<std::string> arguments)
{
    std::wstring line;
    for (const std::string& argument : arguments) {
        if (!line.empty()) {
            line += L' ';
        }
        line += L'"';
        for (const char c : argument) {
            // Each byte becomes the wide character of the same value. Without the step through
            // unsigned char, a negative char such as 0xE9 would be sign-extended to 0xFFE9.
            line += static_cast<wchar_t>(static_cast<unsigned char>(c));
        }
        line += L'"';
    }
    return line;
}
