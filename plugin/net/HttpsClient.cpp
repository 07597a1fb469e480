#include "HttpsClient.h"

#include "Deadline.h"
#include "HostPort.h"
#include "HttpRequest.h"
#include "WinHttp.h"
#include "WinHttpWatchdog.h"

#include <versionhelpers.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr wchar_t kUserAgent[] = L"Mozilla/4.0";
// The plain client's other fixed lines; WinHTTP writes Host and Content-Length itself.
constexpr wchar_t kHeaders[] = L"Accept: */*\r\nAccept-Language: en-us\r\n";

// URL texts are narrow in the player's ANSI code page.
std::wstring Widen(const std::string& text)
{
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// A session that finds the system's proxy by itself (Windows 8.1 on); on older systems
// one without, and the user's settings are applied to each request (ApplyUserProxy).
UniqueInternet OpenSession(bool& findsProxy)
{
    UniqueInternet session(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    findsProxy = static_cast<bool>(session);
    if (!session) {
        session.reset(
            WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    return session;
}

// Windows 7 leaves TLS 1.1 and 1.2 off for WinHTTP unless they are asked for (and its
// update for them is installed); later systems have them on and keep their own choice.
void EnableTls12(HINTERNET session)
{
    if (IsWindows8OrGreater()) return;
    DWORD protocols =
        WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    // Refused without the update: the system's own protocols stay.
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
}

// The limits of the next call on handle (a request, or the session that finds a proxy):
// each step's own, cut to what is left of the whole. (For WinHTTP 0 means no limit, so a
// step never gets less than 1 ms.)
void SetStepTimeouts(HINTERNET handle, const HttpTimeouts& timeouts, const Deadline& deadline)
{
    const auto cap = [&](unsigned stepMs) { return static_cast<int>(std::max(1u, deadline.Cap(stepMs))); };
    WinHttpSetTimeouts(handle, cap(timeouts.totalMs), cap(timeouts.connectMs), cap(timeouts.ioMs), cap(timeouts.ioMs));
    // All of the answer's head, and the TLS handshake before it.
    DWORD head = static_cast<DWORD>(cap(timeouts.ioMs));
    WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
}

// Texts that WinHTTP's proxy calls hand out, freed with GlobalFree.
struct ProxyTexts {
    LPWSTR first = nullptr;
    LPWSTR second = nullptr;
    LPWSTR third = nullptr;
    ~ProxyTexts()
    {
        for (LPWSTR text : {first, second, third}) {
            if (text) GlobalFree(text);
        }
    }
};

// The proxy that the user's settings give for url: the automatic configuration (found on
// the network, or a script's address) when there is one and it answers, else the proxy
// named in the settings, else none. Finding the configuration runs on the session under
// the watchdog, so it ends with the exchange's time, and the script's download within the
// steps' own limits.
void ApplyUserProxy(WinHttpWatchdog& watchdog, UniqueInternet& session, HINTERNET request, const std::wstring& url,
                    const HttpTimeouts& timeouts, const Deadline& deadline)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return;
    const ProxyTexts userTexts{user.lpszAutoConfigUrl, user.lpszProxy, user.lpszProxyBypass};
    if (user.fAutoDetect || user.lpszAutoConfigUrl) {
        WINHTTP_AUTOPROXY_OPTIONS automatic{};
        if (user.fAutoDetect) {
            automatic.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
            automatic.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        if (user.lpszAutoConfigUrl) {
            automatic.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            automatic.lpszAutoConfigUrl = user.lpszAutoConfigUrl;
        }
        automatic.fAutoLogonIfChallenged = TRUE;
        WINHTTP_PROXY_INFO found{};
        const DWORD error = watchdog.Run(session, [&](HINTERNET s) {
            SetStepTimeouts(s, timeouts, deadline);
            return WinHttpGetProxyForUrl(s, url.c_str(), &automatic, &found) != FALSE;
        });
        const ProxyTexts foundTexts{found.lpszProxy, found.lpszProxyBypass};
        if (error == ERROR_SUCCESS) {
            WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &found, sizeof found);
            return;
        }
    }
    if (user.lpszProxy) {
        WINHTTP_PROXY_INFO named{WINHTTP_ACCESS_TYPE_NAMED_PROXY, user.lpszProxy, user.lpszProxyBypass};
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &named, sizeof named);
    }
}

}  // namespace

int HttpsPost(const char* host, const char* path, const char* body, const HttpTimeouts& timeouts)
{
    const Deadline deadline(timeouts.totalMs);
    WinHttpWatchdog watchdog(timeouts.totalMs);
    const HostPort target = SplitHostPort(host, INTERNET_DEFAULT_HTTPS_PORT);
    const std::wstring name = Widen(target.name);
    const std::wstring object = Widen(RequestTarget(path));

    bool findsProxy = false;
    UniqueInternet session = OpenSession(findsProxy);
    if (!session) return kHttpSocketFailed;
    EnableTls12(session.get());
    const UniqueInternet connection(WinHttpConnect(session.get(), name.c_str(), target.port, 0));
    if (!connection) return kHttpSocketFailed;
    UniqueInternet request(WinHttpOpenRequest(connection.get(), L"POST", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) return kHttpSocketFailed;
    // As over plain HTTP: one exchange per connection, no redirect (one could lead away
    // from TLS), no cookies. Certificate checks stay as WinHTTP has them: all on.
    DWORD off = WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    if (!findsProxy) {
        ApplyUserProxy(watchdog, session, request.get(), L"https://" + Widen(host) + object, timeouts, deadline);
    }

    const DWORD length = static_cast<DWORD>(std::strlen(body));
    const DWORD sent = watchdog.Run(request, [&](HINTERNET r) {
        SetStepTimeouts(r, timeouts, deadline);
        return WinHttpSendRequest(r, kHeaders, static_cast<DWORD>(-1), const_cast<char*>(body), length, length, 0)
            != FALSE;
    });
    if (sent == ERROR_WINHTTP_NAME_NOT_RESOLVED) return kHttpResolveFailed;
    if (sent != ERROR_SUCCESS) return kHttpConnectFailed;
    const DWORD answered = watchdog.Run(request, [&](HINTERNET r) {
        SetStepTimeouts(r, timeouts, deadline);
        return WinHttpReceiveResponse(r, nullptr) != FALSE;
    });
    if (answered != ERROR_SUCCESS) return kHttpNoSuccess;
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (status != 200) return kHttpNoSuccess;

    // The rest of the answer is read and dropped, until it ends or the time is up.
    char buffer[1024];
    for (;;) {
        DWORD got = 0;
        const DWORD read = watchdog.Run(request, [&](HINTERNET r) {
            SetStepTimeouts(r, timeouts, deadline);
            return WinHttpReadData(r, buffer, sizeof buffer, &got) != FALSE;
        });
        if (read != ERROR_SUCCESS || got == 0 || deadline.Passed()) break;
    }
    return kHttpOk;
}
