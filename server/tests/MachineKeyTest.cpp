// Keyed machine ids: the key file's rules, and the hash replaced in a body with every
// other byte as received.
#include "ChildProcess.h"
#include "privacy/KeyedBody.h"
#include "privacy/MachineKey.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// Every block freed while a key file is made is looked at for a copy of the key's text
// (64 hex digits): one left behind in freed memory is still in the process for anyone who
// reads it later. new and delete are malloc and free, as the library's own are.
namespace {
std::atomic<bool> watching{false};
std::array<char, 64> keptCopy{};
std::atomic<bool> copyFound{false};

void LookAtFreed(const void* block, std::size_t size)
{
    if (!watching) return;
    const auto* bytes = static_cast<const char*>(block);
    std::size_t run = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        run = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ? run + 1 : 0;
        if (run == keptCopy.size()) {
            std::memcpy(keptCopy.data(), bytes + i + 1 - run, run);
            copyFound = true;
            return;
        }
    }
}
}  // namespace

void* operator new(std::size_t size)
{
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept
{
    if (block != nullptr) LookAtFreed(block, malloc_usable_size(block));
    std::free(block);
}
void operator delete(void* block, std::size_t size) noexcept
{
    if (block != nullptr) LookAtFreed(block, size);
    std::free(block);
}

namespace {

constexpr const char* kMd5 = "3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b47";

TEST(MachineKey, AFreshKeyFileIsPrivateAndKeysTheSameWayEachTimeItIsRead)
{
    const TempDir dir;
    const std::string path = dir / "machine.key";
    ASSERT_TRUE(MakeKeyFileIfMissing(path));
    EXPECT_FALSE(MakeKeyFileIfMissing(path));  // an existing key is never replaced
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const MachineKey first(path);
    const MachineKey again(path);
    const std::string id = first.KeyedId(kMd5);
    EXPECT_TRUE(IsKeyedId(id)) << id;
    EXPECT_EQ(again.KeyedId(kMd5), id);
    EXPECT_NE(first.KeyedId("3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b48"), id);
    EXPECT_TRUE(again.Matches(first.CheckValue()));
    EXPECT_EQ(first.CheckValue().find(ReadFile(path).substr(0, 16)), std::string::npos);

    const std::string other = dir / "other.key";
    ASSERT_TRUE(MakeKeyFileIfMissing(other));
    const MachineKey another(other);
    EXPECT_NE(another.KeyedId(kMd5), id);
    EXPECT_FALSE(another.Matches(first.CheckValue()));
    EXPECT_FALSE(another.Matches(""));
}

TEST(MachineKey, MakingAKeyFileLeavesNoCopyOfTheKeyInFreedMemory)
{
    const TempDir dir;
    watching = true;
    ASSERT_TRUE(MakeKeyFileIfMissing(dir / "machine.key"));
    watching = false;
    const std::string key = ReadFile(dir / "machine.key").substr(0, 64);
    EXPECT_FALSE(copyFound && std::string(keptCopy.data(), keptCopy.size()) == key);
}

TEST(MachineKey, HMACSHA256OfAKnownKey)
{
    // The bytes 0x00..0x1f as the key, over "abc" (as Python's hmac module computes it).
    const TempDir dir;
    const std::string path = dir / "known.key";
    WriteFile(path, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n");
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(MachineKey(path).KeyedId("abc"), "f0133729c4163dede81e21cd47839256da58171238c8a0d874397c73b14e1e47");
}

TEST(MachineKey, FilesThatHoldNoUsableKeyAreRefusedWithoutShowingThem)
{
    const TempDir dir;
    const std::string key(64, 'a');
    const struct {
        const char* name;
        std::string content;
        unsigned mode;
        const char* said;
    } cases[] = {
        {"short", std::string(63, 'a'), 0600, "holds no key"},
        {"long", key + "a", 0600, "holds no key"},
        {"not hex", std::string(63, 'a') + "g", 0600, "holds no key"},
        {"readable by the group", key, 0640, "chmod 600"},
        {"readable by all", key, 0644, "chmod 600"},
    };
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        WriteFile(path, c.content);
        ::chmod(path.c_str(), c.mode);
        try {
            const MachineKey loaded(path);
            ADD_FAILURE() << c.name << " was taken";
        } catch (const MachineKeyError& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find(c.said), std::string::npos) << c.name << ": " << what;
            EXPECT_EQ(what.find(c.content.substr(0, 16)), std::string::npos) << c.name << ": " << what;
        }
    }
    EXPECT_THROW(MachineKey(dir / "missing"), MachineKeyError);
    WriteFile(dir / "crlf", key + "\r\n");
    ::chmod((dir / "crlf").c_str(), 0600);
    EXPECT_NO_THROW(MachineKey(dir / "crlf"));
}

TEST(KeyedBody, OnlyTheBytesOfTheHashValueChange)
{
    const std::string id(64, 'f');
    const struct {
        std::string body;
        std::string keyed;
    } cases[] = {
        // The plug-in's form, the hash among others.
        {"{ \"capitulo\": \"3\", \"hash\": \"" + std::string(kMd5) + "\", \"message\": \"hash\" }",
         "{ \"capitulo\": \"3\", \"hash\": \"" + id + "\", \"message\": \"hash\" }"},
        // Quotes, escapes and a value "hash" before it; the key written with an escape.
        {"{\"m\":\"\\\"hash\\\": \\\"x\",\"h\\u0061sh\":\"ab\\\"c\"}",
         "{\"m\":\"\\\"hash\\\": \\\"x\",\"h\\u0061sh\":\"" + id + "\"}"},
        // Whitespace of every kind, code-page bytes, an empty hash.
        {"\r\n{\t\"message\" :\"Br\xfc"
         "cke\" ,\n\"hash\"\t: \"\"\n}\n",
         "\r\n{\t\"message\" :\"Br\xfc"
         "cke\" ,\n\"hash\"\t: \""
             + id + "\"\n}\n"},
        // No hash, or no good body: as it was.
        {"{\"message\":\"x\"}", "{\"message\":\"x\"}"},
        {"{\"hash\":\"abc\"", "{\"hash\":\"abc\""},
    };
    for (const auto& c : cases) EXPECT_EQ(WithKeyedHash(c.body, id), c.keyed) << c.body;
}

TEST(KeyedBody, ARefusedBodyKeepsNoPlainHash)
{
    const TempDir dir;
    const std::string path = dir / "machine.key";
    MakeKeyFileIfMissing(path);
    const MachineKey key(path);
    const std::string keyed = key.KeyedId(kMd5);
    // A number for the hash, a body cut short: the 32 hex digits go wherever they stand;
    // shorter and longer runs of hex digits are no hash and stay.
    EXPECT_EQ(WithKeyedHexRuns("{\"hash\":\"" + std::string(kMd5) + "\",\"n\":1", key),
              "{\"hash\":\"" + keyed + "\",\"n\":1");
    EXPECT_EQ(WithKeyedHexRuns(std::string(kMd5) + "0,cafe," + kMd5, key), std::string(kMd5) + "0,cafe," + keyed);
}

TEST(KeyedBody, AReportIsKeyedInItsColumnAndBodyAnEmptyHashNamesNoMachine)
{
    const TempDir dir;
    const std::string path = dir / "machine.key";
    MakeKeyFileIfMissing(path);
    const MachineKey key(path);
    for (const std::string& hash : {std::string(kMd5), std::string()}) {
        Report report;
        report.machineHash = hash;
        report.rawBody = "{\"hash\": \"" + hash + "\", \"message\": \"x\"}";
        const std::string body = report.rawBody;
        KeyReport(report, key);
        if (hash.empty()) {
            EXPECT_EQ(report.machineHash, "");
            EXPECT_EQ(report.rawBody, body);
        } else {
            EXPECT_EQ(report.machineHash, key.KeyedId(hash));
            EXPECT_EQ(report.rawBody, "{\"hash\": \"" + key.KeyedId(hash) + "\", \"message\": \"x\"}");
        }
    }
}

}  // namespace
