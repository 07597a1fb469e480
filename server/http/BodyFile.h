#pragma once
// A file that is the body of an answer (an export, say): made in the temporary folder,
// written, then sent from there, so that a body of any size never sits in memory whole.
// It is removed when its last owner lets it go, whether the answer went out or not: sent,
// failed, or dropped when the server stopped before it could be sent.
#include "storage/DatabaseHandles.h"

#include <cstdio>
#include <memory>
#include <string>

class BodyFile {
    // Only Create makes one.
    struct Made {};

public:
    // An empty file in $TMPDIR (else /tmp) whose name begins with prefix, open for
    // writing; throws std::runtime_error.
    static std::shared_ptr<BodyFile> Create(const std::string& prefix);
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    const std::string& Path() const { return path_; }
    // Where the body is written, until Finish.
    std::FILE* Writer() const { return writer_.get(); }
    // Closes the writer; throws std::runtime_error when the body could not be written whole.
    void Finish();

    BodyFile(Made, std::string path, UniqueFile writer) : path_(std::move(path)), writer_(std::move(writer)) {}

private:
    std::string path_;
    UniqueFile writer_;
};
