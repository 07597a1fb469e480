#pragma once
#include "HttpClient.h"

// Posts body to host (an optional ":port" suffix selects the port, 443 otherwise) at path
// over TLS, through the system's HTTP stack (WinHTTP): the server's certificate is always
// checked, chain and name, and nothing is ever sent without TLS; the system's proxy
// settings apply. The same result codes and limits as the plain client; 0 when the
// answer's status is 200.
int HttpsPost(const char* host, const char* path, const char* body, const HttpTimeouts& timeouts = HttpTimeouts{});
