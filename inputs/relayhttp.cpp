/*
 * Builds the relay's request from a URL and reads the answer to it. A relaySrc splits the URL into
 * host, port, path and credentials, and relayGreeting writes these into the GET text.
 * parseRelayResponse then sorts the answer into a stream, with its header fields, or a redirect,
 * with its location. A stream goes on to relayStreamOf, which works out type, bitrate and metadata
 * interval; a redirect goes to relayRedirectTarget, which makes the next relaySrc. Bad input ends
 * in an exception, so a returned value has passed the checks made here.
 */
#include "inputs/relayhttp.h"

#include "audio/decoders/factory.h"
#include "core/runflag.h"
#include "core/urlutils.h"
#include "inputs/icymetadata.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <stdexcept>

namespace {

const char* const blanks = " \t\r\n";

std::string trimmed(const std::string& s)
{
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string lower(std::string s)
{
    // The cast to unsigned char matters: std::tolower is undefined for negative char values, which
    // bytes from 0x80 up can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool startsWithNoCase(const std::string& s, const std::string& prefix)
{
    // Only s is lowered, so the prefix has to be given in lower case.
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// Characters that would change the request the URL goes into.
bool unsafeUrl(const std::string& s)
{
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

// Where user:password@ ends in a URL without its scheme: 0 when there is none.
size_t userInfoEnd(const std::string& rest)
{
    // The search stops at the path or query, so an @ there is not taken for the end of a user
    // name. The last @ before that point counts: in "user:pw@host/x@y" the slash is at 12 and the
    // @ at 7, so the result is 8, where the host begins.
    const size_t end = std::min(rest.find_first_of("/?"), rest.size());
    const size_t at = rest.rfind('@', end == 0 ? 0 : end - 1);
    return at != std::string::npos && at < end ? at + 1 : 0;
}

std::string withoutScheme(const std::string& url) { return startsWithNoCase(url, "http://") ? url.substr(7) : url; }

// Without "http://" and without user:password@ in front of the host.
std::string authorityOn(const std::string& url)
{
    const std::string rest = withoutScheme(url);
    return rest.substr(userInfoEnd(rest));
}

// Leading decimal digits; 0 when there are none, INT_MAX when they do not fit.
long leadingNumber(const std::string& s)
{
    long v = 0;
    for (unsigned char c : s) {
        if (!std::isdigit(c)) break;
        v = v * 10 + (c - '0');
        // Stopping here keeps the result within int for the callers that cast it; "128,64" stops
        // at the comma and gives 128.
        if (v > INT_MAX) return INT_MAX;
    }
    return v;
}

std::string field(const relayResponse& r, const std::string& name)
{
    const auto it = r.fields.find(name);
    return it == r.fields.end() ? std::string() : it->second;
}

int metaIntervalOf(const std::string& value)
{
    if (value.empty()) return 0;
    const bool digits = std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
    // Text with a sign, a letter or more than 9 characters becomes -1 and is refused below; an
    // absent field has already returned 0.
    const long v = digits && value.size() <= 9 ? leadingNumber(value) : -1;
    if (v < 0 || v > icyMaxMetaInterval)
        throw std::runtime_error("Bad icy-metaint " + value.substr(0, 32));
    return static_cast<int>(v);
}

std::map<std::string, std::string> headerFields(const std::string& afterStatus)
{
    std::map<std::string, std::string> fields;
    // Names and values are both lowered, so later searches need only one spelling. A redirect's
    // location is taken from the raw response instead, as the case of a path can matter.
    const std::string text = lower(afterStatus);
    size_t at = 0;
    for (;;) {
        const size_t colon = text.find(':', at);
        if (colon == std::string::npos) break;
        const size_t end = text.find("\r\n", colon);
        if (end == std::string::npos) break;
        // A field that comes twice keeps its last value.
        fields[trimmed(text.substr(at, colon - at))] = trimmed(text.substr(colon + 1, end - colon - 1));
        at = end + 2;
    }
    return fields;
}

// The value of the one Location field: a field name at the start of a header
// line, in any case. Two of them leave the target in doubt.
std::string locationOf(const std::string& response)
{
    std::string location;
    bool found = false;
    size_t at = response.find("\r\n");
    while (at != std::string::npos) {
        const size_t begin = at + 2;
        const size_t end = response.find("\r\n", begin);
        // An empty line ends the header, so nothing after it can pass for a Location field.
        if (end == std::string::npos || end == begin) break;
        const std::string line = response.substr(begin, end - begin);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == "location") {
            if (found) throw std::runtime_error("Redirect with more than one location");
            found = true;
            location = trimmed(line.substr(colon + 1));
        }
        at = end;
    }
    if (!found) throw std::runtime_error("Redirect without location");
    return location;
}

relaySrc otherServer(const std::string& url, int priority)
{
    // The credentials come from the new URL alone, so those of the redirecting server are not sent
    // to another one.
    relaySrc t(url, priority, 80);
    if (t.host.empty()) throw std::runtime_error("Bad redirect");
    return t;
}

// The text is outside text: whoever logs it escapes it.
[[noreturn]] void badResponse(const std::string& response) { throw relayRefusal(response); }

} // namespace

relaySrc::relaySrc(const std::string& givenUrl, int givenPriority, int defaultPort)
    : url(givenUrl), port(defaultPort), priority(givenPriority)
{
    const std::string text = trimmed(givenUrl);
    if (text.empty()) throw std::runtime_error("Url is empty");
    if (unsafeUrl(text)) throw std::runtime_error("Bad url");
    const std::string afterScheme = withoutScheme(text);
    // A result of 1 is an @ with no user before it: no credentials are kept, yet authorityOn still
    // strips it from the host.
    if (const size_t userEnd = userInfoEnd(afterScheme); userEnd > 1) {
        const std::string userInfo = afterScheme.substr(0, userEnd - 1);
        credentials = urlUtils::unescapeString(userInfo).hideAsString();
        // A user without a password: Basic still wants the colon.
        if (userInfo.find(':') == std::string::npos) credentials += ':';
    }
    const std::string rest = authorityOn(text);
    size_t i = std::min(rest.find_first_of(":/?"), rest.size());
    host = rest.substr(0, i);
    std::string digits;
    for (; i < rest.size(); ++i) {
        const char c = rest[i];
        // The colon before the port is skipped, the digits are collected, and the first other
        // character begins the path: "host:8000/x" gives port 8000 and path "/x". "host:/x" has no
        // digits and keeps the default port.
        if (c == ':' && digits.empty()) continue;
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        digits += c;
    }
    if (!digits.empty()) {
        const long p = leadingNumber(digits);
        // Digits too long for int arrive as INT_MAX, so this range test refuses them as well.
        if (p < 1 || p > 65535) throw std::runtime_error("Bad url port");
        port = static_cast<int>(p);
    }
    path = i < rest.size() ? rest.substr(i) : "/";
}

std::string relaySrc::toString() const
{
    return "http://" + host + ":" + std::to_string(port) + path + " (" + std::to_string(priority) + ")";
}

std::string relaySrc::shownUrl() const
{
    const std::string text = trimmed(url);
    const std::string rest = authorityOn(text);
    return startsWithNoCase(text, "http://") ? text.substr(0, 7) + rest : rest;
}

std::string relayGreeting(const relaySrc& target, const std::string& userAgent)
{
    std::string authorization;
    if (!target.credentials.empty()) {
        authorization = "Authorization: Basic ";
        // The encoder appends to the string it is given, so the header name must already be in it.
        base64EncodeBytes(target.credentials.data(), target.credentials.size(), authorization);
        authorization += "\r\n";
    }
    const std::string host = target.port == 80 ? target.host : target.host + ":" + std::to_string(target.port);
    // Icy-MetaData:1 asks the server to put title blocks into the audio; relayStreamOf reads their
    // spacing from icy-metaint.
    return "GET " + target.path + " HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: " + userAgent + "\r\n" +
           authorization + "Accept: */*\r\nIcy-MetaData:1\r\nConnection: close\r\n\r\n";
}

std::string relayStatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

relayResponse parseRelayResponse(const std::string& response)
{
    size_t at = response.find_first_not_of(" \t");
    // Lets both "HTTP/1.0 200 OK" and "ICY 200 OK" through; after the first space, only the first
    // digit of the status decides between stream, redirect and refusal.
    if (at == std::string::npos || (response[at] != 'H' && response[at] != 'I')) badResponse(response);
    at = response.find(' ', at);
    if (at == std::string::npos) badResponse(response);
    at = response.find_first_not_of(' ', at);
    if (at == std::string::npos || (response[at] != '2' && response[at] != '3')) badResponse(response);

    relayResponse r;
    if (response[at] == '3') {
        r.kind = relayResponse::redirect;
        r.location = locationOf(response);
        return r;
    }
    const size_t lineEnd = response.find("\r\n");
    // With no line end there are no fields, and relayStreamOf then refuses the response for its
    // empty content type.
    r.fields = headerFields(lineEnd == std::string::npos ? std::string() : response.substr(lineEnd + 2));
    return r;
}

relayStreamInfo relayStreamOf(const relayResponse& response)
{
    relayStreamInfo s;
    const std::string type = field(response, "content-type");
    if (type.find("misc/pelorin(") != std::string::npos) {
        s.framed = true;
        const std::string avg = field(response, "pelorin-avg-bitrate");
        // The average bitrate wins where both fields are present; with neither, the number is 0.
        s.bitrate = static_cast<int>(leadingNumber(!avg.empty() ? avg : field(response, "pelorin-bitrate")));
        s.maxMessage = static_cast<int>(leadingNumber(field(response, "pelorin-max-msg")));
        // "misc/pelorin(audio/aacp)" gives "audio/aacp" between the brackets and "aacp" after the
        // slash. Without a closing bracket the rest of the text is used.
        const size_t open = type.find('(');
        const size_t close = type.find(')', open);
        std::string inner = type.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        const size_t slash = inner.find('/');
        s.type = slash == std::string::npos ? inner : inner.substr(slash + 1);
    } else {
        // "audio/mpeg;x=1" gives "mpeg". With no semicolon the count computed below is huge, and
        // substr stops at the end of the text.
        const size_t slash = type.find('/');
        if (slash == std::string::npos)
            throw std::runtime_error("Unknown protocol " + type.substr(0, 64));
        // "audio/mpeg; charset=…": the parameters name no other stream type.
        s.type = trimmed(type.substr(slash + 1, type.find(';', slash) - slash - 1));
        s.bitrate = static_cast<int>(leadingNumber(field(response, "icy-br")));
        s.metaInterval = metaIntervalOf(field(response, "icy-metaint"));
    }
    // Put on the air, a stream the decode thread cannot take is dead air.
    if (!decodesLive(uniString::utf8(s.type), sourceKind::relay))
        throw std::runtime_error("No relay decoder for type " + s.type.substr(0, 64));
    return s;
}

relaySrc relayRedirectTarget(const relaySrc& from, const std::string& location)
{
    // "//host:port/x" names another server; the scheme is the one of this request.
    if (location.starts_with("//")) return otherServer("http:" + location, from.priority);
    // This test must follow the one for "//", since such a location also begins with "/".
    if (location.starts_with("/")) {
        // The copy carries over host, port, priority and credentials; only url and path change. A
        // redirect from port 8000 to "/y" therefore stays on port 8000.
        relaySrc t = from;
        if (unsafeUrl(location)) throw std::runtime_error("Bad url");
        t.url = location;
        t.path = location;
        return t;
    }
    if (!startsWithNoCase(location, "http://")) throw std::runtime_error("Bad redirect");
    return otherServer(location, from.priority);
}
