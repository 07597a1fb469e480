/*
 * Compares the whole text MapToJSON writes with the expected one, byte for byte, so key order,
 * spacing and escapes are all fixed here; an empty map gives two spaces between the braces.
 */
#include "JSONUtils.h"

#include <gtest/gtest.h>

TEST(JSONUtils, WritesEntriesInKeyOrderWithFixedPunctuation)
{
    struct Case {
        FieldMap fields;
        std::string json;
    };
    const Case cases[] = {
        {{}, "{  }"},
        {{{"k", "v"}}, R"({ "k": "v" })"},
        {{{"b", "x y"}, {"a", "1"}}, R"({ "a": "1", "b": "x y" })"},
        // Byte order: upper case before lower case, bytes above 127 after both.
        {{{"b", "2"}, {"\xe9t\xe9", "3"}, {"Z", "1"}}, "{ \"Z\": \"1\", \"b\": \"2\", \"\xe9t\xe9\": \"3\" }"},
        {{{"", ""}}, R"({ "": "" })"},
        {{{"sistema", "Windows 7 \xc4\xd6\xfc \xa5"}}, "{ \"sistema\": \"Windows 7 \xc4\xd6\xfc \xa5\" }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(JSONUtils().MapToJSON(c.fields), c.json);
    }
}

TEST(JSONUtils, EscapesWhatWouldBreakTheObject)
{
    // The key is built with its length, 4, because its last byte is a NUL that would otherwise end
    // it. 7F stays as it is: only bytes below 20 hex are escaped as control bytes.
    const FieldMap fields{
        {"message", "say \"hi\" C:\\dir\r\nnext\tcol\x01\x1f\x7f end"},
        {std::string("k\"\\\0", 4), "v"},
    };
    EXPECT_EQ(JSONUtils().MapToJSON(fields),
              R"({ "k\"\\\u0000": "v", "message": "say \"hi\" C:\\dir\r\nnext\tcol\u0001\u001f)"
              "\x7f"
              R"( end" })");
}
