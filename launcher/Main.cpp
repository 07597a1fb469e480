#include "StartgateApp.h"

#include <windows.h>

// The one application object of the run.
CStartgateApp theApp;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    return theApp.Run(instance);
}
