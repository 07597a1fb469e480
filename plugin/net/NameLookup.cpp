#include "NameLookup.h"

#include "Handles.h"
#include "Winsock.h"
#include "WorkerThread.h"

#include <cstring>
#include <memory>
#include <utility>

namespace {

// What the waiting exchange and the helper share; the last of the two frees it.
struct Lookup {
    std::string name;
    Resolver resolver = nullptr;
    UniqueKernelHandle done;  // set by the helper once address and found hold its answer
    in_addr address{};
    bool found = false;
};

struct HelperParams {
    std::shared_ptr<Lookup> lookup;
    HMODULE module = nullptr;  // the helper's own reference on this module
};

bool ResolveWithWinsock(const std::string& name, in_addr& address) noexcept
{
    // Its own start: the exchange that waited may have cleaned up its own meanwhile.
    const WinsockCleanup winsock = StartWinsock(MAKEWORD(1, 1));
    if (!winsock) return false;
    // The result belongs to this thread until its next lookup; copy the address now.
    const hostent* entry = gethostbyname(name.c_str());
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list[0]) return false;
    std::memcpy(&address, entry->h_addr_list[0], 4);
    return true;
}

void Resolve(std::unique_ptr<HelperParams> params) noexcept
{
    Lookup& lookup = *params->lookup;
    in_addr address{};
    lookup.found = lookup.resolver(lookup.name, address);
    lookup.address = address;
    SetEvent(lookup.done.get());
}

DWORD WINAPI HelperThread(LPVOID raw)
{
    auto* params = static_cast<HelperParams*>(raw);
    HMODULE module = params->module;
    Resolve(std::unique_ptr<HelperParams>(params));
    // Drops this thread's reference on the library and ends without returning into it.
    FreeLibraryAndExitThread(module, 0);
}

}  // namespace

LookupResult LookUpAddress(const std::string& name, unsigned milliseconds, in_addr& address)
{
    return LookUpAddress(name, milliseconds, address, ResolveWithWinsock);
}

LookupResult LookUpAddress(const std::string& name, unsigned milliseconds, in_addr& address, Resolver resolver)
{
    if (milliseconds == 0) return LookupResult::TimedOut;
    auto lookup = std::make_shared<Lookup>();
    lookup->name = name;
    lookup->resolver = resolver;
    lookup->done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!lookup->done) return LookupResult::Failed;
    UniqueModule pin = PinThisModule();
    if (!pin) return LookupResult::Failed;
    auto params = std::make_unique<HelperParams>(HelperParams{lookup, pin.get()});
    if (!StartWorkerThread(HelperThread, params.get())) return LookupResult::Failed;
    // The helper owns both now.
    static_cast<void>(pin.release());
    params.release();
    if (WaitForSingleObject(lookup->done.get(), milliseconds) != WAIT_OBJECT_0) return LookupResult::TimedOut;
    if (!lookup->found) return LookupResult::Failed;
    address = lookup->address;
    return LookupResult::Found;
}
