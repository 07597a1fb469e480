/*
 * Forces a dialog's attachment to its window to fail and checks the cleanup. A thread hook lets a
 * second object subclass the window during its creation, before CDialog can; DoModal must then
 * return -1 and leave no window.
 */
#include "TestResources.h"
#include "framework/Dialog.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Another object of ours that claims every new dialog window first, as a stray
// subclass would.
CWnd* g_claim = nullptr;
HWND g_made = nullptr;

LRESULT CALLBACK ClaimNewDialogs(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_CREATEWND) {
        HWND hWnd = reinterpret_cast<HWND>(wParam);
        wchar_t cls[16] = {};
        GetClassNameW(hWnd, cls, 16);
        // #32770 is the system's window class for dialogs; other windows pass unclaimed.
        if (std::wstring_view(cls) == L"#32770") {
            g_made = hWnd;
            g_claim->SubclassWindow(hWnd);
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

TEST(Dialog, AWindowItsObjectCannotTakeOverIsDestroyedNotLeftOnScreen)
{
    CWnd claim;
    g_claim = &claim;
    HHOOK hook = SetWindowsHookExW(WH_CBT, &ClaimNewDialogs, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    CDialog dialog(kTestDialog);
    const INT_PTR result = dialog.DoModal();
    UnhookWindowsHookEx(hook);

    ASSERT_NE(g_made, nullptr) << "no dialog window was made";
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(IsWindow(g_made));
    // Destroying the window must also have detached the claiming object.
    EXPECT_EQ(claim.GetSafeHwnd(), nullptr);
}
