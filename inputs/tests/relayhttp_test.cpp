// Relay URLs, the greeting and the relayed server's response header.

#include "inputs/relayhttp.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

struct urlCase {
    const char* url;
    const char* host;
    int port;
    const char* path;
};

TEST(relayUrl, partsOfTheUrl)
{
    const urlCase cases[] = {
        {"http://host:8080/live", "host", 8080, "/live"},
        {"host", "host", 8000, "/"},
        {"  host:  ", "host", 8000, "/"},
        {"host::8001/x", "host", 8001, "/x"},
        {"host?x=1", "host", 8000, "?x=1"},
        {"HTTP://host/a", "host", 8000, "/a"},
        // The scheme is dropped only in front: a later "http://" is part of the path.
        {"host/redirect?to=http://other:9/x", "host", 8000, "/redirect?to=http://other:9/x"},
        {"http://user:secret@radio.example:8002/s", "radio.example", 8002, "/s"},
        {"user@radio.example", "radio.example", 8000, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const relaySrc s(c.url, 3);
        EXPECT_EQ(s.url, c.url);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.path, c.path);
        EXPECT_EQ(s.priority, 3);
    }
}

TEST(relayUrl, refusedUrls)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "Url is empty"},
        {" \t ", "Url is empty"},
        {"host/a b", "Bad url"},
        {"host/a\r\nX-Injected: 1", "Bad url"},
        {"host:99999/", "Bad url port"},
    };
    for (const auto& [url, text] : cases) {
        SCOPED_TRACE(url);
        try {
            relaySrc s(url, 1);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

TEST(relayUrl, credentialsStayOutOfTheTextForms)
{
    const relaySrc s("http://dj:pa55word@radio.example:8002/live", 7);
    EXPECT_EQ(s.toString(), "http://radio.example:8002/live (7)");
    EXPECT_EQ(s.shownUrl(), "http://radio.example:8002/live");
    EXPECT_EQ(relaySrc("host:1/x", 0).shownUrl(), "host:1/x");
    // Equal in every field, so the calendar's disable finds the source it enabled.
    EXPECT_EQ(s, relaySrc("http://dj:pa55word@radio.example:8002/live", 7));
    EXPECT_FALSE(s == relaySrc("http://dj:pa55word@radio.example:8002/live", 6));
}

TEST(relayGreeting, requestLines)
{
    EXPECT_EQ(relayGreeting(relaySrc("http://h.example:8010/a?b=1", 0), "UA/1"),
              "GET /a?b=1 HTTP/1.0\r\nHost: h.example:8010\r\nUser-Agent: UA/1\r\nAccept: */*\r\n"
              "Icy-MetaData:1\r\nConnection: close\r\n\r\n");
    // The Host field names the port a virtual host listens on, unless it is HTTP's own.
    const std::pair<const char*, const char*> hosts[] = {
        {"http://h.example:80/a", "\r\nHost: h.example\r\n"},
        {"h.example", "\r\nHost: h.example:8000\r\n"},
        {"http://127.0.0.1:32886/", "\r\nHost: 127.0.0.1:32886\r\n"},
        {"http://u:p@h.example:8080/", "\r\nHost: h.example:8080\r\n"},
    };
    for (const auto& [url, host] : hosts) {
        SCOPED_TRACE(url);
        const std::string greeting = relayGreeting(relaySrc(url, 0), "UA/1");
        EXPECT_NE(greeting.find(host), std::string::npos) << greeting;
    }
    EXPECT_NE(relayGreeting(relayRedirectTarget(relaySrc("a.example:9/", 0), "http://b.example/x"), "UA/1")
                  .find("\r\nHost: b.example\r\n"),
              std::string::npos);
}

TEST(relayGreeting, credentialsOfTheUrlGoAsBasicAuthorization)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://dj:pa55word@h.example:8010/a", "dj:pa55word"},
        // An "@" after the path is no user.
        {"h.example/a?x=1@y", ""},
        // Percent escapes are decoded: the user and password as the URL means them.
        {"d%40j:p%3Aw%20x@h.example/a", "d@j:p:w x"},
        {"listener@h.example/a", "listener:"},
        {"@h.example/a", ""},
    };
    for (const auto& [url, credentials] : cases) {
        SCOPED_TRACE(url);
        const relaySrc s(url, 0);
        EXPECT_EQ(s.credentials, credentials);
        EXPECT_EQ(s.host, "h.example");
    }
    EXPECT_EQ(relayGreeting(relaySrc("http://dj:pa55word@h.example:8010/a", 0), "UA/1"),
              "GET /a HTTP/1.0\r\nHost: h.example:8010\r\nUser-Agent: UA/1\r\nAuthorization: Basic ZGo6cGE1NXdvcmQ=\r\n"
              "Accept: */*\r\nIcy-MetaData:1\r\nConnection: close\r\n\r\n");
    const std::string greeting = relayGreeting(relaySrc("d%40j:p%3Aw%20x@h.example/a", 0), "UA/1");
    EXPECT_NE(greeting.find("\r\nAuthorization: Basic ZEBqOnA6dyB4\r\n"), std::string::npos) << greeting;
    EXPECT_EQ(greeting.find("pa55"), std::string::npos);
}

