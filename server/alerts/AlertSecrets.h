#pragma once
// The secrets of the receivers (a webhook's signing key or URL, a mail login's password),
// each a file of its own in the folder the operator names (--alert-secrets), named by a
// receiver as a plain name (AlertConfig.h's IsAlertName: no path can be made of one).
// Read when a message goes, so that a changed file counts at once; never logged, never
// answered.
#include <stdexcept>
#include <string>

class AlertSecretError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AlertSecrets {
public:
    // folder: empty when none was named. machineKeyFile: the machine key's file, which is
    // never handed out as a secret, wherever it lies.
    AlertSecrets(std::string folder, std::string machineKeyFile);

    // The file's content (one last line end dropped). Throws AlertSecretError, which names
    // the secret and never its content.
    std::string Read(const std::string& name) const;

private:
    std::string folder_;
    std::string machineKeyFile_;
};
