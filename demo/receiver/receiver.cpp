// cvmixd-receiver: a Corvane 1 server for the demo, on loopback. It takes the
// daemon's source login, prints each title as it arrives and the size of the
// stream every few seconds, and saves the stream to a file a player opens.
//
//   cvmixd-receiver [--config FILE] [--port N] [--out FILE]
//
// --config reads serverport_1 and password_1 of the daemon's configuration,
// so both sides agree; --port and --out override the port (default 8000, the
// source port is the one above) and the file (default received.mp3).

#include "broadcast/tests/support/corvaneservercore.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr size_t titleCap = 200;
constexpr int reportSeconds = 5;

struct options {
    int port = 8000;
    std::string password; // empty: any login is taken
    std::string out = "received.mp3";
};

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// serverport_1 and password_1 of a cvmixd configuration file.
void readConfig(const std::string& path, options& o)
{
    std::ifstream in(path);
    if (!in) throw std::runtime_error("readConfig: cannot open " + path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == ';' || eq == std::string::npos) continue;
        const std::string key = lower(line.substr(0, eq)), value = line.substr(eq + 1);
        if (key == "serverport_1") o.port = std::stoi(value);
        if (key == "password_1") o.password = value;
    }
}

options parseArgs(int argc, char** argv)
{
    options o;
    std::map<std::string, std::string> given;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a != "--config" && a != "--port" && a != "--out") || i + 1 == argc)
            throw std::runtime_error("usage: cvmixd-receiver [--config FILE] [--port N] [--out FILE]");
        given[a] = argv[++i];
    }
    if (given.count("--config")) readConfig(given["--config"], o);
    if (given.count("--port")) o.port = std::stoi(given["--port"]);
    if (given.count("--out")) o.out = given["--out"];
    if (o.port < 1 || o.port > 65534) throw std::runtime_error("parseArgs: port out of range");
    return o;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percentDecode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const int hi = s[i] == '%' && i + 2 < s.size() ? hexDigit(s[i + 1]) : -1;
        const int lo = hi >= 0 ? hexDigit(s[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// The value of one query parameter of "GET /admin.cgi?... HTTP/1.0", decoded.
std::string queryValue(const std::string& request, const std::string& name)
{
    const size_t q = request.find('?'), end = request.find(' ', q == std::string::npos ? 0 : q);
    if (q == std::string::npos || end == std::string::npos) return "";
    const std::string query = "&" + request.substr(q + 1, end - q - 1);
    const size_t at = query.find("&" + name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return percentDecode(query.substr(from, query.find('&', from) - from));
}

// A peer's text for the terminal: control bytes escaped, length capped.
std::string printable(const std::string& s)
{
    std::string out;
    for (unsigned char c : s.substr(0, titleCap)) {
        if (c < 0x20 || c == 0x7f) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return s.size() > titleCap ? out + "..." : out;
}

// Audio from the server thread, written to the file by the main thread.
class streamFile {
public:
    explicit streamFile(const std::string& path) : m_out(path, std::ios::binary | std::ios::trunc)
    {
        if (!m_out) throw std::runtime_error("streamFile: cannot write " + path + ": " + std::strerror(errno));
    }
    void add(const char* bytes, size_t count)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_pending.append(bytes, count);
    }
    // Writes what has arrived; returns the bytes saved so far.
    size_t flush()
    {
        std::string chunk;
        {
            std::lock_guard<std::mutex> l(m_lock);
            chunk.swap(m_pending);
        }
        m_out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        m_out.flush();
        m_saved += chunk.size();
        return m_saved;
    }

private:
    std::ofstream m_out; // main thread only
    size_t m_saved = 0;  // main thread only
    std::mutex m_lock;   // guards m_pending; a leaf lock
    std::string m_pending;
};

void say(const std::string& line)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> l(lock);
    std::cout << "[receiver] " << line << std::endl;
}

std::string headerValue(const std::string& header, const std::string& key)
{
    const std::string lines = "\r\n" + header;
    const size_t at = lines.find("\r\n" + key);
    if (at == std::string::npos) return "";
    const size_t from = at + 2 + key.size();
    return lines.substr(from, lines.find("\r\n", from) - from);
}

corvaneServerHooks makeHooks(const options& o, streamFile& file)
{
    corvaneServerHooks h;
    h.keepAudio = false;
    const std::string password = o.password;
    h.acceptsPassword = [password](const std::string& given) {
        const bool ok = password.empty() || given == password;
        say(ok ? "source logged in" : "source login refused: wrong password");
        return ok;
    };
    h.acceptsTitle = [password](const std::string& request) {
        if (!password.empty() && queryValue(request, "pass") != password) {
            say("title update refused: wrong password");
            return false;
        }
        say("title: " + printable(queryValue(request, "song")));
        return true;
    };
    h.streamStarts = [](size_t session, const std::string& header) {
        say("stream " + std::to_string(session + 1) + " starts: audio/" +
            printable(headerValue(header, "content-type:audio/")) + ", " +
            printable(headerValue(header, "icy-br:")) + " kbit/s, name " + printable(headerValue(header, "icy-name:")));
    };
    h.audio = [&file](size_t, const char* bytes, size_t count) { file.add(bytes, count); };
    return h;
}

int run(const options& o)
{
    // Every thread started from here on leaves these to the sigtimedwait below.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    streamFile file(o.out);
    corvaneServerCore server(o.port, makeHooks(o, file));
    say("listening on 127.0.0.1:" + std::to_string(server.port()) + " (source port " +
        std::to_string(server.port() + 1) + "), saving the stream to " + o.out +
        (o.password.empty() ? "; any source password is taken" : ""));
    size_t reported = 0;
    const timespec step{reportSeconds, 0};
    for (;;) {
        const int sig = sigtimedwait(&stops, nullptr, &step);
        const size_t saved = file.flush();
        if (sig > 0) {
            say("stopping: " + std::to_string(saved) + " bytes saved in " + o.out);
            return 0;
        }
        if (saved != reported) say("received " + std::to_string(saved) + " bytes");
        reported = saved;
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(parseArgs(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "cvmixd-receiver: " << e.what() << std::endl;
        return 1;
    }
}
