#include "GuiTestSupport.h"
#include "TransparentStatic2.h"
#include "framework/Gdi.h"

#include <gtest/gtest.h>

#include <string>

using namespace gui_test;

namespace {

// The caption label as the dialog makes it, on a backdrop of the dialog's colour.
class TransparentCaption : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The parent is ours, so that it hands the label's colour query back to it.
        ASSERT_TRUE(m_parentWnd.SubclassWindow(m_backdrop.Handle()));
        ASSERT_TRUE(m_font.CreatePointFont(200, L"Arial"));
        // Hidden while the label is made, then shown: the backdrop is painted before
        // the label's first erase, as in the dialog.
        ASSERT_TRUE(
            m_label.Create(L"Select Language", WS_CHILD | WS_VISIBLE, RECT{250, 27, 600, 80}, m_parentWnd, 90210));
        SendMessageW(m_label.GetSafeHwnd(), WM_SETFONT, reinterpret_cast<WPARAM>(m_font.GetSafeHandle()), TRUE);
        ShowWindow(m_backdrop.Handle(), SW_SHOWNA);
        UpdateWindow(m_backdrop.Handle());
        Pump(std::chrono::milliseconds(100));
    }

    // What the label must look like showing text: white text on the background,
    // drawn apart in a bitmap of the label's size.
    CPixels Expected(const std::wstring& text)
    {
        RECT client{};
        GetClientRect(m_label.GetSafeHwnd(), &client);
        return CPixels(client.right, client.bottom, [&](HDC dc) {
            CSelectObject font(dc, m_font);
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, RGB(255, 255, 255));
            DrawTextW(dc, text.c_str(), -1, &client, DT_LEFT | DT_EXPANDTABS | DT_WORDBREAK);
        });
    }

    // The parent's pixels under rect (parent client coordinates) equal expected.
    static ::testing::AssertionResult ShowsAt(const CPixels& parent, const RECT& rect, const CPixels& expected)
    {
        int wrong = 0;
        for (int y = 0; y < expected.Height(); ++y)
            for (int x = 0; x < expected.Width(); ++x)
                wrong += parent.At(rect.left + x, rect.top + y) != expected.At(x, y);
        if (wrong == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << wrong << " pixels differ from the expected text";
    }

    static int CountNotBackground(const CPixels& pixels, const RECT& rect)
    {
        int count = 0;
        for (int y = rect.top; y < rect.bottom; ++y)
            for (int x = rect.left; x < rect.right; ++x)
                count += pixels.At(x, y) != kBackground;
        return count;
    }

    CBackdropWindow m_backdrop{640, 200};
    CWnd m_parentWnd;
    CFont m_font;
    CTransparentStatic2 m_label;
};

TEST_F(TransparentCaption, FirstDisplayShowsWhiteTextOnTheBackgroundWithoutABox)
{
    const CPixels expected = Expected(L"Select Language");
    const CPixels parent(m_backdrop.Handle());
    EXPECT_TRUE(ShowsAt(parent, RectInParent(m_label.GetSafeHwnd()), expected));
    // The drawn text is white letters, not an empty label.
    int white = 0;
    for (int y = 0; y < expected.Height(); ++y)
        for (int x = 0; x < expected.Width(); ++x)
            white += expected.At(x, y) == RGB(255, 255, 255);
    EXPECT_GT(white, 100);
}

TEST_F(TransparentCaption, SetWindowTextPaintsTheNewTextBeforeReturningWithoutTraceOfTheOld)
{
    SetWindowTextW(m_label.GetSafeHwnd(), L"Selecciona un Lenguaje");
    Pump(std::chrono::milliseconds(50));
    // A shorter text after a longer one; no message is run before looking.
    SetWindowTextW(m_label.GetSafeHwnd(), L"\u9009\u62e9\u8bed\u8a00");
    const CPixels parent(m_backdrop.Handle());
    EXPECT_TRUE(ShowsAt(parent, RectInParent(m_label.GetSafeHwnd()), Expected(L"\u9009\u62e9\u8bed\u8a00")));
}

TEST_F(TransparentCaption, MovedLabelShowsItsTextAtTheNewPlaceAndTheBackgroundAtTheOld)
{
    const RECT before = RectInParent(m_label.GetSafeHwnd());
    SetWindowTextW(m_label.GetSafeHwnd(), L"Select Language");
    SetWindowPos(m_label.GetSafeHwnd(), nullptr, 190, 27, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    Pump(std::chrono::milliseconds(100));
    const RECT after = RectInParent(m_label.GetSafeHwnd());
    ASSERT_EQ(after.left, 190);
    const CPixels parent(m_backdrop.Handle());
    EXPECT_TRUE(ShowsAt(parent, after, Expected(L"Select Language")));
    EXPECT_EQ(CountNotBackground(parent, RECT{after.right, before.top, before.right, before.bottom}), 0);
}

}  // namespace
