#pragma once
#include "Wnd.h"

// A dialog box made from a dialog template in the program's resources, run modally
// with a message loop of its own so that every window of ours sees its messages in
// PreTranslateMessage first.
class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);

    // Shows the dialog and returns when it has ended or its window is gone. The result
    // is the value given to EndDialog; -1 when the window was destroyed otherwise.
    INT_PTR DoModal();
    // Ends the modal run with result.
    void EndDialog(INT_PTR result);

    bool PreTranslateMessage(MSG& msg) override;

protected:
    // Binds the template's controls, then true: the system sets the focus.
    virtual BOOL OnInitDialog();
    // Binds the template's controls to objects of ours (DDX_Control).
    virtual void DoDataExchange() {}
    void DDX_Control(int controlId, CWnd& control);

    // The default handling of the OK and Cancel commands ends the dialog.
    virtual void OnOK();
    virtual void OnCancel();

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

    UINT m_nTemplateId;
    CWnd* m_pParentWnd;
    bool m_bEnded = false;
    INT_PTR m_nModalResult = -1;

    DECLARE_MESSAGE_MAP()
};
