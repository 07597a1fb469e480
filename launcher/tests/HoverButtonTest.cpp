/*
 * Tests CHoverButton on real windows with the real mouse pointer. The HoverButtons fixture lays
 * out three buttons and a caption label, and its tests move the pointer, then poll the painted
 * pixels and the label until they match. Two parameterised fixtures check the size, stacking and
 * art that LoadFrameStrip gives a button, and the last test reads tool tips back from the tool tip
 * windows themselves. Since the pointer is shared by the whole desktop, tests that look at hover
 * or frames park it away from the buttons first.
 */
#include "GuiTestSupport.h"
#include "HoverButton.h"
#include "TestResources.h"
#include "TransparentStatic2.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace gui_test;

namespace {

// The same numbers as IDC_ENGLISH and IDC_CHINESE. The id matters: a button created with IDCANCEL
// is expected to leave the caption alone.
constexpr int kEnglish = 1001;
constexpr int kChinese = 1004;
constexpr wchar_t kChineseCaption[] = L"\u9009\u62e9\u8bed\u8a00";

// The frame a button shows: 0, 1 or 2 by its colour, -1 for anything else.
int FrameShown(HWND button)
{
    // Judges by the middle pixel alone, (30, 20) in a 60 x 40 button. A button not painted yet
    // gives -1 or its earlier frame, so callers poll.
    const CPixels pixels(button);
    const COLORREF middle = pixels.At(pixels.Width() / 2, pixels.Height() / 2);
    for (int frame = 0; frame < 3; ++frame) {
        if (middle == kFrameColor[frame])
            return frame;
    }
    return -1;
}

void PointerAway()
{
    // Outside the backdrop windows, which are placed at (100, 100).
    MovePointerTo({5, 5});
}

// Buttons and the caption label laid out on a dialog-coloured parent of ours.
class HoverButtons : public ::testing::Test {
protected:
    void SetUp() override
    {
        PointerAway();
        // An owner-drawn button sends its drawing requests to its parent, so the parent is
        // attached to an object of ours before the buttons are made.
        ASSERT_TRUE(m_parentWnd.SubclassWindow(m_backdrop.Handle()));
        HWND parent = m_backdrop.Handle();
        ASSERT_TRUE(m_english.SubclassWindow(CreateOwnerDrawButton(parent, kEnglish, 100, 120)));
        ASSERT_TRUE(m_chinese.SubclassWindow(CreateOwnerDrawButton(parent, kChinese, 300, 120)));
        ASSERT_TRUE(m_close.SubclassWindow(CreateOwnerDrawButton(parent, IDCANCEL, 560, 0)));
        ASSERT_TRUE(m_font.CreatePointFont(200, L"Arial"));
        // The label starts at left 250, which is neither the 220 expected for English nor the 260
        // for Chinese. A caption that never moved can therefore be told from one that did, even
        // where the text is the same.
        ASSERT_TRUE(
            m_label.Create(L"Select Language", WS_CHILD | WS_VISIBLE, RECT{250, 27, 600, 80}, m_parentWnd, 90210));
        SendMessageW(m_label.GetSafeHwnd(), WM_SETFONT, reinterpret_cast<WPARAM>(m_font.GetSafeHandle()), TRUE);
        for (CHoverButton* button : {&m_english, &m_chinese, &m_close})
            ASSERT_TRUE(button->LoadFrameStrip(kStripBig));
        m_english.m_pCaptionLabel = &m_label;
        m_chinese.m_pCaptionLabel = &m_label;
        ShowWindow(parent, SW_SHOWNA);
        UpdateWindow(parent);
        // Lets the first painting finish before a test begins.
        Pump(std::chrono::milliseconds(100));
    }

    void TearDown() override { PointerAway(); }

    bool ShowsFrame(CHoverButton& button, int frame)
    {
        // Polls for up to five seconds, since pointer moves and repaints arrive as messages some
        // time after the call that caused them.
        return PumpUntil([&] { return FrameShown(button.GetSafeHwnd()) == frame; });
    }

