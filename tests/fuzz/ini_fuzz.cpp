// INI text and data-file containers come from files outside the program:
// parse any bytes as both, through a seekable file and through a stream of
// unknown size, and check that every value read back survives a save and a
// reload unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TInI.h"
#include "TString.h"

namespace {

const std::string& ScratchPath()
{
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/ini_fuzz_" + std::to_string(getpid()) + ".ini";
    }();
    return path;
}

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "ini_fuzz: %s\n", what);
        std::abort();
    }
}

uint32_t EntryCount(const TInI& ini)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < ini.GetCount(); ++i)
        n += ini[i]->GetCount();
    return n;
}

// Every value the parser produced is stored under a plain key, saved and
// read back: it must come back byte for byte. The reader's escape rules can
// leave a line break in a value; SetString refuses those.
void RoundTrip(const TInI& ini)
{
    std::vector<std::string> values;
    for (uint32_t i = 0; i < ini.GetCount() && values.size() < 200; ++i) {
        char* k;
        char* v;
        for (int j = 0; ini[i]->GetItemAt(j, k, v) && values.size() < 200; ++j)
            values.push_back(v);
    }
    if (values.empty())
        return;
    TInI out(0);
    size_t stored = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const bool lineBreak = values[i].find_first_of("\r\n") != std::string::npos;
        const int r = out.SetString("S", ("k" + std::to_string(i)).c_str(), values[i].c_str());
        Check(r == (lineBreak ? 0 : 1), lineBreak ? "SetString took a line break" : "SetString refused a parsed value");
        stored += r;
    }
    const std::string& path = ScratchPath();
    if (stored) {
        Check(out.Save(path.c_str()) == 1, "Save failed");
        TInI back(path.c_str(), 0);
        Check(back.GetCount() == 1 && back[0]->GetCount() == stored, "saved file holds other entries");
        for (size_t i = 0; i < values.size(); ++i) {
            const char* got = back.GetString("S", ("k" + std::to_string(i)).c_str(), nullptr);
            if (values[i].find_first_of("\r\n") == std::string::npos)
                Check(got && values[i] == got, "value changed by save and reload");
        }
    }

    // Saved as parsed (line breaks in values included), the file reads back
    // with no section or entry that was not there.
    Check(ini.Save(path.c_str()) == 1, "Save of the parsed text failed");
    TInI again(path.c_str(), 0);
    Check(again.GetCount() <= ini.GetCount() && EntryCount(again) <= EntryCount(ini),
          "saving added sections or entries");
    unlink(path.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);

    for (int mode = 0; mode < 3; ++mode) {
        TInI ini(mode);
        ini.Parse(text.c_str(), static_cast<int>(size));
        if (mode == 0)
            RoundTrip(ini);
        for (uint32_t i = 0; i < ini.GetCount(); ++i) {
            TInISection* s = ini[i];
            char* k;
            char* v;
            for (int j = 0; s->GetItemAt(j, k, v); ++j) {
                Check(ini.GetString(s->GetSectionName(), k, nullptr) != nullptr, "lookup of a parsed key failed");
                ini.GetInt(s->GetSectionName(), k, 0);
            }
        }
    }

    // As a file: the container reader and the whole-file string.
    const std::string& path = ScratchPath();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size)
            std::fwrite(data, 1, size, f);
        std::fclose(f);
        int result = 0;
        TStringImpl<char> s = TStringImpl<char>::FromFile(path.c_str(), &result);
        Check(result >= -3 && result <= 2, "bad load state");
        TInI ini(path.c_str(), 1);
        Check(ini.GetState() == result, "TInI and FromFile disagree");
        unlink(path.c_str());
    }
    if (size > 0) {
        if (FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb")) {
            int result = 0;
            TStringImpl<char> s = TStringImpl<char>::FromFile(f, &result);
            std::fclose(f);
        }
    }

    // Tokens over the same text.
    const char* p = text.c_str();
    char out[64];
    for (int guard = 0; p && guard < 4096; ++guard) {
        int len = sizeof out;
        p = TStringNextToken(p, out, len, ',', 1);
        Check(std::strlen(out) < sizeof out, "token not terminated");
    }
    return 0;
}
