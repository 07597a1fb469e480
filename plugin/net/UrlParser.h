#pragma once
#include <string>

// Splits a server URL into the host text and the request path, and tells whether it asks
// for TLS; nothing else of the scheme is looked at.
class UrlParser {
public:
    explicit UrlParser(std::string url);
    virtual ~UrlParser() = default;

    // Text between "://" and the next "/"; throws std::out_of_range without "://".
    std::string GetHost() const;
    // Text after the slash that ends the host; empty when there is none.
    std::string GetPath() const;
    // Whether the URL starts with "https://", in any case: such reports go over TLS.
    bool IsHttps() const;

private:
    std::string url;
};
