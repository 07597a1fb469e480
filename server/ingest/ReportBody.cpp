#include "ReportBody.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace {

using Json = nlohmann::json;

// Bytes from 0x80 up become U+F780..U+F7FF so that the parser, which insists on UTF-8,
// takes every body; ASCII passes as it is, so the JSON grammar is checked unchanged. A
// \uF780..\uF7FF escape in a body reads as that code-page byte: a private-use range
// that no client has reason to send.
std::string CarryBytes(std::string_view body)
{
    std::string out;
    out.reserve(body.size() + body.size() / 4);
    for (const char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xEF);
            out += static_cast<char>(0x9E | (byte >> 6 & 0x01));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

// Accepts exactly one object of string members, nothing nested, no key twice.
class FlatObject final : public nlohmann::json_sax<Json> {
public:
    BodyFields fields;
    std::optional<BodyError> error;
    std::optional<std::size_t> errorPosition;  // in the carried text

    bool null() override { return Refuse("null"); }
    bool boolean(bool) override { return Refuse("a boolean"); }
    bool number_integer(number_integer_t) override { return Refuse("a number"); }
    bool number_unsigned(number_unsigned_t) override { return Refuse("a number"); }
    bool number_float(number_float_t, const string_t&) override { return Refuse("a number"); }
    bool binary(binary_t&) override { return Refuse("binary"); }
    bool start_array(std::size_t) override { return Refuse("an array"); }
    bool end_array() override { return false; }

    bool start_object(std::size_t) override
    {
        if (depth_++ == 0) return true;
        return Refuse("an object");
    }
    bool end_object() override
    {
        --depth_;
        return true;
    }
    bool key(string_t& key) override
    {
        if (fields.contains(key)) {
            error = BodyError{"duplicate_key", "the key \"" + Printable(key) + "\" appears twice"};
            return false;
        }
        key_ = key;
        return true;
    }
    bool string(string_t& value) override
    {
        if (depth_ == 0) return Refuse("a string");
        fields.emplace(key_, BodyText(value));
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override
    {
        if (!error) {
            error = BodyError{"invalid_json", Short(e.what())};
            errorPosition = position;
        }
        return false;
    }

private:
    int depth_ = 0;
    std::string key_;

    bool Refuse(const std::string& what)
    {
        if (depth_ == 0) {
            error = BodyError{"not_an_object", "the body is " + what + ", not an object"};
        } else {
            error = BodyError{"not_a_string", "member \"" + Printable(key_) + "\" is " + what + ", not a string"};
        }
        return false;
    }

    // A key for a log line: carried bytes shown as '?'.
    static std::string Printable(const std::string& text)
    {
        std::string out;
        for (std::size_t i = 0; i < text.size() && out.size() < 64;) {
            const auto lead = static_cast<unsigned char>(text[i]);
            const std::size_t length = body_detail::Utf8Length(lead);
            out += lead < 0x80 && lead >= 0x20 ? text[i] : '?';
            i += length;
        }
        return out;
    }
    static std::string Short(std::string text)
    {
        // "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error ..."
        if (const auto colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
        if (text.size() > 160) text.resize(160);
        return text;
    }
};

// Where the parser's position in the carried text falls in the body.
std::size_t BodyOffset(std::string_view body, std::size_t carriedPosition)
{
    std::size_t carried = 0;
    std::size_t offset = 0;
    for (; offset < body.size() && carried < carriedPosition; ++offset) {
        carried += static_cast<unsigned char>(body[offset]) < 0x80 ? 1 : 3;
    }
    return offset;
}

}  // namespace

std::string BodyText::Bytes() const
{
    return ToUtf8([](const std::string& bytes) { return bytes; });
}

ParsedBody ParseReportBody(std::string_view body)
{
    FlatObject object;
    const std::string carried = CarryBytes(body);
    const bool ok = Json::sax_parse(carried, &object, Json::input_format_t::json, true);
    if (!ok || object.error) {
        BodyError error = object.error.value_or(BodyError{"invalid_json", "not JSON"});
        if (object.errorPosition) {
            error.detail =
                "not JSON near byte " + std::to_string(BodyOffset(body, *object.errorPosition)) + ": " + error.detail;
        }
        return {{}, std::move(error)};
    }
    return {std::move(object.fields), std::nullopt};
}
