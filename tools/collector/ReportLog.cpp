#include "ReportLog.h"

#include "JsonValidator.h"

#include <stdexcept>

ReportLog::ReportLog(const std::string& path, std::FILE* console)
    : file(path, std::ios::binary | std::ios::app), console(console)
{
    if (!file) {
        throw std::runtime_error("cannot append to " + path);
    }
}

void ReportLog::Record(std::string_view peer, std::string_view requestLine, std::string_view body)
{
    // One body a line: line breaks, which valid JSON holds only as white space, become spaces.
    std::string line(body);
    for (char& c : line) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    const std::optional<JsonError> error = FindJsonError(body);

    std::lock_guard guard(lock);
    file << line << '\n';
    file.flush();
    ++count;
    std::string shown = "report " + std::to_string(count) + " from " + std::string(peer) + ": " +
                        std::string(requestLine) + " (" + std::to_string(body.size()) + " bytes)\n";
    if (error) {
        shown += "  NOT VALID JSON: " + error->reason + " at byte " + std::to_string(error->offset) + "\n  " + line +
                 "\n";
    } else {
        shown += Indented(body);
    }
    std::fwrite(shown.data(), 1, shown.size(), console);
    std::fflush(console);
}

void ReportLog::Note(std::string_view text)
{
    std::lock_guard guard(lock);
    std::fwrite(text.data(), 1, text.size(), console);
    std::fputc('\n', console);
    std::fflush(console);
}

std::string Indented(std::string_view json)
{
    std::string out = "  ";
    int depth = 1;
    bool inString = false;
    bool escaped = false;
    const auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            out += c;
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case ' ': case '\t': case '\r': case '\n':
            break;
        case '"':
            inString = true;
            out += c;
            break;
        case '{': case '[': {
            out += c;
            // An empty object or array stays on its line.
            std::size_t next = json.find_first_not_of(" \t\r\n", i + 1);
            if (next != std::string_view::npos && (json[next] == '}' || json[next] == ']')) {
                out += json[next];
                i = next;
            } else {
                newline(++depth);
            }
            break;
        }
        case '}': case ']':
            newline(--depth);
            out += c;
            break;
        case ',':
            out += c;
            newline(depth);
            break;
        case ':':
            out += ": ";
            break;
        default:
            out += c;
        }
    }
    out += '\n';
    return out;
}
