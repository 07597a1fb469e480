// AnswerHeadReader, fed the input as the bytes of an answer, one at a time as the client
// does, against the plain rule: at each LF, search everything received before it for
// "200"; the head ends with the first line that holds only CR bytes. After every byte the
// reader must agree with the model on whether the head ended and whether it was accepted.
#include "AnswerHeadReader.h"
#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class HeadModel {
public:
    // True when byte ended the head.
    bool Feed(char byte)
    {
        if (byte == '\n') {
            const bool blank = nonCr == 0;
            nonCr = 0;
            if (received.find("200") != std::string::npos) accepted = true;
            received += byte;
            return blank;
        }
        if (byte != '\r') ++nonCr;
        received += byte;
        return false;
    }
    bool Accepted() const { return accepted; }

private:
    std::string received;
    std::size_t nonCr = 0;
    bool accepted = false;
};

struct Outcome {
    bool ended = false;
    bool accepted = false;
};

Outcome RunModel(const std::string& answer)
{
    HeadModel reader;
    for (const char byte : answer) {
        if (reader.Feed(byte)) return {true, reader.Accepted()};
    }
    return {false, reader.Accepted()};
}

// The model itself must follow the documented examples.
void CheckModel()
{
    struct Case {
        const char* answer;
        bool ended;
        bool accepted;
    };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nbody 200\n\n", true, true},
        {"HTTP/1.0 404 Not Found\r\nContent-Length: 1200\r\n\r\n", true, true},
        {"HTTP/1.0 204 No Content\r\n\r\n200\n", true, false},
        {"HTTP/1.0 200 OK\r\n", false, true},
        {"HTTP/1.0 200 OK", false, false},
        {"\r\nHTTP/1.0 200 OK\r\n", true, false},
        {"HTTP/1.0 200 OK\r\n\r\r\n", true, true},
        {"HTTP/1.0 200 OK\r\r\r\n", false, true},
        {"HTTP/1.0 2\r\n00 OK\r\n", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        const Outcome got = RunModel(c.answer);
        FUZZ_CHECK(got.ended == c.ended && got.accepted == c.accepted, "head model disagrees with a known case",
                   fuzz::Printable(c.answer));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CheckModel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string answer(reinterpret_cast<const char*>(data), size);
    AnswerHeadReader reader;
    HeadModel model;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        const bool ended = reader.Feed(answer[i]);
        const bool modelEnded = model.Feed(answer[i]);
        FUZZ_CHECK(ended == modelEnded && reader.Accepted() == model.Accepted(),
                   "AnswerHeadReader differs from the model",
                   "after byte " + std::to_string(i) + " of [" + fuzz::Printable(answer) + "]: ended "
                       + std::to_string(ended) + "/" + std::to_string(modelEnded) + ", accepted "
                       + std::to_string(reader.Accepted()) + "/" + std::to_string(model.Accepted()));
        if (ended) break;
    }
    return 0;
}
