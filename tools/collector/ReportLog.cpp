/*
 * Turns each request body into two records: one raw line in the file and a numbered entry on the
 * console. Record prepares the line and gets the verdict of report_body::Read before it takes the
 * lock, then writes both under it. An accepted body is shown through Indented, which relies on
 * valid JSON; a refused one is shown as its raw line with the reason. Note takes the same lock, so
 * its line can't land inside an entry.
 */
#include "ReportLog.h"

#include "ReportBodyReader.h"

#include <cstdio>
#include <stdexcept>

// Append mode keeps the lines of earlier runs, and binary mode keeps each '\n' a single byte on
// Windows. The console stream is borrowed: it must outlive the log, which doesn't close it.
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
    // The server's own check: what it would refuse, and why.
    const report_body::Reading reading = report_body::Read(body);

    // Numbering and writing under one lock keeps the console numbers in the order of the file's
    // lines. count starts at zero with each ReportLog, so it isn't a line number in a file that
    // already had content.
    std::lock_guard guard(lock);
    file << line << '\n';
    // Flushed within Record, so the line has left the stream's buffer before a caller goes on to
    // answer its client.
    file.flush();
    ++count;
    std::string shown = "report " + std::to_string(count) + " from " + std::string(peer) + ": "
        + std::string(requestLine) + " (" + std::to_string(body.size()) + " bytes)\n";
    if (!reading.ok()) {
        shown += "  NOT A REPORT (" + std::string(report_body::ReasonCode(reading.fault)) + "): " + reading.detail
            + "\n  " + line + "\n";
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

namespace {

// The \u escape of the Windows-1252 character of a byte from 0x80 up. The five bytes
// that the code page leaves undefined keep their own value, as Windows maps them.
std::string CodePageEscape(unsigned char byte)
{
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    const unsigned unit = byte < 0xA0 ? kHigh[byte - 0x80] : byte;
    char text[7];
    std::snprintf(text, sizeof text, "\\u%04x", unit);
    return text;
}

}  // namespace

std::string Indented(std::string_view json)
{
    std::string out = "  ";
    // Starting at 1 sets the whole value two spaces in: for {"a":1} the braces get two spaces and
    // the member four.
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
            if (static_cast<unsigned char>(c) >= 0x80) {
                out += CodePageEscape(static_cast<unsigned char>(c));
            } else {
                out += c;
            }
            // Only the one byte after a backslash is shielded. In "\\" the second backslash clears
            // the flag, so the quote after it still ends the string.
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
        case ' ':
        case '\t':
        case '\r':
        case '\n': break;
        case '"':
            inString = true;
            out += c;
            break;
        case '{':
        case '[': {
            out += c;
            // An empty object or array stays on its line.
            std::size_t next = json.find_first_not_of(" \t\r\n", i + 1);
            // In valid JSON a closer found right after an opener is its own. Moving i onto it
            // keeps the closing case from lowering a depth that was not raised.
            if (next != std::string_view::npos && (json[next] == '}' || json[next] == ']')) {
                out += json[next];
                i = next;
            } else {
                newline(++depth);
            }
            break;
        }
        case '}':
        case ']':
            newline(--depth);
            out += c;
            break;
        case ',':
            out += c;
            newline(depth);
            break;
        case ':': out += ": "; break;
        default: out += c;
        }
    }
    out += '\n';
    return out;
}