    bool CaptionIs(const std::wstring& text, int left)
    {
        return PumpUntil([&] {
            const RECT rect = RectInParent(m_label.GetSafeHwnd());
            // Text and position are checked together in one poll, so a caption that was retitled
            // but not yet moved does not pass.
            return WindowText(m_label.GetSafeHwnd()) == text && rect.left == left && rect.top == 27;
        });
    }

    // Declared first and so destroyed last: the objects attached to this window and its children
    // end before it.
    CBackdropWindow m_backdrop{640, 300};
    CWnd m_parentWnd;
    CHoverButton m_english;
    CHoverButton m_chinese;
    CHoverButton m_close;
    // Declared before m_label so that it outlives the label, which goes on using the font set by
    // WM_SETFONT.
    CFont m_font;
    CTransparentStatic2 m_label;
};

// Follows one button through its frames: 0 is normal, 1 pressed and 2 hovered. BM_SETSTATE shows
// the button as pressed without a click, so no command is sent.
TEST_F(HoverButtons, DrawTheNormalHoveredAndPressedFrames)
{
    EXPECT_TRUE(ShowsFrame(m_english, 0));
    MovePointerTo(CenterOnScreen(m_english.GetSafeHwnd()));
    EXPECT_TRUE(ShowsFrame(m_english, 2));
    // Pressed wins over hovered.
    SendMessageW(m_english.GetSafeHwnd(), BM_SETSTATE, TRUE, 0);
    EXPECT_TRUE(ShowsFrame(m_english, 1));
    SendMessageW(m_english.GetSafeHwnd(), BM_SETSTATE, FALSE, 0);
    EXPECT_TRUE(ShowsFrame(m_english, 2));
    PointerAway();
    EXPECT_TRUE(ShowsFrame(m_english, 0));
    // Leaving keeps the caption of the last hovered language.
    EXPECT_TRUE(CaptionIs(L"Select Language", 220));
}

// Entering a button sets the caption; moving within it must not. The test overwrites the label
// with a marker text, which survives as long as the button does not write to it again.
TEST_F(HoverButtons, HoverRetitlesAndMovesTheCaptionOncePerEntry)
{
    MovePointerTo(CenterOnScreen(m_chinese.GetSafeHwnd()));
    EXPECT_TRUE(CaptionIs(kChineseCaption, 260));
    MovePointerTo(CenterOnScreen(m_english.GetSafeHwnd()));
    EXPECT_TRUE(CaptionIs(L"Select Language", 220));
    ASSERT_TRUE(ShowsFrame(m_english, 2));

    // While the pointer stays on the button, moving it asks for nothing new.
    SetWindowTextW(m_label.GetSafeHwnd(), L"unchanged");
    POINT inside = CenterOnScreen(m_english.GetSafeHwnd());
    inside.x += 5;
    MovePointerTo(inside);
    // A fixed wait, because the test is for something not happening: CaptionIs would succeed at
    // once, before a late change could show.
    Pump(std::chrono::milliseconds(300));
    EXPECT_EQ(WindowText(m_label.GetSafeHwnd()), L"unchanged");

    // A new entry retitles again.
    PointerAway();
    ASSERT_TRUE(ShowsFrame(m_english, 0));
    MovePointerTo(CenterOnScreen(m_english.GetSafeHwnd()));
    EXPECT_TRUE(CaptionIs(L"Select Language", 220));
}

// A pressed button captures the mouse and goes on receiving its moves outside its own area. The
// test checks that this leaves no stale hover state behind: after the release the normal frame
// returns, and the next entry counts as new.
TEST_F(HoverButtons, HoverStillWorksAfterAPressDraggedOffTheButton)
{
    MovePointerTo(CenterOnScreen(m_english.GetSafeHwnd()));
    ASSERT_TRUE(ShowsFrame(m_english, 2));
    LeftButton(true);
    ASSERT_TRUE(ShowsFrame(m_english, 1));
    // Dragged off while the button holds the mouse, released elsewhere: no click.
    PointerAway();
    Pump(std::chrono::milliseconds(200));
    // A second point outside the button, so that another move arrives while the mouse is still
    // captured.
    POINT further{20, 20};
    MovePointerTo(further);
    Pump(std::chrono::milliseconds(200));
    LeftButton(false);
    EXPECT_TRUE(ShowsFrame(m_english, 0));

    // The marker shows that the caption expected below was written by the new entry and is not
    // left over from the first one.
    SetWindowTextW(m_label.GetSafeHwnd(), L"unchanged");
    MovePointerTo(CenterOnScreen(m_english.GetSafeHwnd()));
    EXPECT_TRUE(ShowsFrame(m_english, 2));
    EXPECT_TRUE(CaptionIs(L"Select Language", 220));
}

TEST_F(HoverButtons, CloseButtonHoverChangesItsFrameButNotTheCaption)
{
    // Even given the label, a button without a caption row leaves it alone.
    m_close.m_pCaptionLabel = &m_label;
    MovePointerTo(CenterOnScreen(m_close.GetSafeHwnd()));
    EXPECT_TRUE(ShowsFrame(m_close, 2));
    // Gives a wrong caption change time to appear before the label is checked.
    Pump(std::chrono::milliseconds(100));
    EXPECT_EQ(WindowText(m_label.GetSafeHwnd()), L"Select Language");
    EXPECT_EQ(RectInParent(m_label.GetSafeHwnd()).left, 250);
}

// One strip to load and the button size expected afterwards. When loading fails, the size stays at
// the 20 x 20 that CreateOwnerDrawButton gives.
struct StripCase {
    WORD bitmapId;
    bool loaded;
    int width;
    int height;
};

class FrameStrip : public ::testing::TestWithParam<StripCase> {};

// A loaded strip resizes the button to a third of the strip's width and its full height, keeps its
// top left corner and raises it above its siblings. A failed load changes nothing.
TEST_P(FrameStrip, SizesTheButtonToOneFrameInPlaceAndOnTop)
{
    const StripCase& strip = GetParam();
    CBackdropWindow backdrop(300, 200);
    CWnd parentWnd;
    ASSERT_TRUE(parentWnd.SubclassWindow(backdrop.Handle()));
    CHoverButton button;
    ASSERT_TRUE(button.SubclassWindow(CreateOwnerDrawButton(backdrop.Handle(), kEnglish, 30, 40)));
    HWND sibling = CreateOwnerDrawButton(backdrop.Handle(), 1003, 200, 40);
    // Puts the sibling on top first, so that the button can be on top later only if LoadFrameStrip
    // raised it.
    SetWindowPos(sibling, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);

    EXPECT_EQ(button.LoadFrameStrip(strip.bitmapId), strip.loaded);
    const RECT rect = RectInParent(button.GetSafeHwnd());
    EXPECT_EQ(rect.left, 30);
    EXPECT_EQ(rect.top, 40);
    EXPECT_EQ(rect.right - rect.left, strip.width);
    EXPECT_EQ(rect.bottom - rect.top, strip.height);
    // GW_CHILD returns the child at the top of the stacking order.
    if (strip.loaded)
        EXPECT_EQ(GetWindow(backdrop.Handle(), GW_CHILD), button.GetSafeHwnd());
    else
        EXPECT_EQ(GetWindow(backdrop.Handle(), GW_CHILD), sibling);
}

INSTANTIATE_TEST_SUITE_P(Strips, FrameStrip,
                         ::testing::Values(StripCase{kStripBig, true, 60, 40},  // 180 x 40
                                           StripCase{kStripOdd, true, 10, 12},  // 31 x 12: remainder dropped
                                           StripCase{kStripMissing, false, 20, 20}));

struct ScaleCase {
    int dpi;
    const COLORREF* colors;  // the frames of the art that is drawn: 100 %, 150 % or 200 %
    bool unscaled;  // that art drawn pixel for pixel
};

// Each case is one display scale; 96 dpi is 100 %, so 120 dpi is 125 % and 288 dpi is 300 %.
class StripAtScale : public ::testing::TestWithParam<ScaleCase> {};

// A pixel of a frame of the big strip's larger art: the frame's colour, or the white of
// its corner's checkerboard.
COLORREF LargerArtPixel(const COLORREF* colors, int frame, int x, int y)
{
    // White and the frame's colour alternate: (0, 0) is white, (1, 0) coloured and (1, 1) white
    // again. Such a fine pattern does not survive scaling or a shift by one pixel, which a plain
    // area of colour would hide.
    return x < kChecker && y < kChecker && (x + y) % 2 == 0 ? RGB(255, 255, 255) : colors[frame];
}

// The colour in the middle tells which art was used. At 120 dpi, 125 % is as far from 100 % as
// from 150 %, and the 150 % art is expected; at 288 dpi the 200 % art is the nearest there is.
TEST_P(StripAtScale, DrawsTheNearestArtAtTheScaledFrameSize)
{
    const ScaleCase& c = GetParam();
    const CDisplayScale scale(c.dpi);
    // A pointer resting over the button would bring up the hovered frame instead of the normal
    // one.
    PointerAway();
    CBackdropWindow backdrop(400, 300);
    CWnd parentWnd;
    ASSERT_TRUE(parentWnd.SubclassWindow(backdrop.Handle()));
    CHoverButton button;
    ASSERT_TRUE(button.SubclassWindow(CreateOwnerDrawButton(backdrop.Handle(), kEnglish, 10, 10)));
    ASSERT_TRUE(button.LoadFrameStrip(kStripBig, scale));
    const RECT rect = RectInParent(button.GetSafeHwnd());
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    // The size follows the display's scale and not the art chosen: at 125 % the button is 75 x 50,
    // although the 150 % art is drawn.
    EXPECT_EQ(width, scale.Apply(60));
    EXPECT_EQ(height, scale.Apply(40));
    ShowWindow(backdrop.Handle(), SW_SHOWNA);

    // The normal and the pressed frame: each from the same art, at its own place in it.
    for (int frame : {0, 1}) {
        SCOPED_TRACE(frame);
        // Presses the button for frame 1 and releases it for frame 0.
        SendMessageW(button.GetSafeHwnd(), BM_SETSTATE, frame == 1, 0);
        EXPECT_TRUE(PumpUntil([&] {
            const CPixels pixels(button.GetSafeHwnd());
            return pixels.At(width / 2, height / 2) == c.colors[frame];
        }));
        // Scaled art has blended pixels that cannot be predicted one by one, so for it the middle
        // pixel has to do.
        if (!c.unscaled)
            continue;
        const CPixels pixels(button.GetSafeHwnd());
        // Counts the differences to report them once; at 200 % there are 120 x 80 = 9600 pixels to
        // compare in each frame.
        int misses = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                misses += pixels.At(x, y) != LargerArtPixel(c.colors, frame, x, y);
        }
        EXPECT_EQ(misses, 0) << "pixels unlike the art's";
    }
}

