/*
 * Raises real faults and checks what Windows reports for them. RunCatching arms the handler for
 * the calling thread and runs an action; Catch copies the exception record into g_caught and
 * redirects the thread to Resume, which jumps back into RunCatching. That path goes through
 * globals, so only one RunCatching may be active at a time. The last tests need no such detour:
 * they check stack growth and the system's pointer probes.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

// What the vectored handler saw of the one exception it was armed for.
struct Caught {
    DWORD code = 0;
    DWORD parameters = 0;
    ULONG_PTR info[2] = {};
};

// Zero means disarmed, as no thread has that id.
volatile DWORD g_armedThread = 0;
Caught g_caught;
void* g_resume[5];

[[noreturn]] void Resume()
{
    // The builtin accepts no value but 1, which __builtin_setjmp then returns.
    __builtin_longjmp(g_resume, 1);
}

// Records the exception and continues in Resume, on a fresh aligned spot below the
// faulting frame, so that the fault's dispatch ends as Windows ends it.
LONG CALLBACK Catch(EXCEPTION_POINTERS* e)
{
    if (g_armedThread != GetCurrentThreadId()) return EXCEPTION_CONTINUE_SEARCH;
    // Disarmed at once, so that a second exception goes on to the other handlers instead of
    // overwriting the record.
    g_armedThread = 0;
    const EXCEPTION_RECORD& r = *e->ExceptionRecord;
    g_caught.code = r.ExceptionCode;
    g_caught.parameters = r.NumberParameters;
    // Copies at most two values; those the exception doesn't supply stay 0.
    for (DWORD i = 0; i < 2 && i < r.NumberParameters; ++i) g_caught.info[i] = r.ExceptionInformation[i];
    CONTEXT& c = *e->ContextRecord;
#ifdef _WIN64
    // Imitates a call: on entry the return address sits just below a 16-byte boundary. Rsp 0x10238
    // becomes 0x10138, then 0x10130, then 0x10128.
    c.Rsp = ((c.Rsp - 256) & ~DWORD64{15}) - 8;
    c.Rip = reinterpret_cast<DWORD64>(&Resume);
#else
    c.Esp = ((c.Esp - 256) & ~DWORD{15}) - 4;
    c.Eip = reinterpret_cast<DWORD>(&Resume);
#endif
    // Windows loads the changed context, so the thread goes on in Resume and doesn't retry the
    // faulting instruction.
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct VectoredHandler {
    // The 1 puts Catch ahead of the handlers already registered.
    PVOID cookie = AddVectoredExceptionHandler(1, Catch);
    ~VectoredHandler() { RemoveVectoredExceptionHandler(cookie); }
};

// Runs action; the exception it raised, or a zero code when it raised none.
__attribute__((noinline)) Caught RunCatching(void (*action)())
{
    VectoredHandler handler;
    g_caught = {};
    // Returns 0 when first called and 1 after a fault, which skips the block. Either way the
    // function returns normally and the handler is removed.
    if (__builtin_setjmp(g_resume) == 0) {
        g_armedThread = GetCurrentThreadId();
        action();
        g_armedThread = 0;
    }
    return g_caught;
}

struct PageFree {
    // MEM_RELEASE demands a size of 0 and frees the whole reservation.
    void operator()(void* p) const { VirtualFree(p, 0, MEM_RELEASE); }
};
using Page = std::unique_ptr<void, PageFree>;

Page NewPage(DWORD protection)
{
    return Page(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, protection));
}

// Kept out of the optimiser's sight, so that each fault happens where it is written.
volatile uintptr_t g_unmapped = 16;
// Set by a test before it runs WriteTarget or ReadTarget.
volatile uintptr_t g_target = 0;
volatile int g_zero = 0;
volatile int g_sink = 0;

void ReadUnmapped()
{
    g_sink = *reinterpret_cast<volatile int*>(g_unmapped);
}
void WriteTarget()
{
    *reinterpret_cast<volatile int*>(g_target) = 1;
}
void ReadTarget()
{
    g_sink = *reinterpret_cast<volatile int*>(g_target);
}
void DivideByZero()
{
    g_sink = 7 / g_zero;
}
void Trap()
{
    __builtin_trap();
}
void Break()
{
    DebugBreak();
}

// The first parameter of an access violation tells the kind of access, the second the address.
constexpr ULONG_PTR kRead = 0, kWrite = 1;

TEST(HardwareExceptions, AccessViolationReadSaysReadAndWhere)
{
    const Caught c = RunCatching(ReadUnmapped);
    EXPECT_EQ(c.code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    ASSERT_EQ(c.parameters, 2u);
    EXPECT_EQ(c.info[0], kRead);
    EXPECT_EQ(c.info[1], g_unmapped);
}

TEST(HardwareExceptions, AccessViolationWriteSaysWriteAndWhere)
{
    // Mapped but read-only, so that only the write can fault.
    const Page page = NewPage(PAGE_READONLY);
    ASSERT_TRUE(page);
    g_target = reinterpret_cast<uintptr_t>(page.get());
    const Caught c = RunCatching(WriteTarget);
    EXPECT_EQ(c.code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    ASSERT_EQ(c.parameters, 2u);
    EXPECT_EQ(c.info[0], kWrite);
    EXPECT_EQ(c.info[1], g_target);
}

TEST(HardwareExceptions, CodesOfTheOtherFaults)
{
    struct Case {
        const char* name;
        void (*action)();
        DWORD code;
    };
    const Case cases[] = {
        {"integer division by zero", DivideByZero, static_cast<DWORD>(EXCEPTION_INT_DIVIDE_BY_ZERO)},
        {"undefined instruction", Trap, static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION)},
        {"breakpoint", Break, static_cast<DWORD>(EXCEPTION_BREAKPOINT)},
    };
    for (const Case& k : cases) EXPECT_EQ(RunCatching(k.action).code, k.code) << k.name;
}

TEST(HardwareExceptions, GuardPageFiresOnceThenReads)
{
    const Page page = NewPage(PAGE_READWRITE | PAGE_GUARD);
    ASSERT_TRUE(page);
    g_target = reinterpret_cast<uintptr_t>(page.get());
    EXPECT_EQ(RunCatching(ReadTarget).code, static_cast<DWORD>(EXCEPTION_GUARD_PAGE));
    // The first access cleared the guard flag, so this read succeeds and the code stays 0.
    EXPECT_EQ(RunCatching(ReadTarget).code, 0u);
}

// Deep stacks grow through the guard page below the committed part.
DWORD WINAPI UseDeepStack(void*)
{
    constexpr size_t kDepth = 3 * 1024 * 1024;
    volatile char* block = static_cast<volatile char*>(__builtin_alloca(kDepth));
    // Touches 768 pages, 3 MiB at 4096 bytes each, starting at the deepest.
    for (size_t i = 0; i < kDepth; i += 4096) block[i] = 1;
    return 42;
}

TEST(HardwareExceptions, StackGrowsThroughItsGuardPage)
{
    // With this flag the 8 MiB are only reserved, so the 3 MiB have to be committed as the stack
    // grows.
    HANDLE thread =
        CreateThread(nullptr, 8 * 1024 * 1024, UseDeepStack, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    GetExitCodeThread(thread, &exitCode);
    CloseHandle(thread);
    // 42 shows that the thread came to its return; a fatal exception would leave its own code.
    EXPECT_EQ(exitCode, 42u);
}

TEST(HardwareExceptions, BadPointerProbesAnswerWithoutDying)
{
    // A read-only page tells the two probes apart: it passes the read and fails the write.
    const Page readOnly = NewPage(PAGE_READONLY);
    const Page writable = NewPage(PAGE_READWRITE);
    ASSERT_TRUE(readOnly && writable);
    EXPECT_TRUE(IsBadReadPtr(reinterpret_cast<void*>(g_unmapped), 4));
    EXPECT_FALSE(IsBadReadPtr(readOnly.get(), 4));
    EXPECT_TRUE(IsBadWritePtr(readOnly.get(), 4));
    EXPECT_FALSE(IsBadWritePtr(writable.get(), 4));
}

}  // namespace
