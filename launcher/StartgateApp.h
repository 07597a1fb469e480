#pragma once
#include "framework/WinApp.h"

// The launcher application: runs the language dialog once, modally, and ends.
class CStartgateApp : public CWinApp {
public:
    CStartgateApp() = default;

protected:
    // Runs the whole program; false, so that no message loop follows.
    BOOL InitInstance() override;
};
