#pragma once
// The relay's side of HTTP/1.0: relay URLs, the greeting, and the response
// header of the relayed server. Stateless; thread-safe.

#include <map>
#include <stdexcept>
#include <string>

// One relay source: a URL and the calendar event's priority (greater ranks higher).
struct relaySrc {
    std::string url;  // as the calendar gave it; compared, never logged
    std::string host; // without any user:password@
    int port = 0;
    std::string path;
    int priority = 0;
    // The URL's user:password, percent escapes decoded; sent as HTTP Basic
    // credentials, never logged or shown. Empty when the URL names no user.
    std::string credentials;

    relaySrc() = default;
    // "http://" (any case) is dropped from the front; defaultPort and path "/"
    // where the URL names none (an event's URL means port 8000, an HTTP
    // Location port 80). Throws std::runtime_error "Url is empty" for a blank
    // URL, "Bad url" for one with control characters or blanks.
    relaySrc(const std::string& url, int priority, int defaultPort = 8000);

    bool operator==(const relaySrc& o) const = default;
    // "http://host:port/path (priority)": no credentials, for logs and errors.
    std::string toString() const;
    // The URL without user:password@, for status texts.
    std::string shownUrl() const;
};

// The GET request, with an "Authorization: Basic" line when the target has
// credentials; userAgent goes in as given. Host carries the port unless it is 80.
std::string relayGreeting(const relaySrc& target, const std::string& userAgent);

// The largest response header the relay reads.
constexpr size_t relayMaxResponse = 10240;

// What a complete response header ("...\r\n\r\n") asks for.
struct relayResponse {
    enum kind_t { stream, redirect } kind = stream;
    std::string location;                      // redirect: where to
    std::map<std::string, std::string> fields; // stream: lower-case names and values
};
// The response's first line, without its CR LF: what names a refusal, since
// the rest (a Date: field) may change with every answer.
std::string relayStatusLine(const std::string& response);

// A response the relay refuses: the text is the whole response (outside text,
// to be escaped where it is logged).
class relayRefusal : public std::runtime_error {
public:
    explicit relayRefusal(const std::string& response) : std::runtime_error(response) {}
    std::string statusLine() const { return relayStatusLine(what()); }
};

// Throws relayRefusal for a bad status line or a status other than 2xx and
// 3xx, std::runtime_error "Redirect without location" for a 3xx without a
// Location field (a header line whose name is "location" in any case) and
// "Redirect with more than one location" for one with two.
relayResponse parseRelayResponse(const std::string& response);

// The stream a 2xx response announces.
struct relayStreamInfo {
    bool framed = false;  // Pelorin framed; else Corvane 1 (ICY)
    std::string type;     // lower case: "mpeg", "aacp"
    int bitrate = 0;      // as the header gives it
    int metaInterval = 0; // ICY: 0 for no metadata blocks
    int maxMessage = 0;   // Pelorin: announced payload bound, 0 when absent
};
// Throws std::runtime_error "Unknown protocol " + content type, "No relay
// decoder for type " + type for a stream no decoder can take from a relay,
// or "Bad icy-metaint " + value for one that is negative, not a number or
// above icyMaxMetaInterval.
relayStreamInfo relayStreamOf(const relayResponse& response);

// A redirect's target: a location that begins with one "/" keeps host, port
// and credentials; "//host..." names another server, as does one that
// begins with "http://" (any case), port 80 where it names none; anything
// else throws std::runtime_error "Bad redirect".
relaySrc relayRedirectTarget(const relaySrc& from, const std::string& location);
