// Base64 (checked against outside implementations), URL-safe Base64, the URL
// scrambler, percent encoding and the data-file key stream.
#include "TCodec.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_util.h"

namespace {

using t120test::TempDir;
using t120test::WriteFile;

// ---- helpers ----

bool HaveTool(const std::string& name)
{
    // The shell's exit status is 0 when it finds the command. The name goes in unquoted, so it has
    // to be a plain word.
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Prefers the fixed path and falls back to a search through PATH. An empty result means there is
// no interpreter, and callers then skip or choose another tool.
std::string Python()
{
    if (access("/usr/bin/python3", X_OK) == 0)
        return "/usr/bin/python3";
    return HaveTool("python3") ? "python3" : "";
}

// Runs a shell command and returns its standard output; ok is false when it
// could not run or exited non-zero.
std::string RunCommand(const std::string& cmd, bool* ok)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    // Appending by count keeps NUL bytes, which the raw SHA-1 digest may contain. The pipe is read
    // to its end before pclose, whose status decides ok.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *ok = pclose(p) == 0;
    return out;
}

// A final newline adds no extra entry, but an empty line in between is kept. The coreutils
// comparison needs this, because the empty sample encodes to an empty line.
std::vector<std::string> SplitLines(const std::string& s)
{
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// len carries the capacity in and the text length out. The buffer has to hold the padded text and
// a terminator: 4 bytes need 8 + 1, and 4 * 4 / 3 + 8 gives 13.
std::string Encode(const std::string& bytes)
{
    std::vector<char> out(bytes.size() * 4 / 3 + 8);
    int len = int(out.size());
    TBase64Encode(bytes.data(), int(bytes.size()), out.data(), len);
    return std::string(out.data(), size_t(len));
}

std::string Decode(const std::string& text)
{
    // Exactly the text's bytes, no terminator: the decoder must stay inside.
    std::unique_ptr<char[]> in(new char[text.size() + 1]);
    std::memcpy(in.get(), text.data(), text.size());
    std::vector<char> out(text.size() / 4 * 3 + 4);
    int len = int(out.size());
    // A length of 0 makes the decoder measure the text up to its terminator, as the decode table
    // below shows. An empty text must therefore be passed as a real terminated string, not as the
    // unset block.
    TBase64Decode(text.empty() ? "" : in.get(), int(text.size()), out.data(), len);
    return std::string(out.data(), size_t(len));
}

std::string UrlEncode(const std::string& bytes)
{
    std::vector<char> out(bytes.size() * 4 / 3 + 8);
    int len = int(out.size());
    TURLCrypto::URLBase64Encode(bytes.data(), int(bytes.size()), out.data(), &len);
    return std::string(out.data(), size_t(len));
}

// The decoder needs scratch for the text rounded up to a multiple of four, so 6 characters need 8
// bytes. Four bytes on top of the text size always cover that.
std::string UrlDecode(const std::string& text)
{
    std::vector<char> scratch(text.size() + 4);
    std::vector<char> out(text.size() / 4 * 3 + 4);
    int len = int(out.size());
    TURLCrypto::URLBase64Decode(text.data(), int(text.size()), out.data(), &len, scratch.data(),
                                uint32_t(scratch.size()));
    return std::string(out.data(), size_t(len));
}

// Random inputs of many lengths, small ones all covered, a few KB at the top.
std::vector<std::string> Samples()
{
    // The fixed seed gives the same samples in every run, so a failure at some length can be
    // reproduced.
    std::mt19937 rng(12345);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; n++)
        lengths.push_back(n);
    // Lengths come in neighbouring groups so that each remainder modulo 3, and with it each form
    // of padding, is met at larger sizes too: 3072 is divisible by 3, 3071 leaves 2 and 3073
    // leaves 1.
    for (size_t n : {100, 255, 256, 257, 1000, 3071, 3072, 3073, 4096, 5000})
        lengths.push_back(n);
    std::vector<std::string> out;
    for (size_t n : lengths) {
        std::string s(n, '\0');
        for (auto& c : s)
            c = char(rng());
        out.push_back(s);
    }
    out.push_back(std::string(48, '\xFF')); // all "/" in standard Base64
    out.push_back(std::string(48, '\xFB')); // "+" and "7"
    return out;
}


// ---- Base64 against outside references ----

TEST(Base64Reference, MatchesPythonStandardAndUrlSafe)
{
    const std::string py = Python();
    if (py.empty())
        GTEST_SKIP() << "python3 is not installed; install it to compare with Python's base64 module";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const auto samples = Samples();
    std::string files;
    for (size_t i = 0; i < samples.size(); i++) {
        const std::string f = dir.path() + "/in" + std::to_string(i);
        // Samples hold arbitrary bytes, including NUL, which could not be passed on a command
        // line. Only the quoted file names go there.
        WriteFile(f, samples[i]);
        files += " '" + f + "'";
    }
    const std::string script = dir.path() + "/ref.py";
    // Each file yields two lines, tagged S and U, so even the empty sample gives lines that are
    // not blank. The padding is stripped from the URL-safe form because UrlEncode writes none.
    WriteFile(script,
              "import base64, sys\n"
              "for f in sys.argv[1:]:\n"
              "    b = open(f, 'rb').read()\n"
              "    print('S' + base64.b64encode(b).decode())\n"
              "    print('U' + base64.urlsafe_b64encode(b).decode().rstrip('='))\n");
    bool ok = false;
    const auto lines = SplitLines(RunCommand(py + " '" + script + "'" + files, &ok));
    ASSERT_TRUE(ok);
    // Checked with ASSERT because the loop below indexes lines by 2 * i and 2 * i + 1 and would
    // otherwise run past the end on short output.
    ASSERT_EQ(lines.size(), samples.size() * 2);
    for (size_t i = 0; i < samples.size(); i++) {
        SCOPED_TRACE(::testing::Message() << "length " << samples[i].size());
        const std::string std64 = lines[2 * i].substr(1);
        const std::string url64 = lines[2 * i + 1].substr(1);
        EXPECT_EQ(Encode(samples[i]), std64);
        EXPECT_EQ(Decode(std64), samples[i]);
        EXPECT_EQ(UrlEncode(samples[i]), url64);
        EXPECT_EQ(UrlDecode(url64), samples[i]);
    }
}

TEST(Base64Reference, MatchesCoreutilsBase64)
{
    if (!HaveTool("base64"))
        GTEST_SKIP() << "coreutils base64 is not installed";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const auto samples = Samples();
    std::string cmd;
    for (size_t i = 0; i < samples.size(); i++) {
        const std::string f = dir.path() + "/in" + std::to_string(i);
        WriteFile(f, samples[i]);
        // -w0 turns off line wrapping, which would split long samples over several lines. It also
        // leaves out the final newline, so echo supplies one per sample. The && chain stops at the
        // first failure, which RunCommand then reports through ok.
        cmd += "base64 -w0 '" + f + "' && echo && ";
    }
    // Completes the && left dangling by the last sample.
    cmd += "true";
    bool ok = false;
    const auto lines = SplitLines(RunCommand(cmd, &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(lines.size(), samples.size());
    for (size_t i = 0; i < samples.size(); i++) {
        SCOPED_TRACE(::testing::Message() << "length " << samples[i].size());
        EXPECT_EQ(Encode(samples[i]), lines[i]);
        EXPECT_EQ(Decode(lines[i]), samples[i]);
    }
}

// The WebSocket accept key: Base64 of the SHA-1 of the client key and the
// protocol GUID, with the digest made by OpenSSL.
TEST(Base64Reference, WebSocketAcceptKeySample)
{
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_EQ(Decode(key), "the sample nonce");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string f = dir.path() + "/accept";
    WriteFile(f, key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    std::string digest;
    bool ok = false;
    // Either tool writes the digest as 20 raw bytes, not as hex text, since the Base64 step works
    // on the bytes themselves.
    if (HaveTool("openssl")) {
        digest = RunCommand("openssl dgst -sha1 -binary '" + f + "'", &ok);
    } else if (!Python().empty()) {
        digest = RunCommand(Python() + " -c \"import hashlib,sys; sys.stdout.buffer.write(hashlib.sha1(open(sys.argv[1],'rb')"
                                ".read()).digest())\" '" + f + "'",
                     &ok);
    } else {
        GTEST_SKIP() << "neither openssl nor python3 is installed to compute SHA-1";
    }
    ASSERT_TRUE(ok);
    // 20 bytes are six groups of three and two bytes over, so the expected text has 7 * 4 = 28
    // characters and ends in a single "=".
    ASSERT_EQ(digest.size(), 20u);
    EXPECT_EQ(Encode(digest), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// ---- Base64 sizes and stops ----

TEST(Base64, EncodeSizesAndCapacity)
{
    // cap goes in through len and outLen is what must come back. The padded text needs one byte
    // more than its length: "abc" gives 4 characters, works with 5 and is refused with 4. A null
    // output asks for a size instead and ignores cap: the padded length plus 2, so 6 for three
    // bytes and 10 for four.
    struct Case {
        const char* in;
        int n;
        int cap;
        bool nullOut;
        int outLen;
        const char* text;
    } cases[] = {
        {"abc", 3, 5, false, 4, "YWJj"},     {"a", 1, 5, false, 4, "YQ=="},     {"ab", 2, 5, false, 4, "YWI="},
        {"abcd", 4, 9, false, 8, "YWJjZA=="}, {"abc", 3, 4, false, 0, ""},        {"abcd", 4, 8, false, 0, ""},
        {"abc", 3, 0, true, 6, nullptr},       {"abcd", 4, 100, true, 10, nullptr}, {"abc", 0, 5, false, 0, ""},
        {"abc", -1, 5, false, 0, ""},          {nullptr, 3, 5, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.in ? c.in : "NULL") << " n " << c.n << " cap " << c.cap);
        char out[16];
        std::memset(out, '#', sizeof out);
        int len = c.cap;
        TBase64Encode(c.in, c.n, c.nullOut ? nullptr : out, len);
        EXPECT_EQ(len, c.outLen);
        // The null-output cases wrote nothing to compare, and their cap of 100 would index outside
        // out. In the other cases a refused call must still leave an empty terminated string.
        if (!c.nullOut) {
            EXPECT_STREQ(out, c.text);
            EXPECT_EQ(out[c.cap], '#'); // never past the capacity
        }
    }
    // A capacity of 0 is never written to.
    char one = '#';
    // With no capacity there is no room even for the terminator, so the byte must keep its mark.
    int len = 0;
    TBase64Encode("abc", 3, &one, len);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(one, '#');
}

TEST(Base64, DecodeStopsAtTheEndOfTheAlphabetRun)
{
    // An n of 0 means the length is measured from the text; a positive n limits it. Six characters
    // of "YWJjZGVm" make one full group and two characters over, hence 3 + 1 = 4 bytes. A null
    // output returns a size of three bytes per group plus one: 4 for one group, 7 for two.
    struct Case {
        std::string in;
        int n;
        int cap;
        bool nullOut;
        int outLen;
        std::string bytes;
    } cases[] = {
        {"YWJj", 0, 4, false, 3, "abc"},
        {"YWJj", 4, 4, false, 3, "abc"},
        {"YWJj", 4, 3, false, 0, ""}, // needs size + 1
        {"YQ==", 0, 8, false, 1, "a"},
        {"YWI=", 0, 8, false, 2, "ab"},
        {"YWI", 0, 8, false, 2, "ab"}, // padding is optional
        {"Y", 0, 8, false, 0, ""},     // a single final character gives nothing
        {"YWJjZ", 0, 8, false, 3, "abc"},
        {"YW=Jj", 0, 8, false, 1, "a"},
        {std::string("YW\x80Jj"), 0, 8, false, 1, "a"},
        {"YW Jj", 0, 8, false, 1, "a"},
        {std::string("YW\0Jj", 5), 5, 8, false, 1, "a"},
        {"YWJjZGVm", 4, 8, false, 3, "abc"}, // n shorter than the run
        {"YWJjZGVm", 6, 8, false, 4, "abcd"},
        {"YWJj", 0, 0, true, 4, ""},
        {"YWJjZGVm", 0, 0, true, 7, ""},
        {"", 0, 8, false, 0, ""},
        {"", 0, 1, false, 0, ""},
        {"====", 0, 8, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "'" << c.in << "' n " << c.n << " cap " << c.cap);
        std::vector<char> in(c.in.begin(), c.in.end());
        // The terminator is needed by the cases with n 0. Copying from a std::string also keeps
        // the NUL inside the "YW\0Jj" case.
        in.push_back(0);
        char out[16];
        std::memset(out, '#', sizeof out);
        int len = c.cap;
        TBase64Decode(in.data(), c.n, c.nullOut ? nullptr : out, len);
        EXPECT_EQ(len, c.outLen);
        if (!c.nullOut) {
            EXPECT_EQ(std::string(out, size_t(len)), c.bytes);
            if (c.cap > 0) {
                EXPECT_EQ(out[len], 0); // terminated after the bytes
            }
            EXPECT_EQ(out[c.cap], '#');
        }
    }
    int len = 8;
    char out[8];
    TBase64Decode(nullptr, 4, out, len);
    EXPECT_EQ(len, 0);
}

TEST(Base64, DecodingStaysInsideAnUnterminatedText)
{
    // A heap block of exactly the text (ASan reports any read past it).
    for (const std::string text : {"YWJj", "YWJjZA", "YWJjZGVmZ2g"}) {
        SCOPED_TRACE(text);
        // This block has no spare byte at all. The three texts have 4, 6 and 11 characters, so
        // they end in a full group, in two characters and in three.
        std::unique_ptr<char[]> in(new char[text.size()]);
        std::memcpy(in.get(), text.data(), text.size());
        char out[16];
        int len = sizeof out;
        TBase64Decode(in.get(), int(text.size()), out, len);
        EXPECT_EQ(std::string(out, size_t(len)), Decode(text));
    }
}

// ---- URL-safe Base64 ----

TEST(UrlSafeBase64, ReplacesTheUrlUnsafeCharactersAndDropsPadding)
{
    // The first three bytes split into the 6-bit values 62, 62, 63 and 63, the two whose
    // characters differ between the alphabets: "+" becomes "-" and "/" becomes "_".
    const std::string bytes("\xfb\xef\xff\x3e", 4); // standard: "++//Pg=="
    ASSERT_EQ(Encode(bytes), "++//Pg==");
    EXPECT_EQ(UrlEncode(bytes), "--__Pg");
    EXPECT_EQ(UrlDecode("--__Pg"), bytes);
    EXPECT_EQ(UrlDecode("--__Pg=="), bytes); // padding still accepted
    EXPECT_EQ(UrlEncode(std::string("\xfb\xff\xbf", 3)), "-_-_");

    // Capacity as for the standard encoder: the padded text must fit.
    char out[8];
    // The unpadded result "YWJjZA" would fit in 8 bytes, but the padded form takes 8 characters
    // plus a terminator, so the call is refused.
    int len = 8;
    TURLCrypto::URLBase64Encode("abcd", 4, out, &len);
    EXPECT_EQ(len, 0);
    len = 0;
    TURLCrypto::URLBase64Encode("abcd", 4, nullptr, &len);
    EXPECT_EQ(len, 10);
}

TEST(UrlSafeBase64, DecodeNeedsScratchAndReadsNoUninitialisedMemory)
{
    char scratch[8];
    char out[16];
    // Scratch must hold the text rounded up to four characters, with no byte for a terminator: 4
    // characters pass with 4 bytes, while 6 pass with 8 and fail with 7. Refused calls and a
    // negative n give length 0 and still terminate the output.
    struct Case {
        const char* in;
        int n;
        uint32_t scratchSize;
        int outLen;
    } cases[] = {
        {"YWJj", 4, 4, 3}, {"YWI", 3, 4, 2}, {"YWJjZA", 6, 8, 4}, {"YWJjZA", 6, 7, 0}, {"YWJjZ", 5, 4, 0},
        {"", 0, 8, 0},     {"YWJj", -1, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in << " n " << c.n << " scratch " << c.scratchSize);
        // Scratch full of alphabet characters: a decoder that read past the
        // n characters it was given would pick them up.
        std::memset(scratch, 'A', sizeof scratch);
        std::memset(out, '#', sizeof out);
        int len = sizeof out;
        TURLCrypto::URLBase64Decode(c.in, c.n, out, &len, scratch, c.scratchSize);
        EXPECT_EQ(len, c.outLen);
        EXPECT_EQ(out[len], 0);
    }
}

// ---- URL scrambler ----

bool UrlSafeText(const char* s)
{
    // An empty text passes, so the caller checks Ok() first.
    for (; *s; s++) {
        const char c = *s;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

// SetKey changes static state that outlasts a test. Restoring the built-in key in TearDown also
// covers a test that an ASSERT ends early, so the fixed texts do not depend on test order.
class UrlCrypto : public ::testing::Test {
protected:
    void TearDown() override { TURLCrypto::SetKey(nullptr); }
};

TEST_F(UrlCrypto, KnownTextsWithTheBuiltInKey)
{
    // Names as the media store and the page data have them on disk.
    struct Case {
        const char* name;
        // Lengths follow unpadded Base64: 5 bytes give 7 characters, 12 give 16 and the 23 bytes
        // of the last name give 31.
        const char* text;
    } cases[] = {
        {"a", "GA"},
        {"ab", "GB0"},
        {"abc", "GB3b"},
        {"admin", "GBvV1xc"},
        {"Conference 1", "OhDW2BwN3dAaGpiP"},
        {"M\xC3\xBCller & S\xC3\xB6hne/\xC3\xA4\xC3\xB6\xC3\xBC", "NLwE0hUayp5fX-t9zxfW21a8HH3PvAQ"},
    };
    uint8_t key[4];
    // Confirms that the built-in key is in force, since the texts above hold for that key alone.
    TURLCrypto::GetKey(key);
    EXPECT_EQ(std::memcmp(key, TURLCrypto::kDefaultKey, 4), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument selects the direction: 1 scrambles a name, 0 recovers it.
        TURLCrypto enc(c.name, 1);
        ASSERT_TRUE(enc.Ok());
        EXPECT_STREQ(enc, c.text);
        EXPECT_EQ(enc.Length(), std::strlen(c.text));
        TURLCrypto dec(c.text, 0);
        ASSERT_TRUE(dec.Ok());
        EXPECT_STREQ(dec, c.name);
    }
}

TEST_F(UrlCrypto, RoundTripsEveryNameLengthThatFits)
{
    std::mt19937 rng(7);
    // Starts at 1 because an empty name is a failure, which the next test covers.
    for (uint32_t n = 1; n <= TURLCrypto::kMaxName; n++) {
        std::string name(n, '\0');
        for (auto& c : name)
            c = char(rng());
        // Random names can contain NUL bytes, so the length is passed explicitly here, and the
        // decoded name is compared by length further down.
        TURLCrypto enc(name.data(), n, 1);
        ASSERT_TRUE(enc.Ok()) << n;
        ASSERT_TRUE(UrlSafeText(enc)) << n;
        ASSERT_EQ(enc.Length(), std::strlen(enc));
        TURLCrypto again(name.data(), n, 1);
        ASSERT_STREQ(enc, again); // deterministic
        TURLCrypto dec(enc, 0);
        ASSERT_EQ(dec.Length(), n);
        ASSERT_EQ(std::string(static_cast<const char*>(dec), n), name);
    }
}

TEST_F(UrlCrypto, ResultsThatWouldBeEmptyAreFailures)
{
    const std::string big(5000, 'x');
    const std::string as(1024, 'A');
    // A len of 0 means the length is taken from the C string, so the "long C" cases are measured
    // as 5000 characters. For the texts of "A", 1022 characters are 255 groups and two over, which
    // decode to 765 + 1 = 766 bytes; 1024 decode to 768.
    struct Case {
        const char* what;
        const char* s;
        uint32_t len;
        int encrypt;
    } cases[] = {
        {"NULL name", nullptr, 0, 1},
        {"empty name", "", 0, 1},
        {"766 bytes", big.c_str(), 766, 1},
        {"1024 bytes", big.c_str(), 1024, 1},
        {"1025 bytes", big.c_str(), 1025, 1},
        {"long C string", big.c_str(), 0, 1},
        {"NULL text", nullptr, 0, 0},
        {"empty text", "", 0, 0},
        {"one character", "A", 0, 0},
        {"no alphabet", "!!!!", 0, 0},
        {"text over 1024", big.c_str(), 1025, 0},
        // Decodes to 766-768 bytes: more than Encrypt ever writes.
        {"text of 1022", as.c_str(), 1022, 0},
        {"text of 1024", as.c_str(), 1024, 0},
        {"long C text", big.c_str(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TURLCrypto r(c.s, c.len, c.encrypt);
        EXPECT_FALSE(r.Ok());
        EXPECT_EQ(r.Length(), 0u);
        EXPECT_EQ(static_cast<const char*>(r), nullptr); // never "", callers build paths from it
    }
    // A failure after a success clears the old result.
    TURLCrypto r("name", 1);
    ASSERT_TRUE(r.Ok());
    // Encrypt returns the length of the new text, so 0 signals failure. The same object must be
    // usable again afterwards, as the next call shows.
    EXPECT_EQ(r.Encrypt(big.c_str(), 800), 0u);
    EXPECT_EQ(static_cast<const char*>(r), nullptr);
    const uint32_t n = r.Encrypt("name");
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(n, std::strlen(r));
}

TEST_F(UrlCrypto, KeyIsASetting)
{
    // Copied into a string at once, because the temporary and its text are gone at the end of this
    // statement.
    const std::string builtIn = static_cast<const char*>(TURLCrypto("Conference 1", 1));
    const uint8_t other[4] = {1, 2, 3, 4};
    TURLCrypto::SetKey(other);
    uint8_t key[4];
    TURLCrypto::GetKey(key);
    EXPECT_EQ(std::memcmp(key, other, 4), 0);
    TURLCrypto enc("Conference 1", 1);
    ASSERT_TRUE(enc.Ok());
    EXPECT_NE(std::string(enc), builtIn);
    EXPECT_STREQ(TURLCrypto(enc, 0), "Conference 1");
    // A text made with one key must not give the name back under another, so changing the key
    // makes names stored earlier unreadable until the old key is set again.
    EXPECT_STRNE(TURLCrypto(builtIn.c_str(), 0), "Conference 1");
    TURLCrypto::SetKey(nullptr);
    EXPECT_EQ(std::string(TURLCrypto("Conference 1", 1)), builtIn);
}

// ---- Percent encoding ----

TEST(PercentEncoding, EncodesTheReservedAndNonAsciiBytes)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a b&c<d>", "a%20b%26c%3Cd%3E"},
        {"\xE4", "%E4"},
        {"\"'%", "%22%27%25"},
        {"\x01\x1f\x7f\x80\xff", "%01%1F%7F%80%FF"},
        {"AZaz09-_.~/?=:,;#!*()$@", "AZaz09-_.~/?=:,;#!*()$@"},
        {"a+b", "a%2Bb"},  // a bare "+" would come back as a space
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        URLString u(c.in, true);
        EXPECT_STREQ(u, c.out);
        // An empty input still owns an empty text. Only a null input, tested below, has a null
        // Text(), while its conversion to a C string gives "" so that it can be used as one.
        ASSERT_NE(u.Text(), nullptr);
    }
    URLString none(nullptr, true);
    EXPECT_EQ(none.Text(), nullptr);
    EXPECT_STREQ(none, "");
    URLString empty;
    EXPECT_STREQ(empty, "");
    // Replacing the text frees the old one (ASan reports a leak otherwise).
    URLString u("a b", true);
    EXPECT_STREQ(u.Encode("c d"), "c%20d");
    EXPECT_EQ(u.Encode(nullptr), nullptr);
}

TEST(PercentEncoding, DecodeReversesEncodeForEveryByte)
{
    std::string all;
    // Starts at 1 because a zero byte would end the C string.
    for (int c = 1; c < 256; c++)
        all += char(c);
    URLString enc(all.c_str(), true);
    URLString dec(enc, false);
    EXPECT_EQ(std::string(dec), all);
    // "+" travels as %2B and the space as %20, so the decoder's rule that a bare "+" means a space
    // does not touch the original plus sign.
    EXPECT_STREQ(URLString(URLString("a+b c", true), false), "a+b c");
}

TEST(PercentEncoding, UrlDecodeInPlace)
{
    // A len of -1 is this table's own mark for the whole text and is replaced before the call. In
    // "%%41" the first "%" is not followed by two hex digits, so it stays and decoding resumes at
    // the next one, giving "%A".
    struct Case {
        std::string in;
        int len;
        std::string out;
    } cases[] = {
        {"a+b%41%4", -1, "a bA%4"},
        {"%6a%6A", -1, "jj"},
        {"%zz%", -1, "%zz%"},
        {"%%41", -1, "%A"},
        {"%g1%1g", -1, "%g1%1g"},
        {"%41", 2, "%4"}, // both digits must lie within len
        {"%41", 3, "A"},
        {"++", -1, "  "},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // The "#" stands just after the text so that a write beyond len can be seen. For
        // "a+b%41%4", 8 bytes shrink to 6, and the 2 left over must be zero.
        std::string buf = c.in + "#";
        const int len = c.len < 0 ? int(c.in.size()) : c.len;
        const int n = URLString::URLDecode(&buf[0], len);
        EXPECT_EQ(n, int(c.out.size()));
        EXPECT_EQ(buf.substr(0, size_t(n)), c.out);
        for (int i = n; i < len; i++)
            EXPECT_EQ(buf[size_t(i)], '\0') << i; // freed bytes are cleared
        EXPECT_EQ(buf.substr(size_t(len)), c.in.substr(size_t(len)) + "#"); // nothing past len
    }
    EXPECT_EQ(URLString::URLDecode(nullptr, 4), 0);
    URLString d("a+b%41%4", false);
    EXPECT_STREQ(d, "a bA%4");
}

TEST(PercentEncoding, CharToNum)
{
    const std::string digits = "0123456789abcdef", upper = "ABCDEF";
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(URLString::CharToNum(digits[size_t(i)]), i);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(URLString::CharToNum(upper[size_t(i)]), 10 + i);
    // Mostly the direct neighbours of the valid ranges: "/" and ":" around the digits, "@" and "`"
    // before the letters, "G" and "g" after them. '\xff' is negative where char is signed.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'})
        EXPECT_EQ(URLString::CharToNum(c), -1) << int(c);
}

// ---- Data-file key stream ----

class KeyStream : public ::testing::Test {
protected:
    // The key set by TSetDataFileKey stays in force after a test, so the default is put back for
    // the next one.
    void TearDown() override { TSetDataFileKey(nullptr); }

    // Reseeded on each call, so the same n always gives the same bytes.
    static std::vector<uint8_t> Random(size_t n)
    {
        std::mt19937 rng(99);
        std::vector<uint8_t> v(n);
        for (auto& b : v)
            b = uint8_t(rng());
        return v;
    }
    // Each byte counts as signed, so 0x7F adds 127 and 0x80 subtracts 128. The addition is done
    // unsigned because overflow of a signed int is undefined, while unsigned arithmetic wraps.
    static int SignedSum(const std::vector<uint8_t>& v, int start = 0)
    {
        uint32_t s = uint32_t(start);
        for (uint8_t b : v)
            s += uint32_t(int32_t(int8_t(b)));
        return int(s);
    }
};

TEST_F(KeyStream, XorsWithTheKeyFromTheOffset)
{
    const std::string key = T_DATA_FILE_DEFAULT_KEY;
    // The loop below uses 85 as the modulus, so a default key of another length has to stop the
    // test here.
    ASSERT_EQ(key.size(), 85u);
    // 84 and 85 lie on either side of the key's end. UINT32_MAX checks that the position does not
    // wrap at 32 bits: its remainder is 0, and the next byte must use key index 1, where a wrapped
    // position would use index 0 again.
    for (uint32_t offset : {0u, 3u, 84u, 85u, 1000u, UINT32_MAX}) {
        SCOPED_TRACE(offset);
        // XOR with zero leaves the key byte itself, so the buffer shows directly which part of the
        // key was used.
        std::vector<uint8_t> zeros(200, 0);
        const int sum = TDecryptBuffer(zeros.data(), uint32_t(zeros.size()), 0, offset);
        EXPECT_EQ(sum, SignedSum(zeros)); // the sum of the deciphered bytes
        for (size_t i = 0; i < zeros.size(); i++)
            ASSERT_EQ(zeros[i], uint8_t(key[(uint64_t(offset) + i) % 85])) << i;
    }
}

TEST_F(KeyStream, RoundTripAndChecksum)
{
    const auto plain = Random(1000);
    auto body = plain;
    const uint32_t n = uint32_t(body.size());
    // Both directions sum the plain bytes, encryption before the XOR and decryption after it,
    // which is why the two results must be equal.
    const int sum = TEncryptBuffer(body.data(), n, 0, n);
    EXPECT_EQ(sum, SignedSum(plain));
    EXPECT_NE(body, plain);
    EXPECT_EQ(TDecryptBuffer(body.data(), n, 0, n), sum);
    EXPECT_EQ(body, plain);
    // With no buffer or no length there is nothing to add, and the starting sum of 5 comes back
    // unchanged.
    EXPECT_EQ(TDecryptBuffer(nullptr, 10, 5, 0), 5);
    EXPECT_EQ(TDecryptBuffer(body.data(), 0, 5, 0), 5);
}

TEST_F(KeyStream, PiecesGiveTheSameBytesAndSumAsOneGo)
{
    const auto plain = Random(1000);
    const uint32_t n = uint32_t(plain.size());
    auto whole = plain;
    TEncryptBuffer(whole.data(), n, 0, n);
    const auto cipher = whole;
    const int sum = TDecryptBuffer(whole.data(), n, 0, n);
    // Cuts at 0 and 1000 leave one piece empty, and 84 to 86 fall around the length of the key.
    for (uint32_t cut : {0u, 1u, 84u, 85u, 86u, 500u, 999u, 1000u}) {
        SCOPED_TRACE(cut);
        auto parts = cipher;
        int s = TDecryptBuffer(parts.data(), cut, 0, n);
        // Continuing needs both the sum so far and an offset moved on by cut. Without the second,
        // this piece would start again at the first piece's key position.
        s = TDecryptBuffer(parts.data() + cut, n - cut, s, n + cut);
        EXPECT_EQ(s, sum);
        EXPECT_EQ(parts, whole);
    }
}

TEST_F(KeyStream, SumWrapsLikeA32BitInt)
{
    std::vector<uint8_t> plain(10, 0x7F);
    auto body = plain;
    TEncryptBuffer(body.data(), 10, 0, 0);
    // Ten bytes of 127 add 1270, which takes INT_MAX round to -2147482379. The case below goes the
    // other way: ten times -128 takes INT_MIN round to 2147482368.
    EXPECT_EQ(TDecryptBuffer(body.data(), 10, INT_MAX, 0), int(uint32_t(INT_MAX) + 1270u));
    std::vector<uint8_t> low(10, 0x80);
    EXPECT_EQ(TEncryptBuffer(low.data(), 10, INT_MIN, 0), int(uint32_t(INT_MIN) - 1280u));
}

TEST_F(KeyStream, KeyIsASetting)
{
    // With a key of one character every offset selects the same byte, so the result is 'k'
    // wherever the stream starts.
    ASSERT_TRUE(TSetDataFileKey("k"));
    std::vector<uint8_t> zeros(4, 0);
    TDecryptBuffer(zeros.data(), 4, 0, 7);
    EXPECT_EQ(zeros, std::vector<uint8_t>(4, 'k'));

    // 255 characters is the longest key accepted. A refused key must leave the previous one in
    // force, which the next decryption shows.
    EXPECT_FALSE(TSetDataFileKey(std::string(256, 'z').c_str()));
    zeros.assign(4, 0);
    TDecryptBuffer(zeros.data(), 4, 0, 0);
    EXPECT_EQ(zeros, std::vector<uint8_t>(4, 'k')); // unchanged
    ASSERT_TRUE(TSetDataFileKey(std::string(255, 'z').c_str()));

    // A null key counts as success and brings back the default key.
    ASSERT_TRUE(TSetDataFileKey(nullptr));
    zeros.assign(1, 0);
    TDecryptBuffer(zeros.data(), 1, 0, 0);
    EXPECT_EQ(zeros[0], uint8_t(T_DATA_FILE_DEFAULT_KEY[0]));
}

} // namespace
