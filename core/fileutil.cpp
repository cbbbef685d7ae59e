#include "core/fileutil.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fileUtil {

namespace {

std::string bytes(const uniString::utf8& s) { return s.hideAsString(); }

struct globResult {
    glob_t g{};
    int rc;
    explicit globResult(const std::string& pattern) : rc(::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g)) {}
    ~globResult() { ::globfree(&g); }
    globResult(const globResult&) = delete;
    globResult& operator=(const globResult&) = delete;
};

bool isAnchored(const std::string& p)
{
    return p.starts_with("\\\\") || p.starts_with("/") || p.starts_with("./") || p.starts_with("../");
}

} // namespace

bool convertPathSeparators(uniString::utf8& path)
{
    if (path.empty()) return false;
    bool replaced = false;
    for (auto pos = path.find('\\'); pos != uniString::utf8::npos; pos = path.find('\\', pos + 1)) {
        path[pos] = '/';
        replaced = true;
    }
    return replaced;
}

bool fileExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool fileExists(const uniString::utf8& path) { return fileExists(bytes(path)); }

unsigned long fileSize(const uniString::utf8& path)
{
    struct stat st {};
    if (::stat(bytes(path).c_str(), &st) != 0) return 0;
    return static_cast<unsigned long>(static_cast<uint32_t>(st.st_size));
}

void unlink(const uniString::utf8& path) { (void)::unlink(bytes(path).c_str()); }

FILE* fopen(const uniString::utf8& path, const char* mode) { return std::fopen(bytes(path).c_str(), mode); }

filePtr openFile(const uniString::utf8& path, const char* mode) { return filePtr(fileUtil::fopen(path, mode)); }

bool fileExists_glob(const std::string& pattern)
{
    const globResult r(pattern);
    return r.rc == 0;
}

bool fileExists_glob(const uniString::utf8& pattern) { return fileExists_glob(bytes(pattern)); }

std::vector<std::string> directoryListing(const std::string& pattern)
{
    std::vector<std::string> result;
    if (pattern.empty()) return result;
    const globResult r(isAnchored(pattern) ? pattern : "./" + pattern);
    if (r.rc != 0) return result;
    result.reserve(r.g.gl_pathc);
    for (size_t i = 0; i < r.g.gl_pathc; ++i) result.emplace_back(r.g.gl_pathv[i]);
    return result;
}

std::vector<std::string> directoryListing(const uniString::utf8& pattern) { return directoryListing(bytes(pattern)); }

std::string getCurrentWorkingDirectory()
{
    char buf[2048];
    if (!::getcwd(buf, sizeof(buf) - 1)) throw std::runtime_error("Could not get current working directory");
    std::string dir(buf);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

std::string readFileIntoString(const std::string& fileName)
{
    if (fileName.empty()) throw std::runtime_error("File name is empty");
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw std::runtime_error("Failed to open " + fileName);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace fileUtil
