#include "StartgateApp.h"

#include "LanguageChoice.h"
#include "StartgateDlg.h"

#include <commctrl.h>

BOOL CStartgateApp::InitInstance()
{
    SetRegistryKey(L"Velmora");
    // A later run shows nothing: start the game before any window or control is made.
    if (StartGameIfChosen(Profile(), CSystemOps::Real())) {
        return FALSE;
    }

    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    CStartgateDlg dialog(Profile(), CSystemOps::Real());
    dialog.DoModal();
    return FALSE;
}