// Art for 150 % and 200 %: drawn unscaled where the display's scale is one of them, scaled
// from the nearest otherwise, a tie going to the larger.
INSTANTIATE_TEST_SUITE_P(Scales, StripAtScale,
                         ::testing::Values(ScaleCase{96, kFrameColor, false}, ScaleCase{120, kFrameColor150, false},
                                           ScaleCase{144, kFrameColor150, true}, ScaleCase{168, kFrameColor200, false},
                                           ScaleCase{192, kFrameColor200, true}, ScaleCase{288, kFrameColor200, false}),
                         [](const ::testing::TestParamInfo<ScaleCase>& info) {
                             // Names each case by its scale, such as 144dpi, in the test's output.
                             return std::to_string(info.param.dpi) + "dpi";
                         });

// With no larger art to choose, a frame of the 100 % strip is stretched: 10 x 12 becomes 20 x 24
// at 200 %. FrameShown compares with the colours of the 100 % art.
TEST(StripAtScale, AStripWithoutLargerArtIsItsOwnArtScaled)
{
    const CDisplayScale scale(192);
    CBackdropWindow backdrop(300, 200);
    CWnd parentWnd;
    ASSERT_TRUE(parentWnd.SubclassWindow(backdrop.Handle()));
    CHoverButton button;
    ASSERT_TRUE(button.SubclassWindow(CreateOwnerDrawButton(backdrop.Handle(), kEnglish, 30, 40)));
    ASSERT_TRUE(button.LoadFrameStrip(kStripOdd, scale));
    const RECT rect = RectInParent(button.GetSafeHwnd());
    EXPECT_EQ(rect.right - rect.left, 20);  // frames of 10 x 12
    EXPECT_EQ(rect.bottom - rect.top, 24);
    ShowWindow(backdrop.Handle(), SW_SHOWNA);
    EXPECT_TRUE(PumpUntil([&] { return FrameShown(button.GetSafeHwnd()) == 0; }));
}

