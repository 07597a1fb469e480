/* Preloaded into 32-bit Wine processes that run under qemu-user: mends two things the
 * emulation gets wrong, as seen from Wine's 32-bit side.
 *
 * The trap number. qemu-user builds its signal frames with the trap number left at
 * -1. Wine's i386 fault handlers decide from that number what happened, so an access
 * violation became "illegal instruction", a division by zero a floating-point fault,
 * and a guarded probe (IsBadReadPtr, stack guard pages) killed the process. This
 * wraps sigaction: the handlers for fault signals are called through a trampoline
 * that fills the trap number in from the signal and its si_code, as the x86 kernel
 * would have, before the real handler sees the frame.
 *
 * Memory sizes. qemu-user copies the host's sysinfo into the 32-bit record without the
 * scaling that the kernel's compat call does, so more than 4 GiB of memory wraps
 * around (Wine's GlobalMemoryStatusEx then told a 24 GiB machine it had 3.5 GiB). The
 * wrapper gives the sizes from /proc/meminfo in kB units instead when they do not fit.
 *
 * Built freestanding for i386 (no libc headers, no stack protector: the handler may
 * run with Windows' segment registers); the libc functions come through dlsym.
 */

#define SIGILL 4
#define SIGTRAP 5
#define SIGBUS 7
#define SIGFPE 8
#define SIGSEGV 11
#define SIGNAL_COUNT 65
#define SA_SIGINFO 4
#define SI_KERNEL 0x80
#define TRAP_TRACE 2
#define BUS_ADRALN 1
#define FPE_INTDIV 1
#define FPE_INTOVF 2

/* x86 trap numbers. */
#define TRAP_DIVIDE 0
#define TRAP_DEBUG 1
#define TRAP_BREAKPOINT 3
#define TRAP_INVALID_OPCODE 6
#define TRAP_PROTECTION 13
#define TRAP_PAGE_FAULT 14
#define TRAP_X87 16
#define TRAP_ALIGNMENT 17

typedef void (*action_fn)(int, void*, void*);

/* glibc's struct sigaction on i386. */
struct glibc_sigaction {
    action_fn action;
    unsigned int mask[32];
    int flags;
    void (*restorer)(void);
};

struct siginfo_head {
    int signo;
    int error;
    int code;
};

/* The i386 ucontext: flags, link, stack_t (3 words), then the sigcontext
 * (gs fs es ds edi esi ebp esp ebx edx ecx eax trapno ...). */
#define TRAPNO_WORD (5 + 12)

extern void* dlsym(void* handle, const char* name);
#define RTLD_NEXT ((void*)-1l)

static action_fn handlers[SIGNAL_COUNT];
static int (*next_sigaction)(int, const struct glibc_sigaction*, struct glibc_sigaction*);

static int fixed_signal(int sig)
{
    return sig == SIGSEGV || sig == SIGILL || sig == SIGFPE || sig == SIGBUS || sig == SIGTRAP;
}

static int trap_for(int sig, int code)
{
    switch (sig) {
    case SIGSEGV: return code == SI_KERNEL ? TRAP_PROTECTION : TRAP_PAGE_FAULT;
    case SIGBUS: return code == BUS_ADRALN ? TRAP_ALIGNMENT : TRAP_PAGE_FAULT;
    case SIGILL: return TRAP_INVALID_OPCODE;
    case SIGFPE: return code == FPE_INTDIV || code == FPE_INTOVF ? TRAP_DIVIDE : TRAP_X87;
    default: /* SIGTRAP: int3 comes with SI_KERNEL, single steps with TRAP_TRACE */
        return code == TRAP_TRACE ? TRAP_DEBUG : TRAP_BREAKPOINT;
    }
}

static void trampoline(int sig, void* info, void* context)
{
    int* trapno = (int*)context + TRAPNO_WORD;
    if (*trapno == -1) *trapno = trap_for(sig, ((struct siginfo_head*)info)->code);
    handlers[sig](sig, info, context);
}

