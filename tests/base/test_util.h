// Helpers shared by the base library tests: scratch directories, whole-file
// reads and writes, and a scoped program path.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace t120test {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory under the test temporary directory, removed with all it
// holds when the object goes (links inside are removed, never followed).
// path() is empty when the directory could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "t120_")
    {
        std::string tmpl = testing::TempDir() + prefix + "XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Writes bytes into the file name and returns its path.
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        std::string file = File(name);
        WriteFile(file, bytes);
        return file;
    }
    // The names in the directory, dot files left out.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

private:
    std::string path_;
};

// Sets (or, with NULL, clears) T120_FILE for one scope and restores the
// previous value.
class ProgramPathOverride {
public:
    explicit ProgramPathOverride(const char* value)
    {
        if (const char* old = std::getenv("T120_FILE")) {
            had = true;
            saved = old;
        }
        if (value)
            setenv("T120_FILE", value, 1);
        else
            unsetenv("T120_FILE");
    }
    ~ProgramPathOverride()
    {
        if (had)
            setenv("T120_FILE", saved.c_str(), 1);
        else
            unsetenv("T120_FILE");
    }
    ProgramPathOverride(const ProgramPathOverride&) = delete;
    ProgramPathOverride& operator=(const ProgramPathOverride&) = delete;

private:
    bool had = false;
    std::string saved;
};

} // namespace t120test
