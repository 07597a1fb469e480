#pragma once
#include <string>
#include <vector>

// The POST request for body at path on host, in the pieces that go out one send each.
// The host text stands in the Host line unchanged, port included.
std::vector<std::string> HttpRequestPieces(const std::string& host, const std::string& path, const std::string& body);

// The request target for path: the path with a "/" put in front unless it has one.
std::string RequestTarget(const std::string& path);