int sigaction(int sig, const struct glibc_sigaction* act, struct glibc_sigaction* old)
{
    if (!next_sigaction)
        next_sigaction =
            (int (*)(int, const struct glibc_sigaction*, struct glibc_sigaction*))dlsym(RTLD_NEXT, "sigaction");
    if (sig <= 0 || sig >= SIGNAL_COUNT || !fixed_signal(sig)) return next_sigaction(sig, act, old);

    action_fn previous = handlers[sig];
    struct glibc_sigaction mine;
    const struct glibc_sigaction* use = act;
    if (act && (act->flags & SA_SIGINFO)) {
        /* Word by word: a struct copy could become a call to memcpy, which is not ours. */
        const volatile unsigned int* from = (const volatile unsigned int*)act;
        volatile unsigned int* to = (volatile unsigned int*)&mine;
        for (unsigned int i = 0; i < sizeof mine / sizeof *to; ++i) to[i] = from[i];
        mine.action = trampoline;
        handlers[sig] = act->action; /* before the trampoline can run */
        use = &mine;
    }
    int result = next_sigaction(sig, use, old);
    if (result != 0) {
        handlers[sig] = previous;
        return result;
    }
    if (old && old->action == trampoline) old->action = previous;
    return result;
}

/* The i386 struct sysinfo. */
struct i386_sysinfo {
    long uptime;
    unsigned long loads[3];
    unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    unsigned short procs, pad;
    unsigned long totalhigh, freehigh;
    unsigned int mem_unit;
    char reserved[8];
};

static int (*next_sysinfo)(struct i386_sysinfo*);
static int (*libc_open)(const char*, int, ...);
static int (*libc_read)(int, void*, unsigned int);
static int (*libc_close)(int);

static int starts_with(const char* text, const char* prefix)
{
    while (*prefix)
        if (*text++ != *prefix++) return 0;
    return 1;
}

/* The number after "key" in meminfo's text (kB), or -1. */
static long long meminfo_kb(const char* text, const char* key)
{
    for (const char* line = text; *line;) {
        if (starts_with(line, key)) {
            const char* p = line;
            while (*p && *p != ':') ++p;
            while (*p == ':' || *p == ' ') ++p;
            long long value = 0;
            int digits = 0;
            for (; *p >= '0' && *p <= '9'; ++p, ++digits) value = value * 10 + (*p - '0');
            return digits ? value : -1;
        }
        while (*line && *line != '\n') ++line;
        if (*line) ++line;
    }
    return -1;
}

int sysinfo(struct i386_sysinfo* info)
{
    if (!next_sysinfo) {
        next_sysinfo = (int (*)(struct i386_sysinfo*))dlsym(RTLD_NEXT, "sysinfo");
        libc_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
        libc_read = (int (*)(int, void*, unsigned int))dlsym(RTLD_NEXT, "read");
        libc_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    }
    int result = next_sysinfo(info);
    if (result != 0) return result;

    char text[8192];
    int fd = libc_open("/proc/meminfo", 0 /* O_RDONLY */);
    if (fd < 0) return result;
    int length = 0;
    for (int n; length < (int)sizeof text - 1 && (n = libc_read(fd, text + length, sizeof text - 1 - length)) > 0;)
        length += n;
    libc_close(fd);
    text[length] = 0;

    const long long total = meminfo_kb(text, "MemTotal:"), free = meminfo_kb(text, "MemFree:");
    const long long shared = meminfo_kb(text, "Shmem:"), buffers = meminfo_kb(text, "Buffers:");
    const long long swap = meminfo_kb(text, "SwapTotal:"), swap_free = meminfo_kb(text, "SwapFree:");
    if (total < 0 || free < 0 || shared < 0 || buffers < 0 || swap < 0 || swap_free < 0) return result;
    const long long limit = 0xffffffffll / 1024; /* what fits in bytes */
    if (total <= limit && swap <= limit) return result; /* the record was copied whole */
    info->mem_unit = 1024;
    info->totalram = (unsigned long)total;
    info->freeram = (unsigned long)free;
    info->sharedram = (unsigned long)shared;
    info->bufferram = (unsigned long)buffers;
    info->totalswap = (unsigned long)swap;
    info->freeswap = (unsigned long)swap_free;
    info->totalhigh = info->freehigh = 0;
    return result;
}
