#pragma once
// The server's own secret for machine ids: the plug-in's hash (an MD5 of a network
// adapter's address, which can be turned back into the address) is kept only as
// HMAC-SHA256 under this key. The key lives in a file of its own, never in the database,
// a log or an export; the database holds a check value made with it, so that a server
// with another key refuses the database.
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

class MachineKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MachineKey {
public:
    // Reads the key file: 64 hex digits (256 bits), a line end allowed. Throws
    // MachineKeyError saying what is wrong, never what the file holds.
    explicit MachineKey(const std::string& path);
    // Wipes the key from memory.
    ~MachineKey();
    MachineKey(const MachineKey&) = delete;
    MachineKey& operator=(const MachineKey&) = delete;

    // The keyed id of a machine hash: HMAC-SHA256 as 64 lower-case hex digits.
    std::string KeyedId(std::string_view machineHash) const;
    // What the database keeps to recognise this key: an HMAC of a fixed text, from which
    // the key cannot be found.
    std::string CheckValue() const;
    // Whether a stored check value is this key's, compared in constant time.
    bool Matches(std::string_view checkValue) const;

private:
    std::array<unsigned char, 32> key_{};
};

// Makes a fresh random key file at path when there is none (mode 0600, made exclusively,
// flushed to disk); true when it made one. Throws MachineKeyError.
bool MakeKeyFileIfMissing(const std::string& path);

// Whether text looks like the plug-in's hash (32 hex digits) or a keyed id (64).
bool IsMd5Hex(std::string_view text);
bool IsKeyedId(std::string_view text);
