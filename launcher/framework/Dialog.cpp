#include "Dialog.h"

// clang-format off
BEGIN_MESSAGE_MAP(CDialog, CWnd)
    OnCommand<BN_CLICKED, IDOK, &CDialog::OnOK>(),
    OnCommand<BN_CLICKED, IDCANCEL, &CDialog::OnCancel>(),
END_MESSAGE_MAP()
// clang-format on

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nTemplateId(templateId), m_pParentWnd(parent)
{}

INT_PTR CDialog::DoModal()
{
    HWND owner = m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr;
    m_bEnded = false;
    m_nModalResult = -1;
    HWND hWnd = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_nTemplateId), owner,
                                   &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
    if (!hWnd || !m_hWnd)
        return m_nModalResult;
    if (owner)
        EnableWindow(owner, FALSE);
    MSG msg;
    while (m_hWnd && !m_bEnded) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop that runs after us
            break;
        }
        if (got == -1)
            break;
        if (!WalkPreTranslateTree(m_hWnd, msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    if (owner) {
        EnableWindow(owner, TRUE);
        SetActiveWindow(owner);
    }
    if (m_hWnd)
        DestroyWindow(m_hWnd);
    return m_nModalResult;
}

void CDialog::EndDialog(INT_PTR result)
{
    m_nModalResult = result;
    m_bEnded = true;
    if (m_hWnd)
        ShowWindow(m_hWnd, SW_HIDE);
}

bool CDialog::PreTranslateMessage(MSG& msg)
{
    return IsDialogMessageW(m_hWnd, &msg) != FALSE;
}

BOOL CDialog::OnInitDialog()
{
    DoDataExchange();
    return TRUE;
}

void CDialog::DDX_Control(int controlId, CWnd& control)
{
    control.SubclassWindow(GetDlgItem(m_hWnd, controlId));
}

void CDialog::OnOK()
{
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hWnd, UINT message, WPARAM, LPARAM lParam)
{
    // Every later message reaches the object through its subclass first; what it
    // leaves to the default ends here as "not handled".
    if (message != WM_INITDIALOG)
        return FALSE;
    auto* dialog = reinterpret_cast<CDialog*>(lParam);
    // A window the object cannot take over would stay on screen with no one to end it.
    if (!dialog->AttachCreated(hWnd))
        return FALSE;
    return dialog->OnInitDialog();
}
