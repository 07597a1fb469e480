/*
 * Turns a file of hex digits into a key in memory, and text into ids keyed with it. The
 * constructor checks the file, then decodes it into key_, which nothing changes until the
 * destructor wipes it. KeyedId does the one HMAC; CheckValue is KeyedId of a fixed text, and
 * Matches compares that with a stored value. The constructor throws when the file is missing, so
 * MakeKeyFileIfMissing has to run first where there may be none.
 */
#include "MachineKey.h"

#include "storage/DatabaseHandles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

constexpr std::size_t kKeyBytes = 32;
// Stored check values depend on this exact text: with one character changed, Matches refuses them
// all, though the key is the same.
constexpr std::string_view kCheckText = "tallyserver machine key check";

// Two hex digits a byte into out, which holds 2 * size characters.
void HexInto(const unsigned char* bytes, std::size_t size, char* out)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        // The high four bits come first: byte 0xa7 gives 'a' (10), then '7'.
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
}

std::string Hex(const unsigned char* bytes, std::size_t size)
{
    std::string out(2 * size, '\0');
    HexInto(bytes, size, out.data());
    return out;
}

// The digit's value, or -1 for any other character; callers that use the value must have ruled out
// -1 first, as the constructor does with AllHex.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True for empty text as well, so each caller checks the length beside it.
bool AllHex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return HexValue(c) >= 0; });
}

std::string SystemError(int number)
{
    return std::generic_category().message(number);
}

// Writes all of bytes; false on failure (errno set).
bool WriteAll(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the bytes; the next turn goes on from where it stopped.
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool IsMd5Hex(std::string_view text)
{
    return text.size() == 32 && AllHex(text);
}

bool IsKeyedId(std::string_view text)
{
    return text.size() == 64 && AllHex(text);
}

MachineKey::MachineKey(const std::string& path)
{
    const std::string name = "the machine key file " + path;
    UniqueDescriptor file(DescriptorClose::pointer(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)));
    if (!file) throw MachineKeyError("cannot read " + name + ": " + SystemError(errno));
    struct stat status {};
    // Asked of the open descriptor, not the path, so the answers are about the very file that is
    // read below.
    if (::fstat(file.get().fd, &status) != 0 || !S_ISREG(status.st_mode))
        throw MachineKeyError(name + " is not a regular file");
    // Any group or other bit is enough to refuse: 0640 leaves 040 here, 0600 leaves nothing.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw MachineKeyError(name + " may be read by others than its owner: chmod 600 " + path);
    }
    // The key and a line end; anything longer is not a key file.
    std::array<char, 2 * kKeyBytes + 3> text{};
    std::size_t size = 0;
    for (;;) {
        const ssize_t got = ::read(file.get().fd, text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw MachineKeyError("cannot read " + name + ": " + SystemError(errno));
        // Ends at the end of the file or with the buffer full. A full buffer is 67 characters, of
        // which at most two are dropped as a line end: the 65 left fail the length check.
        if (got == 0 || size + static_cast<std::size_t>(got) == text.size()) {
            size += static_cast<std::size_t>(std::max<ssize_t>(got, 0));
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    std::string_view held(text.data(), size);
    // In this order, so that "\r\n" goes whole.
    if (held.ends_with('\n')) held.remove_suffix(1);
    if (held.ends_with('\r')) held.remove_suffix(1);
    const bool good = held.size() == 2 * kKeyBytes && AllHex(held);
    if (good) {
        for (std::size_t i = 0; i < kKeyBytes; ++i) {
            // "a7" becomes 10 * 16 + 7 = 167.
            key_[i] = static_cast<unsigned char>(HexValue(held[2 * i]) * 16 + HexValue(held[2 * i + 1]));
        }
    }
    // Wiped before the throw, so a file that was refused leaves no text behind either; held points
    // into this buffer, hence good is worked out earlier.
    OPENSSL_cleanse(text.data(), text.size());
    if (!good) throw MachineKeyError(name + " holds no key (64 hex digits, 256 bits)");
}

MachineKey::~MachineKey()
{
    OPENSSL_cleanse(key_.data(), key_.size());
}

// The bytes are hashed as given: the same hash in upper case would get another id.
std::string MachineKey::KeyedId(std::string_view machineHash) const
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
             reinterpret_cast<const unsigned char*>(machineHash.data()), machineHash.size(), mac.data(), &size)
        == nullptr) {
        throw MachineKeyError("HMAC-SHA256 failed");
    }
    return Hex(mac.data(), size);
}

std::string MachineKey::CheckValue() const
{
    return KeyedId(kCheckText);
}

bool MachineKey::Matches(std::string_view checkValue) const
{
    const std::string mine = CheckValue();
    // Sizes first, since CRYPTO_memcmp reads mine.size() bytes from both.
    return checkValue.size() == mine.size() && CRYPTO_memcmp(mine.data(), checkValue.data(), mine.size()) == 0;
}

bool MakeKeyFileIfMissing(const std::string& path)
{
    const std::string name = "the machine key file " + path;
    // Only a shortcut: a file that appears after this is caught by link below.
    if (::access(path.c_str(), F_OK) == 0) return false;
    // Written whole under a name of its own, then linked to its place: servers starting
    // together never read half a key, and one key wins.
    std::string temporary = path + ".new-XXXXXX";
    // mkstemp puts the name it chose into temporary, which link and unlink then use.
    UniqueDescriptor file(DescriptorClose::pointer(::mkstemp(temporary.data())));
    if (!file) throw MachineKeyError("cannot make " + name + ": " + SystemError(errno));
    std::array<unsigned char, kKeyBytes> key{};
    const bool random = RAND_bytes(key.data(), static_cast<int>(key.size())) == 1;
    // The key's text in one place, cleansed below: a string grown by a line end would move
    // it and leave the old copy in freed memory.
    std::array<char, 2 * kKeyBytes + 1> text{};
    HexInto(key.data(), key.size(), text.data());
    text.back() = '\n';
    OPENSSL_cleanse(key.data(), key.size());
    // Flushed before it is linked, so that a crash cannot leave the final name on a file without
    // its key.
    const bool written = random && ::fchmod(file.get().fd, 0600) == 0
        && WriteAll(file.get().fd, text.data(), text.size()) && ::fsync(file.get().fd) == 0;
    // Kept at once, as later calls may change errno.
    const int error = errno;
    OPENSSL_cleanse(text.data(), text.size());
    if (!written) {
        ::unlink(temporary.c_str());
        throw MachineKeyError(random ? "cannot write " + name + ": " + SystemError(error)
                                     : std::string("no random bytes for a new machine key"));
    }
    // link fails where the name exists, while a rename would replace a key already in use.
    const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (!linked) {
        if (linkError == EEXIST) return false;
        throw MachineKeyError("cannot make " + name + ": " + SystemError(linkError));
    }
    // The file's name lasts too.
    std::string folder = std::filesystem::path(path).parent_path().string();
    // A bare file name has no parent path: its folder is the current one.
    if (folder.empty()) folder = ".";
    UniqueDescriptor directory(DescriptorClose::pointer(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (directory) ::fsync(directory.get().fd);
    return true;
}
