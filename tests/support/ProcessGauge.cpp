/*
 * Measures what the process holds, so that readings from before and after some work can be
 * compared. Threads are counted from a system snapshot, memory by walking the address space region
 * by region, and heap use by walking the blocks of each heap. ProcessGauge::Now takes its readings
 * one after another, so they don't describe a single instant. WaitUntil polls a condition every 20
 * ms, and WaitForThreads builds on it to wait for the thread count to fall.
 */
#include "ProcessGauge.h"

#include "Handles.h"
#include "HandleCount.h"

#include <tlhelp32.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

// Calls onThread with the id of every thread of this process.
template <typename OnThread> void ForEachOwnThread(OnThread onThread)
{
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check in the loop.
    const UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) {
        throw std::runtime_error("no thread snapshot");
    }
    const DWORD self = GetCurrentProcessId();
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == self) {
            onThread(entry.th32ThreadID);
        }
    }
}

}  // namespace

std::size_t LiveThreads()
{
    std::size_t count = 0;
    ForEachOwnThread([&count](DWORD) { ++count; });
    return count;
}

std::size_t ThreadsStartedIn(HMODULE module)
{
    if (module == nullptr) {
        return 0;
    }
    using QueryThread = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    constexpr ULONG kWin32StartAddress = 9;  // ThreadQuerySetWin32StartAddress
    static const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    // A module handle is the address where the image is mapped, so the headers can be read in
    // place: e_lfanew leads to the NT headers, whose SizeOfImage gives the end of the range.
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    const auto& dos = *reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto& nt = *reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<std::uintptr_t>(dos.e_lfanew));
    const std::uintptr_t end = base + nt.OptionalHeader.SizeOfImage;

    if (query == nullptr) {
        throw std::runtime_error("no NtQueryInformationThread");
    }
    std::size_t count = 0;
    ForEachOwnThread([&](DWORD id) {
        // A thread may have ended since the snapshot; one that can't be opened or queried is not
        // counted.
        const UniqueKernelHandle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, id));
        void* start = nullptr;
        if (thread && query(thread.get(), kWin32StartAddress, &start, sizeof start, nullptr) == 0) {
            const auto at = reinterpret_cast<std::uintptr_t>(start);
            // Adds 1 or 0. The end is exclusive: with base 0x10000000 and size 0x5000, a start at
            // 0x10004FFF counts and one at 0x10005000 doesn't.
            count += at >= base && at < end;
        }
    });
    return count;
}

std::size_t PrivateBytes()
{
    // The committed private pages of the address space, as Windows counts private bytes.
    // Walked rather than asked for: Wine's memory counters report no private usage.
    std::size_t total = 0;
    MEMORY_BASIC_INFORMATION region{};
    // Each step goes to where the last region ended: base 0x10000 with size 0x3000 leads to
    // 0x13000. VirtualQuery returns 0 above the highest address the process can use, which ends
    // the loop.
    for (auto* at = static_cast<const char*>(nullptr); VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            total += region.RegionSize;
        }
    }
    return total;
}

std::size_t ReservedBytes()
{
    std::size_t total = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (auto* at = static_cast<const char*>(nullptr); VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        // Mapped files and images count here too, unlike in PrivateBytes.
        if (region.State != MEM_FREE) {
            total += region.RegionSize;
        }
    }
    return total;
}

std::size_t HeapBytesInUse()
{
    // Every heap of the process: the C runtime may keep one of its own beside the
    // process heap. Each is locked while it is walked, so no block moves meanwhile.
    std::vector<HANDLE> heaps(64);
    for (;;) {
        // The call returns the number of heaps even when the array is too small: with 70 heaps the
        // first pass grows the array to 70 and the next fills it. It loops because further heaps
        // may appear between two calls.
        const DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
        if (count == 0) throw std::runtime_error("no process heaps");
        if (count <= heaps.size()) {
            heaps.resize(count);
            break;
        }
        heaps.resize(count);
    }
    std::size_t total = 0;
    for (HANDLE heap : heaps) {
        if (!HeapLock(heap)) continue;
        // A zeroed entry makes HeapWalk begin at the heap's first block; each call then continues
        // from the entry before it, so the loop must not change it.
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heap, &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
        }
        HeapUnlock(heap);
    }
    return total;
}

ProcessGauge ProcessGauge::Now()
{
    ProcessGauge gauge;
    gauge.threads = LiveThreads();
    gauge.handles = OwnHandleCount();
    gauge.privateBytes = PrivateBytes();
    gauge.heapInUse = HeapBytesInUse();
    return gauge;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) {
            // One last check, as the condition may have come true since the loop tested it.
            return condition();
        }
        Sleep(20);
    }
    return true;
}

bool WaitForThreads(std::size_t atMost, std::chrono::milliseconds timeout)
{
    return WaitUntil([&] { return LiveThreads() <= atMost; }, timeout);
}
