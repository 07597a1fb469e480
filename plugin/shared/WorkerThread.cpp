/*
 * Keeps this module loaded for its worker threads and starts them with a small stack reservation.
 */
#include "WorkerThread.h"

// The image base of the module this code is linked into.
extern "C" IMAGE_DOS_HEADER __ImageBase;

UniqueModule PinThisModule()
{
    UniqueModule pin;
    // Any address inside the module identifies it; the call also raises its reference count.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&__ImageBase), pin.put());
    return pin;
}

bool StartWorkerThread(LPTHREAD_START_ROUTINE procedure, void* argument)
{
    const UniqueKernelHandle thread(CreateThread(nullptr, kWorkerStackReservation, procedure, argument,
                                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    return static_cast<bool>(thread);
}
