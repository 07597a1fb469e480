/*
 * Lets tests use a TLS front that they find through environment variables: a port for each
 * listener, a journal file and a CA file. RelayUrl puts the port of a backend into the path, and
 * Journal reads the front's entries, one flat JSON object a line. TrustedTestRoot adds the test CA
 * to the trusted roots and returns from its constructor once a new chain engine accepts it; its
 * destructor takes the CA out again.
 */
#include "TlsFront.h"

#include "ChildProcess.h"
#include "ProcessGauge.h"
#include "UniqueHandle.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

std::string Variable(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) throw std::runtime_error(name + " is not set: run the test through tools/with-tls-front");
    return value;
}

std::string Upper(std::string text)
{
    // Changes only a to z, whatever the locale: 'r' (114) becomes 114 - 97 + 65 = 82, 'R'.
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

BOOL CloseStore(HCERTSTORE store)
{
    // UniqueHandle needs a function of one argument. With flags 0, contexts still held from the
    // store stay valid after it closes.
    return CertCloseStore(store, 0);
}
using UniqueCertStore = UniqueHandle<HCERTSTORE, CloseStore>;
using UniqueCertificate = UniqueHandle<PCCERT_CONTEXT, CertFreeCertificateContext>;
using UniqueChainEngine = UniqueHandle<HCERTCHAINENGINE, CertFreeCertificateChainEngine>;
using UniqueChain = UniqueHandle<PCCERT_CHAIN_CONTEXT, CertFreeCertificateChain>;

// Whether a chain engine made now takes the certificate for a trusted root. A private
// engine: the process's default one keeps the stores it first opened.
bool TrustedNow(const std::vector<unsigned char>& certificate)
{
    const UniqueCertificate context(
        CertCreateCertificateContext(X509_ASN_ENCODING, certificate.data(), static_cast<DWORD>(certificate.size())));
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    // Declared after context and before chain, so the chain is freed first, then the engine, then
    // the certificate.
    UniqueChainEngine engine;
    if (!context || !CertCreateCertificateChainEngine(&config, engine.put())) return false;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    UniqueChain chain;
    if (!CertGetCertificateChain(engine.get(), context.get(), nullptr, nullptr, &para, 0, nullptr, chain.put()))
        return false;
    // Only the bit for an untrusted root matters; other chain errors, such as an expired date,
    // don't change the answer.
    return (chain.get()->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) == 0;
}

}  // namespace

bool TlsFront::Available()
{
    return std::getenv("TALLY_TLS_JOURNAL") != nullptr;
}

std::uint16_t TlsFront::Port(const char* listener)
{
    // A listener "main" is looked up as TALLY_TLS_MAIN. stoul throws when the value doesn't begin
    // with a number.
    return static_cast<std::uint16_t>(std::stoul(Variable("TALLY_TLS_" + Upper(listener))));
}

std::string TlsFront::RelayUrl(const char* listener, std::uint16_t backendPort, const std::string& path)
{
    // Backend port 5000 and path "a/b" end the URL in /relay/5000/a/b, so path is given without a
    // leading slash.
    return "https://localhost:" + std::to_string(Port(listener)) + "/relay/" + std::to_string(backendPort) + "/" + path;
}

std::vector<Members> TlsFront::Journal()
{
    std::ifstream file(WindowsPath(Variable("TALLY_TLS_JOURNAL")), std::ios::binary);
    std::vector<Members> entries;
    std::string line;
    while (std::getline(file, line)) {
        // A line that doesn't parse, such as one only half written, is skipped. Each call reads
        // the file from its start, so a later call can still pick it up.
        if (auto entry = ParseFlatObject(line)) entries.push_back(std::move(*entry));
    }
    return entries;
}

std::vector<Members> TlsFront::JournalAfter(std::size_t count)
{
    std::vector<Members> entries;
    WaitUntil(
        [&] {
            entries = Journal();
            // count is the number of entries already known: with 3, the fourth ends the wait. On a
            // timeout the last reading is returned all the same, so the caller has to check its
            // size.
            return entries.size() > count;
        },
        std::chrono::seconds(10));
    return entries;
}

std::string TlsFront::Describe(const std::vector<Members>& entries, std::size_t from)
{
    std::string text;
    // from is an index: with 3, the first three entries are left out, and with no entry beyond
    // them the text says that no connection came.
    for (std::size_t i = from; i < entries.size(); ++i) {
        text += "\n  connection:";
        for (const auto& [key, value] : entries[i]) text += " " + key + "=" + value;
    }
    return text.empty() ? "\n  no connection reached the front" : text;
}

bool TlsFront::WatchesPort80()
{
    return Variable("TALLY_TLS_PORT80") == "1";
}

TrustedTestRoot::TrustedTestRoot()
{
    // Binary, because the store takes the encoded certificate byte for byte.
    std::ifstream file(WindowsPath(Variable("TALLY_TLS_CA")), std::ios::binary);
    certificate.assign(std::istreambuf_iterator<char>(file), {});
    if (certificate.empty()
        || !CertAddEncodedCertificateToSystemStoreW(L"Root", certificate.data(),
                                                    static_cast<DWORD>(certificate.size())))
        throw std::runtime_error("cannot trust the test CA");
    // Adding the certificate doesn't prove that chains accept it yet, so each poll builds a new
    // engine and asks.
    if (!WaitUntil([&] { return TrustedNow(certificate); }, std::chrono::seconds(10)))
        throw std::runtime_error("the test CA was added but is not trusted");
}

TrustedTestRoot::~TrustedTestRoot()
{
    // The user's own Root store in the registry, where the constructor put it: Wine's
    // system Root store is a copy made in memory, and a deletion there does not last.
    const UniqueCertStore root(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
    // Serves only as the pattern for the search: deletion needs the context that belongs to the
    // store.
    const UniqueCertificate wanted(
        CertCreateCertificateContext(X509_ASN_ENCODING, certificate.data(), static_cast<DWORD>(certificate.size())));
    if (!root || !wanted) return;
    // Deleting frees the context it is given.
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(root.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted.get(), nullptr);
    // Nothing is found when the certificate is already gone, and then there is nothing to delete.
    if (found) CertDeleteCertificateFromStore(found);
}
