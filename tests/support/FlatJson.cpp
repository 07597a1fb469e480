/*
 * Turns the result of the report server's reader into plain byte strings, with either all members
 * or an error and none.
 */
#include "FlatJson.h"

#include "ReportBodyReader.h"

FlatJsonResult DecodeFlatJson(std::string_view text)
{
    report_body::Reading reading = report_body::Read(text);
    FlatJsonResult result;
    if (!reading.ok()) {
        result.error = std::string(report_body::ReasonCode(reading.fault)) + ": " + reading.detail;
        return result;
    }
    result.members.reserve(reading.members.size());
    for (const report_body::Member& member : reading.members) {
        // Such a member has no single-byte form to hand back. The members gathered so far are
        // dropped, so that a failed result never carries part of a body.
        if (member.key.HasCharacters() || member.value.HasCharacters()) {
            result.error = "member \"" + member.key.Printable() + "\" holds a \\u escape beyond ASCII";
            result.members.clear();
            return result;
        }
        result.members.emplace_back(member.key.Bytes(), member.value.Bytes());
    }
    return result;
}

std::optional<Members> ParseFlatObject(std::string_view text)
{
    FlatJsonResult result = DecodeFlatJson(text);
    if (!result.ok()) return std::nullopt;
    return std::move(result.members);
}

std::optional<std::string> Member(const Members& members, std::string_view key)
{
    // A linear search in written order: the first member with the key wins.
    for (const auto& [name, value] : members) {
        if (name == key) return value;
    }
    return std::nullopt;
}
