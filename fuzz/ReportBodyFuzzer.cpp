// The report-body reader against a model built on a general JSON parser (nlohmann's SAX
// interface): for any body, the same decision and reason code, and for a body taken the
// same members in the same order, code-page bytes and escaped characters each where they
// stood. Whatever the decision, a refusal has a detail and a place inside the body.
#include "FuzzCheck.h"
#include "ReportBodyReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;
using report_body::Fault;

// The parser insists on UTF-8, so each byte from 0x80 up travels through it as the
// private-use character U+10FF00 + byte; ASCII passes as it is, so the grammar is checked
// unchanged, and an escaped character stays UTF-8 of its own.
std::string Carry(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
            continue;
        }
        const char32_t carrier = 0x10FF00 + byte;
        out += static_cast<char>(0xF0 | carrier >> 18);
        out += static_cast<char>(0x80 | (carrier >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (carrier >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (carrier & 0x3F));
    }
    return out;
}

// What the model decides: one object of string members, nothing nested, no key twice.
class Model final : public nlohmann::json_sax<Json> {
public:
    Fault fault = Fault::none;
    Fields fields;

    bool null() override { return Refuse(); }
    bool boolean(bool) override { return Refuse(); }
    bool number_integer(number_integer_t) override { return Refuse(); }
    bool number_unsigned(number_unsigned_t) override { return Refuse(); }
    bool number_float(number_float_t, const string_t&) override { return Refuse(); }
    bool binary(binary_t&) override { return Refuse(); }
    bool start_array(std::size_t) override { return Refuse(); }
    bool end_array() override { return false; }
    bool start_object(std::size_t) override { return depth++ == 0 || Refuse(); }
    bool end_object() override { return true; }
    bool key(string_t& key) override
    {
        if (!keys.insert(key).second) return Set(Fault::duplicateKey);
        fields.emplace_back(key, "");
        return true;
    }
    bool string(string_t& value) override
    {
        if (depth == 0) return Refuse();
        fields.back().second = value;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override
    {
        // A number too large for a double is still a number, not broken JSON.
        return e.id == 406 ? Refuse() : Set(Fault::invalidJson);
    }

private:
    int depth = 0;
    std::set<std::string> keys;

    bool Set(Fault f)
    {
        if (fault == Fault::none) fault = f;
        return false;
    }
    bool Refuse() { return Set(depth == 0 ? Fault::notAnObject : Fault::notAString); }
};

struct Decision {
    Fault fault;
    Fields fields;  // carried, as the model holds them
};

Decision ByModel(std::string_view body)
{
    Model model;
    const bool ok = Json::sax_parse(Carry(body), &model, Json::input_format_t::json, true);
    if (!ok && model.fault == Fault::none) model.fault = Fault::invalidJson;
    // That parser takes a NUL byte for the end of its input, and a NUL byte can stand
    // nowhere in a body but after the object: the reader refuses it as a byte after it.
    if (model.fault == Fault::none && body.find('\0') != std::string_view::npos) model.fault = Fault::invalidJson;
    if (model.fault != Fault::none) model.fields.clear();
    return {model.fault, std::move(model.fields)};
}

Decision ByReader(std::string_view body, const report_body::Reading& reading)
{
    Fields fields;
    const auto carried = [](const std::string& bytes) { return Carry(bytes); };
    for (const report_body::Member& member : reading.members) {
        fields.emplace_back(member.key.ToUtf8(carried), member.value.ToUtf8(carried));
    }
    FUZZ_CHECK(reading.ok() || fields.empty(), "a refused body still has members", fuzz::Printable(std::string(body)));
    return {reading.fault, std::move(fields)};
}

std::string Describe(const Decision& decision)
{
    std::string out(report_body::ReasonCode(decision.fault));
    for (const auto& [key, value] : decision.fields) {
        out += " [" + fuzz::Printable(key) + "]=[" + fuzz::Printable(value) + "]";
    }
    return out;
}

// The model is the oracle, so it must itself tell the cases apart, or the property would
// hold for a reader that refuses everything alike.
void CheckModel()
{
    const struct {
        std::string body;
        Fault fault;
    } cases[] = {
        {"{ \"a\": \"\xe9\\u00e9\" }", Fault::none},
        {"{\"a\":\"1\",\"a\":\"2\"}", Fault::duplicateKey},
        {"{\"a\":1e999}", Fault::notAString},
        {"{\"a\":[]}", Fault::notAString},
        {"null", Fault::notAnObject},
        {"{\"a\":\"\\ud800\"}", Fault::invalidJson},
        {"{\"a\":\"b\"} x", Fault::invalidJson},
        {std::string("{\"a\":\"b\"}\0x", 11), Fault::invalidJson},
    };
    for (const auto& c : cases) {
        const Decision model = ByModel(c.body);
        FUZZ_CHECK(model.fault == c.fault, "the model decides a known case wrongly",
                   fuzz::Printable(c.body) + " -> " + Describe(model));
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
    const std::string body(reinterpret_cast<const char*>(data), size);
    // An escape of the model's own carrier (\uDBFF\uDF80 and up) would read as a code-page
    // byte there: such bodies prove nothing.
    std::string lower = body;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    if (lower.find("\\udbff") != std::string::npos) return 0;

    const report_body::Reading reading = report_body::Read(body);
    const Decision read = ByReader(body, reading);
    const Decision model = ByModel(body);
    FUZZ_CHECK(read.fault == model.fault && read.fields == model.fields, "the reader and the model disagree",
               fuzz::Printable(body) + "\n  reader: " + Describe(read) + "\n  model:  " + Describe(model));
    if (!reading.ok()) {
        FUZZ_CHECK(!reading.detail.empty() && reading.offset <= body.size(), "a refusal without a detail or a place",
                   fuzz::Printable(body) + " -> " + reading.detail + " at " + std::to_string(reading.offset));
    }
    return 0;
}
