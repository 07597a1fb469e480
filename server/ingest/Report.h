#pragma once
// A stored report: typed columns made from the body's fields, beside the body itself,
// byte for byte, from which every column can be made again. And a stored reject.
#include "OsDescription.h"
#include "ReportBody.h"

#include <cstdint>
#include <optional>
#include <string>

struct Report {
    std::int64_t receivedAtMs = 0;  // server clock, milliseconds since 1970 (UTC)
    std::string rawBody;
    // The game the report was posted for: '' for the plain report route.
    std::string game;

    // Texts, decoded to UTF-8; nothing when the body lacks the field.
    std::optional<std::string> machineHash;  // hash
    std::optional<std::string> chapter;  // capitulo
    std::optional<std::string> language;  // idioma: the language the game was started in
    std::optional<std::string> gameVersion;  // version
    std::optional<std::string> message;
    std::optional<std::string> device;  // dispositivo
    std::optional<std::string> processor;  // procesador
    std::optional<std::string> locale;  // idioma_os: the player's Windows locale
    std::optional<std::string> osDescription;  // sistema

    std::optional<bool> windowed;
    WindowsVersion os;
    std::optional<std::int64_t> memoryBytes;
    std::optional<std::int32_t> screenWidth;
    std::optional<std::int32_t> screenHeight;
    std::optional<int> codePage;  // as idioma_os names it
    // The texts were decoded as Windows-1252 because idioma_os names no code page that
    // the server knows.
    bool codePageUnknown = false;
};

struct Reject {
    std::int64_t receivedAtMs = 0;
    std::string reason;
    std::string detail;
    std::string rawBody;
};

Report MakeReport(const BodyFields& fields, std::string rawBody, std::int64_t receivedAtMs);

// The engine's text for the windowed setting: true/false, yes/no, on/off or 1/0.
std::optional<bool> ParseWindowed(std::string_view text);