// A window callback is stdcall on i686: a named CALLBACK function, not a lambda.
BOOL CALLBACK CollectToolTip(HWND hWnd, LPARAM found)
{
    wchar_t cls[64] = {};
    GetClassNameW(hWnd, cls, 64);
    if (lstrcmpiW(cls, TOOLTIPS_CLASSW) == 0)
        reinterpret_cast<std::vector<HWND>*>(found)->push_back(hWnd);
    // TRUE goes on to the next window, so that every tool tip window of the thread is collected.
    return TRUE;
}

// The tools that tool tips of this thread hold for window, with their texts.
std::vector<std::wstring> ToolTexts(HWND window)
{
    std::vector<HWND> tips;
    // Tool tips are top-level windows, so they are found among the thread's windows and not among
    // the button's children.
    EnumThreadWindows(GetCurrentThreadId(), CollectToolTip, reinterpret_cast<LPARAM>(&tips));
    std::vector<std::wstring> texts;
    for (HWND tip : tips) {
        const int count = static_cast<int>(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            TTTOOLINFOW tool{};
            tool.cbSize = sizeof tool;
            // Skips tools that belong to other windows. The call also fills in the window and id
            // by which TTM_GETTEXTW below finds the same tool.
            if (!SendMessageW(tip, TTM_ENUMTOOLSW, i, reinterpret_cast<LPARAM>(&tool)) || tool.hwnd != window)
                continue;
            wchar_t text[128] = {};
            // Set only now, so the enumeration above had no buffer to write a text to. The 128
            // passed below is this buffer's size, terminator included.
            tool.lpszText = text;
            SendMessageW(tip, TTM_GETTEXTW, 128, reinterpret_cast<LPARAM>(&tool));
            texts.emplace_back(text);
        }
    }
    return texts;
}

