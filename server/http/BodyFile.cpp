/*
 * Ties a temporary file to the object that owns it, from its making to its unlinking.
 */
#include "BodyFile.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

std::shared_ptr<BodyFile> BodyFile::Create(const std::string& prefix)
{
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder && *folder ? folder : "/tmp") + "/" + prefix + "XXXXXX";
    // mkstemp puts the chosen name over the X's in path, which from here on names the real file.
    UniqueDescriptor fd(DescriptorClose::pointer(::mkstemp(path.data())));
    if (!fd) throw std::runtime_error("cannot make a file in " + path);
    UniqueFile writer(::fdopen(fd.get().fd, "wb"));
    if (!writer) {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot open " + path);
    }
    fd.release();  // the stream owns it now
    return std::make_shared<BodyFile>(Made{}, std::move(path), std::move(writer));
}

BodyFile::~BodyFile()
{
    ::unlink(path_.c_str());
}

void BodyFile::Finish()
{
    std::FILE* writer = writer_.release();
    // fclose writes out what is still buffered, so a full disk may show only now.
    if (writer != nullptr && std::fclose(writer) != 0) throw std::runtime_error("cannot write " + path_);
}
