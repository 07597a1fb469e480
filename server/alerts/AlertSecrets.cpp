/*
 * Reads a receiver's secret from its file at each call and answers what is amiss with an
 * AlertSecretError. The name is checked before a path is made of it, and the machine key and the
 * size are checked before the content is read.
 */
#include "AlertSecrets.h"

#include "AlertConfig.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A secret is a key, a password or a URL.
constexpr std::uintmax_t kMaxSecret = 4096;

}  // namespace

AlertSecrets::AlertSecrets(std::string folder, std::string machineKeyFile)
    : folder_(std::move(folder)), machineKeyFile_(std::move(machineKeyFile))
{}

std::string AlertSecrets::Read(const std::string& name) const
{
    if (folder_.empty()) {
        throw AlertSecretError("the secret \"" + name + "\" is named, but the server has no --alert-secrets folder");
    }
    if (!IsAlertName(name)) throw AlertSecretError("a secret's name is 1 to 64 of a-z, 0-9, - and _");
    const fs::path path = fs::path(folder_) / name;
    std::error_code error;
    // equivalent compares the files and not their paths, so a link to the machine key is refused
    // too. If the secret's file is missing, file_size below reports it.
    if (!machineKeyFile_.empty() && fs::equivalent(path, machineKeyFile_, error)) {
        throw AlertSecretError("the secret \"" + name + "\" is the machine key's file, which is never sent");
    }
    const auto size = fs::file_size(path, error);
    if (error) throw AlertSecretError("cannot read the secret \"" + name + "\" in " + folder_ + ": " + error.message());
    if (size > kMaxSecret) throw AlertSecretError("the secret \"" + name + "\" is over 4 KiB");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) throw AlertSecretError("cannot read the secret \"" + name + "\" in " + folder_);
    std::string secret = content.str();
    // CRLF is tested first, or the carriage return would stay in the secret. A second line end is
    // kept as part of it.
    if (secret.ends_with("\r\n")) {
        secret.resize(secret.size() - 2);
    } else if (secret.ends_with('\n')) {
        secret.pop_back();
    }
    // Tested after the line end is dropped, so a file holding just a newline counts as empty.
    if (secret.empty()) throw AlertSecretError("the secret \"" + name + "\" is empty");
    return secret;
}
