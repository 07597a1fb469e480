/*
 * Table tests for taking a URL apart. UrlParser yields the host, with its port text still
 * attached, and the path; SplitHostPort then breaks such a host into name and port, so
 * "server:8080" appears as a result in the first test and as input in the last. A trace or message
 * carries the input of a failing row, and the remaining rows still run.
 */
#include "HostPort.h"
#include "UrlParser.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(UrlParser, SplitsHostAndPath)
{
    struct Case {
        const char* url;
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        {"http://server/stats/send", "server", "stats/send"},
        {"http://server/stats/send?x=1", "server", "stats/send?x=1"},
        {"http://server/", "server", ""},
        {"http://server", "server", ""},
        {"http://server//stats", "server", "/stats"},
        {"https://server/stats", "server", "stats"},
        {"http://server:8080/stats", "server:8080", "stats"},
        {"://server/stats", ":", "/server/stats"},
        {"http://", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const UrlParser parser(c.url);
        EXPECT_EQ(parser.GetHost(), c.host);
        EXPECT_EQ(parser.GetPath(), c.path);
        EXPECT_EQ(parser.GetHost(), c.host) << "second call differs";
    }
    // None of these contains "://". The parser is built outside EXPECT_THROW, so the constructor
    // has to accept such text; the failure surfaces in GetHost, while GetPath answers with an
    // empty string.
    for (const char* url : {"server/stats", "", "http:/server/stats"}) {
        SCOPED_TRACE(url);
        const UrlParser parser(url);
        EXPECT_THROW(parser.GetHost(), std::out_of_range);
        EXPECT_EQ(parser.GetPath(), "");
    }
}

TEST(UrlParser, TellsAnHttpsSchemeInAnyCase)
{
    for (const char* url : {"https://server/stats", "HTTPS://server", "hTtPs://server:8443/x", "https://"}) {
        EXPECT_TRUE(UrlParser(url).IsHttps()) << url;
    }
    for (const char* url : {"http://server/stats", "https:/server", "httpss://server", " https://server",
                            "ftp://server", "https", "", "://server"}) {
        EXPECT_FALSE(UrlParser(url).IsHttps()) << url;
    }
}

TEST(HostPort, OnlyAValidTrailingPortIsSplitOff)
{
    struct Case {
        const char* text;
        const char* name;
        unsigned port;
    };
    // A port counts from 1 to 65535, leading zeros allowed. Otherwise the whole text stays the
    // name and the default applies; the twenty-digit number must not wrap around into the valid
    // range.
    const Case cases[] = {
        {"server:8080", "server", 8080},
        {"127.0.0.1:1", "127.0.0.1", 1},
        {"server:65535", "server", 65535},
        {"server:080", "server", 80},
        {"server", "server", 80},
        {"", "", 80},
        {"server:", "server:", 80},
        {"server:0", "server:0", 80},
        {"server:65536", "server:65536", 80},
        {"server:99999999999999999999", "server:99999999999999999999", 80},
        {"server:80a", "server:80a", 80},
        {"server:-1", "server:-1", 80},
        {"server: 81", "server: 81", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const HostPort target = SplitHostPort(c.text);
        EXPECT_EQ(target.name, c.name);
        EXPECT_EQ(target.port, c.port);
        // Over TLS the same text names the same port, or 443 where it names none.
        const HostPort secure = SplitHostPort(c.text, 443);
        EXPECT_EQ(secure.name, c.name);
        // An unchanged name means no port was split off. "server:080" became "server", so its 80
        // holds even with default 443; "server:80a" stayed whole and gets 443.
        EXPECT_EQ(secure.port, target.name == c.text ? 443u : c.port);
    }
}
