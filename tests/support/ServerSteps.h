#pragma once
// Pieces of what a test server does on one connection.
#include <winsock2.h>

#include <chrono>
#include <string>
#include <string_view>

// Bounds every later blocking receive on s, so that a client that falls silent fails
// its test instead of hanging it.
void SetReceiveTimeout(SOCKET s, std::chrono::milliseconds timeout);
bool WaitReadable(SOCKET s, unsigned ms);
// Sends all of text, unless the connection fails first.
void SendText(SOCKET s, std::string_view text);
// Every byte of one request of the plug-in: its head, the Content-Length bytes after it
// and the two bytes the client sends after the body; what came when a wait of a few
// seconds runs out.
std::string ReadRequest(SOCKET s);
// Reads until the client closes the connection, or falls silent for a few seconds;
// returns what came.
std::string ReadUntilClosed(SOCKET s);
// Reads the request, sends answer and ends the connection.
void Respond(SOCKET s, std::string_view answer);
// Ends our side and takes what the client still sends until it closes, so that closing
// here doesn't reset the connection under an answer it has not read yet.
void CloseGently(SOCKET s);
