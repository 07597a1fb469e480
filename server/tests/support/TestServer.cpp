/*
 * Runs a server as a child process and learns from its log when it is ready and on which ports.
 * The constructor builds the command line, starts the process and polls the log file until the
 * expected line appears. The same log serves the destructor, which searches it for sanitizer
 * reports after the server had its chance to write them. The key file helpers make servers of one
 * database agree on a key.
 */
#include "TestServer.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

std::string ServerBinary()
{
    // Another build's server, to show what a test finds there.
    const char* other = std::getenv("TALLY_SERVER_BINARY");
    // A variable that is set but empty counts as unset.
    return other != nullptr && *other != '\0' ? other : TALLYSERVER_PATH;
}

std::string KeyFileOf(const std::string& database)
{
    if (!database.starts_with("postgres")) return database + ".key";
    // One directory per test process, made at the first call, so the same database name gives the
    // same path every time.
    static const TempDir keys;
    std::string name = database.substr(database.rfind('/') + 1);
    name = name.substr(0, name.find('?'));
    return keys / (name + ".key");
}

std::vector<std::string> WithKeyFile(std::vector<std::string> args)
{
    const auto database = std::find(args.begin(), args.end(), "--database");
    if (database == args.end() || database + 1 == args.end() || !(database + 1)->starts_with("postgres")
        || std::find(args.begin(), args.end(), "--secret-file") != args.end()) {
        return args;
    }
    // Worked out before the push_backs, which may reallocate args and invalidate the iterator.
    const std::string key = KeyFileOf(*(database + 1));
    args.push_back("--secret-file");
    args.push_back(key);
    return args;
}

TestServer::TestServer(const std::string& database, const std::vector<std::string>& args,
                       const std::vector<std::string>& environment, const std::vector<std::string>& launcher)
    : logFile_(dir_ / "server.log")
{
    std::vector<std::string> argv = launcher;
    for (const std::string& arg :
         {ServerBinary(), std::string("--listen"), std::string("127.0.0.1:0"), std::string("--database"), database,
          std::string("--dashboard"), std::string("127.0.0.1:0")}) {
        argv.push_back(arg);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // Tests keep reports of fixed days long past: the retention window is the privacy
    // tests' to set.
    if (std::find(args.begin(), args.end(), "--keep-days") == args.end()) {
        argv.insert(argv.end(), {"--keep-days", "36500"});
    }
    // Comes after args are in, so that a --secret-file among them is seen and kept.
    argv = WithKeyFile(std::move(argv));
    process_ = std::make_unique<ChildProcess>(argv, environment, logFile_);
    // The dashboard's line comes first, when there is a dashboard; a server that receives
    // no reports has only that one. (The regexes made once: servers started from several
    // threads at once would race in the library's locale caches.)
    const bool ingest = std::find(args.begin(), args.end(), "--no-ingest") == args.end();
    static const std::regex ingestLine("listening on 127\\.0\\.0\\.1:([0-9]+)");
    static const std::regex dashboard("dashboard on [^ ]*:([0-9]+)");
    const std::regex& listening = ingest ? ingestLine : dashboard;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        std::smatch match;
        // Held in a variable because match points into it.
        const std::string log = Log();
        if (std::regex_search(log, match, listening)) {
            if (ingest) port_ = static_cast<unsigned short>(std::stoi(match[1]));
            if (std::regex_search(log, match, dashboard)) {
                dashboardPort_ = static_cast<unsigned short>(std::stoi(match[1]));
            }
            return;
        }
        // Spares the rest of the minute when the server has died. A throw from the constructor
        // skips ~TestServer, so the message carries the log.
        if (!process_->Running()) throw std::runtime_error("tallyserver ended at start:\n" + log);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("tallyserver did not listen within a minute:\n" + Log());
}

TestServer::~TestServer()
{
#ifdef TALLY_SANITIZED
    if (process_->Running()) {
        process_->Signal(SIGTERM);
        process_->Wait(std::chrono::seconds(10));
    }
#endif
    // Read after the wait above, so that reports written at exit are in it.
    const std::string log = Log();
    for (const char* finding :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", ": runtime error: "}) {
        if (log.find(finding) != std::string::npos) {
            ADD_FAILURE() << "the server's sanitizer found something:\n" << log;
            // One failure is enough, as it prints the whole log.
            break;
        }
    }
}

std::optional<int> TestServer::Stop(int signal, std::chrono::milliseconds timeout)
{
    process_->Signal(signal);
    return process_->Wait(timeout);
}