// Comparing the whole list catches both a text that was not replaced and a second tool added
// beside the first.
TEST(HoverTip, ASecondTextReplacesTheFirstWithoutASecondToolAndNullChangesNothing)
{
    CBackdropWindow backdrop(300, 200);
    CWnd parentWnd;
    ASSERT_TRUE(parentWnd.SubclassWindow(backdrop.Handle()));
    CHoverButton button;
    ASSERT_TRUE(button.SubclassWindow(CreateOwnerDrawButton(backdrop.Handle(), kEnglish, 30, 40)));
    ASSERT_TRUE(button.LoadFrameStrip(kStripBig));

    // Null is tried twice: here before any tip exists, where it must create none, and at the end,
    // where it must not remove the one that is set.
    button.SetHoverTip(nullptr);
    EXPECT_TRUE(ToolTexts(button.GetSafeHwnd()).empty());
    button.SetHoverTip(L"Play with this language");
    button.SetHoverTip(L"Juga con este idioma");
    EXPECT_EQ(ToolTexts(button.GetSafeHwnd()), std::vector<std::wstring>{L"Juga con este idioma"});
    button.SetHoverTip(nullptr);
    EXPECT_EQ(ToolTexts(button.GetSafeHwnd()), std::vector<std::wstring>{L"Juga con este idioma"});
}

}  // namespace
