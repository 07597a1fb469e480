#pragma once
// The TLS front that tools/with-tls-front runs beside a test (tests/support/tls_front.py):
// loopback ports with a good, a wrongly named, an expired and an untrusted certificate,
// the test CA to trust, and the journal of every connection the front took.
#include "FlatJson.h"

#include <cstdint>
#include <string>
#include <vector>

namespace TlsFront {

// Whether the test runs beside a front (its variables are set).
bool Available();
// The port of a listener: "good", "wrongname", "expired" or "untrusted".
std::uint16_t Port(const char* listener);
// "https://localhost:PORT/relay/BACKEND/path": through the listener's TLS to the test's
// own loopback server on backendPort, which receives the request for "/path".
std::string RelayUrl(const char* listener, std::uint16_t backendPort, const std::string& path);
// Every connection the front has ended so far, oldest first.
std::vector<Members> Journal();
// Waits until the journal holds more than count entries; the entries.
std::vector<Members> JournalAfter(std::size_t count);
// The entries from index from on, one line each, for a failure's message.
std::string Describe(const std::vector<Members>& entries, std::size_t from);
// Whether the front watches port 80 of 127.0.0.1 (journal listener "port80").
bool WatchesPort80();

}  // namespace TlsFront

// The front's test CA, trusted in this Wine prefix's root store while the object lives.
class TrustedTestRoot {
public:
    TrustedTestRoot();
    ~TrustedTestRoot();
    TrustedTestRoot(const TrustedTestRoot&) = delete;
    TrustedTestRoot& operator=(const TrustedTestRoot&) = delete;

private:
    std::vector<unsigned char> certificate;
};
