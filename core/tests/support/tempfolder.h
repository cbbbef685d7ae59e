#pragma once
// Test support: a temporary folder made with mkdtemp and removed with
// everything in it when the object goes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

class tempFolder {
public:
    explicit tempFolder(const std::string& tag = "test")
    {
        std::string name = "/tmp/cvmixd-" + tag + "-XXXXXX";
        if (!::mkdtemp(name.data())) throw std::runtime_error("tempFolder: mkdtemp failed");
        m_path = name;
    }
    ~tempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    tempFolder(const tempFolder&) = delete;
    tempFolder& operator=(const tempFolder&) = delete;

    const std::string& path() const { return m_path; }
    std::string path(const std::string& name) const { return m_path + "/" + name; }

    // Writes the bytes as they are; "@" in the text stands for the folder's path.
    std::string write(const std::string& name, const std::string& text) const
    {
        const std::string file = path(name);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << expand(text);
        if (!out) throw std::runtime_error("tempFolder: cannot write " + file);
        return file;
    }
    // Writes the bytes exactly as given.
    std::string file(const std::string& name, const std::string& content = "") const
    {
        const std::string p = path(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("tempFolder: cannot write " + p);
        return p;
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string expand(const std::string& text) const
    {
        std::string r;
        for (const char c : text) {
            if (c == '@')
                r += m_path;
            else
                r += c;
        }
        return r;
    }
    size_t entries() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(m_path)) ++n;
        return n;
    }

private:
    std::string m_path;
};

// Runs in the folder while it lives, then returns to the former working folder.
class workingFolder {
public:
    explicit workingFolder(const std::string& dir) : m_old(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~workingFolder()
    {
        std::error_code ignored;
        std::filesystem::current_path(m_old, ignored);
    }
    workingFolder(const workingFolder&) = delete;
    workingFolder& operator=(const workingFolder&) = delete;

private:
    std::filesystem::path m_old;
};
