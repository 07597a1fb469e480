#include "BodyFile.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

std::shared_ptr<BodyFile> BodyFile::Create(const std::string& prefix)
{
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder && *folder ? folder : "/tmp") + "/" + prefix + "XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("cannot make a file in " + path);
    std::FILE* writer = ::fdopen(fd, "wb");
    if (writer == nullptr) {
        ::close(fd);
        ::unlink(path.c_str());
        throw std::runtime_error("cannot open " + path);
    }
    return std::make_shared<BodyFile>(Made{}, std::move(path), writer);
}

BodyFile::~BodyFile()
{
    ::unlink(path_.c_str());
}

void BodyFile::Finish()
{
    std::FILE* writer = writer_.release();
    if (writer != nullptr && std::fclose(writer) != 0) throw std::runtime_error("cannot write " + path_);
}
