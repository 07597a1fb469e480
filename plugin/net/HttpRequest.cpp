#include "HttpRequest.h"

std::vector<std::string> HttpRequestPieces(const std::string& host, const std::string& path, const std::string& body)
{
    std::vector<std::string> pieces;
    pieces.reserve(14);
    pieces.emplace_back("POST ");
    if (path.empty() || path.front() != '/') pieces.emplace_back("/");
    pieces.push_back(path);
    pieces.emplace_back(" HTTP/1.0\r\n");
    pieces.emplace_back("Accept: */*\r\n");
    pieces.emplace_back("User-Agent: Mozilla/4.0\r\n");
    // to_string writes plain digits whatever the process locale is.
    pieces.push_back("Content-Length: " + std::to_string(body.size()) + "\r\n");
    pieces.emplace_back("Accept-Language: en-us\r\n");
    pieces.emplace_back("Host: ");
    pieces.push_back(host);
    pieces.emplace_back("\r\n");
    pieces.emplace_back("\r\n");
    pieces.push_back(body);
    // Two bytes after the body that Content-Length does not count; servers expect them.
    pieces.emplace_back("\r\n");
    return pieces;
}

std::string RequestTarget(const std::string& path)
{
    return path.empty() || path.front() != '/' ? "/" + path : path;
}