TEST(relayResponse, statusLines)
{
    EXPECT_EQ(parseRelayResponse("ICY 200 OK\r\ncontent-type:audio/mpeg\r\n\r\n").kind, relayResponse::stream);
    EXPECT_EQ(parseRelayResponse("HTTP/1.0   200 OK\r\n\r\n").kind, relayResponse::stream);
    const relayResponse r = parseRelayResponse("HTTP/1.1 302 Found\r\nLocation:  http://b:9/x \r\n\r\n");
    EXPECT_EQ(r.kind, relayResponse::redirect);
    EXPECT_EQ(r.location, "http://b:9/x");

    const std::pair<const char*, const char*> bad[] = {
        {"HTTP/1.1 404 Not Found\r\n\r\n", "HTTP/1.1 404 Not Found\r\n\r\n"},
        {"   \r\n\r\n", "   \r\n\r\n"},
        {"XTTP/1.0 200 OK\r\n\r\n", "XTTP/1.0 200 OK\r\n\r\n"},
        {"HTTP/1.0\r\n\r\n", "HTTP/1.0\r\n\r\n"},
        {"HTTP/1.0 301 Moved\r\nX-Note: Location: http://b:9/\r\n\r\n", "Redirect without location"},
        {"HTTP/1.0 301 Moved\r\n Location: http://b:9/\r\n\r\n", "Redirect without location"},
        {"HTTP/1.0 301 Moved\r\nLocation : http://b:9/\r\n\r\n", "Redirect without location"},
        {"HTTP/1.0 301 Moved Location: http://b:9/\r\n\r\n", "Redirect without location"},
        {"HTTP/1.0 301 Moved\r\nLocation: http://b:9/\r\nlocation: http://c:9/\r\n\r\n",
         "Redirect with more than one location"},
    };
    for (const auto& [response, text] : bad) {
        SCOPED_TRACE(response);
        try {
            parseRelayResponse(response);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    // The field is a header line's name, in any case; a value that holds the word is no field.
    const std::pair<const char*, const char*> locations[] = {
        {"HTTP/1.0 301 Moved\r\nlocation: http://b:9/x\r\n\r\n", "http://b:9/x"},
        {"HTTP/1.0 302 Found\r\nLOCATION:/y\r\n\r\n", "/y"},
        {"HTTP/1.0 302 Found\r\nX-Was: Location: http://evil/\r\nLocation: /z\r\n\r\n", "/z"},
        {"HTTP/1.0 302 Found\r\nLocation:\r\n\r\n", ""},
    };
    for (const auto& [response, location] : locations) {
        SCOPED_TRACE(response);
        const relayResponse redirect = parseRelayResponse(response);
        EXPECT_EQ(redirect.kind, relayResponse::redirect);
        EXPECT_EQ(redirect.location, location);
    }

    // A refusal is named by its status line alone: the server's Date: changes every second.
    try {
        parseRelayResponse("HTTP/1.1 503 Service Unavailable\r\nDate: Sun, 27 Dec 2026 10:00:01 GMT\r\n\r\n");
        ADD_FAILURE() << "accepted";
    } catch (const relayRefusal& e) {
        EXPECT_EQ(e.statusLine(), "HTTP/1.1 503 Service Unavailable");
    }
}

TEST(relayResponse, streamOfTheHeader)
{
    struct streamCase {
        const char* header;
        bool framed;
        const char* type;
        int bitrate;
        int metaInterval;
        int maxMessage;
    };
    const streamCase cases[] = {
        {"Content-Type: Audio/MPEG\r\nicy-br:128\r\nicy-metaint:8192\r\n", false, "mpeg", 128, 8192, 0},
        {"content-type:audio/aacp\r\nicy-br: 64\r\n", false, "aacp", 64, 0, 0},
        {"content-type:audio/mpeg\r\nicy-metaint:0\r\n", false, "mpeg", 0, 0, 0},
        {"content-type:audio/mpeg\r\nicy-metaint:65536\r\n", false, "mpeg", 0, 65536, 0},
        {"content-type:audio/mpeg; charset=utf-8\r\n", false, "mpeg", 0, 0, 0},
        // A later field of the same name replaces the earlier.
        {"content-type:audio/aacp\r\ncontent-type:audio/mpeg\r\n", false, "mpeg", 0, 0, 0},
        {"content-type:misc/pelorin(audio/aacp)\r\npelorin-bitrate:48\r\npelorin-max-msg:16377\r\n", true, "aacp", 48,
         0, 16377},
        {"content-type:misc/pelorin(mpeg)\r\npelorin-avg-bitrate:96\r\npelorin-bitrate:128\r\n", true, "mpeg", 96, 0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const relayStreamInfo s = relayStreamOf(parseRelayResponse(std::string("HTTP/1.0 200 OK\r\n") + c.header + "\r\n"));
        EXPECT_EQ(s.framed, c.framed);
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.bitrate, c.bitrate);
        EXPECT_EQ(s.metaInterval, c.metaInterval);
        EXPECT_EQ(s.maxMessage, c.maxMessage);
    }
}

TEST(relayResponse, refusedStreams)
{
    const std::pair<const char*, const char*> cases[] = {
        {"content-type:mpeg\r\n", "Unknown protocol mpeg"},
        // Types no decoder takes from a relay never go on the air.
        {"content-type:application/ogg\r\nicy-br:128\r\n", "No relay decoder for type ogg"},
        {"content-type:audio/ogg\r\n", "No relay decoder for type ogg"},
        {"content-type:audio/flac\r\n", "No relay decoder for type flac"},
        {"content-type:misc/pelorin\r\n", "No relay decoder for type pelorin"},
        {"content-type:misc/pelorin(audio/ogg)\r\n", "No relay decoder for type ogg"},
        {"content-type:text/html\r\n", "No relay decoder for type html"},
        {"icy-br:128\r\n", "Unknown protocol "},
        {"content-type:audio/mpeg\r\nicy-metaint:-1\r\n", "Bad icy-metaint -1"},
        {"content-type:audio/mpeg\r\nicy-metaint:65537\r\n", "Bad icy-metaint 65537"},
        {"content-type:audio/mpeg\r\nicy-metaint:99999999999999999999\r\n", "Bad icy-metaint 99999999999999999999"},
        {"content-type:audio/mpeg\r\nicy-metaint:8k\r\n", "Bad icy-metaint 8k"},
    };
    for (const auto& [header, text] : cases) {
        SCOPED_TRACE(header);
        try {
            relayStreamOf(parseRelayResponse(std::string("HTTP/1.0 200 OK\r\n") + header + "\r\n"));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

TEST(relayResponse, redirectTargets)
{
    const relaySrc from("http://a.example:8001/x", 4);
    const relaySrc away = relayRedirectTarget(from, "http://b.example:9000/y");
    EXPECT_EQ(away.toString(), "http://b.example:9000/y (4)");
    const relaySrc same = relayRedirectTarget(from, "/z?q=1");
    EXPECT_EQ(same.toString(), "http://a.example:8001/z?q=1 (4)");
    // A Location is an HTTP URL: without a port it means port 80. "//host..." is
    // another server, not a path on this one.
    const std::pair<const char*, const char*> targets[] = {
        {"HTTP://c.example/", "http://c.example:80/ (4)"},
        {"http://c.example", "http://c.example:80/ (4)"},
        {"//c.example:9001/live", "http://c.example:9001/live (4)"},
        {"//c.example/live", "http://c.example:80/live (4)"},
        {"//c.example", "http://c.example:80/ (4)"},
        {"/c.example/live", "http://a.example:8001/c.example/live (4)"},
    };
    for (const auto& [location, target] : targets) EXPECT_EQ(relayRedirectTarget(from, location).toString(), target) << location;
    EXPECT_THROW(relayRedirectTarget(from, "/z\x01"), std::runtime_error);

    // The credentials stay with their server.
    const relaySrc guarded("http://dj:pw@a.example:8001/x", 4);
    EXPECT_EQ(relayRedirectTarget(guarded, "/y").credentials, "dj:pw");
    EXPECT_EQ(relayRedirectTarget(guarded, "http://b.example/y").credentials, "");
    EXPECT_EQ(relayRedirectTarget(guarded, "http://u:v@b.example/y").credentials, "u:v");
    EXPECT_EQ(relayRedirectTarget(guarded, "//b.example/y").credentials, "");
    EXPECT_EQ(relayRedirectTarget(guarded, "//u:v@b.example/y").credentials, "u:v");

    // Only http:// is followed; anything else is no host name.
    for (const char* location : {"file:///etc/passwd", "gopher://g.example/1", "https://b.example/y", "b.example:80/y",
                                 "ftp://b.example/", "", "///etc/passwd", "http:///x", "http://:80/x"}) {
        SCOPED_TRACE(location);
        try {
            relayRedirectTarget(from, location);
            ADD_FAILURE() << "followed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Bad redirect");
        }
    }
}

} // namespace
