#include "StartgateApp.h"

#include "StartgateDlg.h"

#include <commctrl.h>

BOOL CStartgateApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    SetRegistryKey(L"Velmora");

    CStartgateDlg dialog(Profile(), CSystemOps::Real());
    dialog.DoModal();
    return FALSE;
}
