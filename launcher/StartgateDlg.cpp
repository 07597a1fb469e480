#include "StartgateDlg.h"

#include "DisplayScale.h"
#include "LanguageChoice.h"
#include "resource.h"

#include <utility>

namespace {
constexpr COLORREF kBackground = RGB(34, 34, 34);  // the bitmaps' own background too
constexpr RECT kCaptionRect{250, 27, 600, 80};  // dialog client pixels at 96 DPI
}  // namespace

// clang-format off
BEGIN_MESSAGE_MAP(CStartgateDlg, CDialog)
    OnMessage<WM_PAINT, &CStartgateDlg::OnPaint>(),
    OnMessage<WM_QUERYDRAGICON, &CStartgateDlg::OnQueryDragIcon>(),
    OnCommand<BN_CLICKED, IDC_ENGLISH, &CStartgateDlg::OnEnglish>(),
    OnCommand<BN_CLICKED, IDC_SPANISH, &CStartgateDlg::OnSpanish>(),
    OnCommand<BN_CLICKED, IDC_CHINESE, &CStartgateDlg::OnChinese>(),
    OnMessage<WM_ERASEBKGND, &CStartgateDlg::OnEraseBkgnd>(),
END_MESSAGE_MAP()
// clang-format on

CStartgateDlg::CStartgateDlg(CRegistryProfile& profile, CSystemOps ops, CWnd* parent)
    : CDialog(IDD_STARTGATE_DIALOG, parent),
      m_hAppIcon(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_STARTGATE))), m_profile(profile),
      m_ops(std::move(ops))
{}

CStartgateDlg::~CStartgateDlg() = default;

void CStartgateDlg::DoDataExchange()
{
    DDX_Control(IDC_ENGLISH, m_btnEnglish);
    DDX_Control(IDC_SPANISH, m_btnSpanish);
    DDX_Control(IDC_CHINESE, m_btnChinese);
    DDX_Control(IDCANCEL, m_btnClose);
}

BOOL CStartgateDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    if (StartGameIfChosen(m_profile, m_ops)) {
        // A language was chosen before: the dialog never shows, and the run ends.
        DestroyWindow(m_hWnd);
        return FALSE;
    }

    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hAppIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hAppIcon));

    m_pCaption = std::make_unique<CTransparentStatic2>();
    m_pCaption->Create(L"Select Language", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS,
                       CDisplayScale(m_hWnd).Apply(kCaptionRect), *this, IDC_CAPTION);
    // The label's lower edge reaches over the English flag's top rows. Below every button
    // and clipped by them, its backdrop (a snapshot from its first place) never paints
    // over a flag, whichever of the two repaints last.
    SetWindowPos(m_pCaption->GetSafeHwnd(), HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    m_fontCaption.CreatePointFont(200, L"Arial");
    SendMessageW(m_pCaption->GetSafeHwnd(), WM_SETFONT, reinterpret_cast<WPARAM>(m_fontCaption.GetSafeHandle()), TRUE);

    // Strip first, tip second: the tool covers the button at its final size.
    m_btnClose.LoadFrameStrip(IDB_CLOSE);

    m_btnEnglish.LoadFrameStrip(IDB_ENGLISH);
    m_btnEnglish.SetHoverTip(L"Play with this language");
    m_btnEnglish.m_pCaptionLabel = m_pCaption.get();

    m_btnSpanish.LoadFrameStrip(IDB_SPANISH);
    m_btnSpanish.SetHoverTip(L"Juga con este idioma");
    m_btnSpanish.m_pCaptionLabel = m_pCaption.get();

    m_btnChinese.LoadFrameStrip(IDB_CHINESE);
    m_btnChinese.SetHoverTip(L"\u73a9\u8fd9\u79cd\u8bed\u8a00");
    m_btnChinese.m_pCaptionLabel = m_pCaption.get();

    return TRUE;
}

void CStartgateDlg::RemoveLanguagePackages()
{
    ::RemoveLanguagePackages(m_ops);
}

void CStartgateDlg::InstallLanguagePackage(const wchar_t* fileName)
{
    ::InstallLanguagePackage(m_ops, fileName);
}

void CStartgateDlg::RecordChoiceAndStartGame()
{
    ::RecordChoiceAndStartGame(m_profile, m_ops);
}

void CStartgateDlg::LanguageChosen(const wchar_t* package)
{
    ChooseLanguage(m_profile, m_ops, package);
    // The launcher does not wait for the game: the dialog, and with it the run, ends.
    DestroyWindow(m_hWnd);
}

void CStartgateDlg::OnEnglish()
{
    LanguageChosen(L"xlanguage_en.dcp");
}

void CStartgateDlg::OnSpanish()
{
    LanguageChosen(nullptr);
}

void CStartgateDlg::OnChinese()
{
    LanguageChosen(L"xlanguage_nz.dcp");
}

LRESULT CStartgateDlg::OnEraseBkgnd(WPARAM wParam, LPARAM)
{
    HDC dc = reinterpret_cast<HDC>(wParam);
    RECT client{};
    GetClientRect(m_hWnd, &client);
    CBrush brush(kBackground);
    CSelectObject selected(dc, brush);
    return PatBlt(dc, 0, 0, client.right, client.bottom, PATCOPY);
}

LRESULT CStartgateDlg::OnPaint(WPARAM, LPARAM)
{
    if (!IsIconic(m_hWnd))
        return Default();
    CPaintDC dc(m_hWnd);
    SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(static_cast<HDC>(dc)), 0);
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const int x = (client.right - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, m_hAppIcon);
    return 0;
}

LRESULT CStartgateDlg::OnQueryDragIcon(WPARAM, LPARAM)
{
    return reinterpret_cast<LRESULT>(m_hAppIcon);
}
