/*
 * Collects bytes from the socket up to the blank line that ends the head, splits the request line,
 * looks up Content-Length and then collects that much body. ReadRequest drives the steps and owns
 * the buffer; ContentLength works on a view into it. The request is filled along the way, so after
 * an outcome other than Complete it may hold only some of its parts. Nothing is sent here, and the
 * socket is left open for the caller to answer on.
 */
#include "RequestReader.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace {

std::string Lower(std::string_view text)
{
    std::string lower(text);
    // std::tolower is defined only for unsigned char values and EOF, hence the lambda's parameter
    // type.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The length the head announces; nothing without one; -1 for an unusable one.
std::optional<long long> ContentLength(std::string_view head, bool& bad)
{
    std::optional<long long> length;
    // Starting from the first line end skips the request line, so only header lines are searched.
    std::size_t start = head.find('\n');
    while (start != std::string_view::npos && start + 1 < head.size()) {
        const std::size_t end = head.find('\n', start + 1);
        const std::string_view line = head.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && Lower(Trim(line.substr(0, colon))) == "content-length") {
            const std::string_view value = Trim(line.substr(colon + 1));
            long long number = 0;
            bool digits = !value.empty() && value.size() <= 12;
            for (const char c : value) {
                digits = digits && c >= '0' && c <= '9';
                number = number * 10 + (c - '0');
            }
            if (!digits || (length && *length != number)) {
                // A repeated header passes if it agrees: 5 and 5 give 5, but 5 and 6 end here. The
                // result is empty just as for a missing header, so the caller must test bad first.
                bad = true;
                return std::nullopt;
            }
            length = number;
        }
        start = end;
    }
    return length;
}

}  // namespace

ReadOutcome ReadRequest(SOCKET connection, HttpRequest& request)
{
    std::string received;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    // The whole buffer is searched after each read, so an end mark split between two reads is
    // still found. The limit is tested before reading, so received can grow to 16384 + 4096 =
    // 20480 bytes here.
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
        if (received.size() > kMaxHead) {
            return ReadOutcome::TooLarge;
        }
        const int got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return ReadOutcome::Closed;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    // The two extra bytes keep the last header's line end. head points into received, which must
    // not change while head is in use.
    const std::string_view head = std::string_view(received).substr(0, headEnd + 2);

    request.requestLine = std::string(head.substr(0, head.find("\r\n")));
    const std::size_t firstSpace = request.requestLine.find(' ');
    // Without a first space, npos + 1 wraps to 0 and this search finds nothing either. "POST
    // /stats HTTP/1.0" has its spaces at 4 and 11, which gives "POST" and "/stats".
    const std::size_t secondSpace = request.requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos || firstSpace == 0) {
        return ReadOutcome::BadRequest;
    }
    request.method = request.requestLine.substr(0, firstSpace);
    request.target = request.requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);

    bool bad = false;
    const std::optional<long long> length = ContentLength(head, bad);
    if (bad) {
        return ReadOutcome::BadRequest;
    }
    if (!length) {
        return request.method == "POST" ? ReadOutcome::LengthRequired : ReadOutcome::Complete;
    }
    // Decided from the announced length alone, before any further body bytes are read.
    if (*length > static_cast<long long>(kMaxBody)) {
        return ReadOutcome::TooLarge;
    }
    const std::size_t wanted = static_cast<std::size_t>(*length);
    // The read that completed the head may have brought the start of the body with it.
    request.body = received.substr(headEnd + 4);
    while (request.body.size() < wanted) {
        const int got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return ReadOutcome::Closed;
        }
        request.body.append(buffer, static_cast<std::size_t>(got));
    }
    // Bytes beyond the announced length (a client's trailing line end) are no part of it.
    request.body.resize(wanted);
    return ReadOutcome::Complete;
}
