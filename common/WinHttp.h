#pragma once
// WinHTTP's handles: sessions, connections and requests alike.
#include "UniqueHandle.h"

#include <windows.h>
#include <winhttp.h>

using UniqueInternet = UniqueHandle<HINTERNET, WinHttpCloseHandle>;
