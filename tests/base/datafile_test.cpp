// The enciphered data-file container as read by TInI and by
// TStringImpl::FromFile: states, checksum, size limit, plain fallbacks and
// non-seekable input. The containers are built here from the layout itself
// (header fields, key index (n + i) mod L, signed byte sum mod 2^32).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TCodec.h"
#include "TDebug.h"
#include "TInI.h"
#include "TString.h"
#include "base/test_util.h"

namespace {

using S = TStringImpl<char>;

// Each byte is widened as a signed value before it is added, so 0x80 adds 0xFFFFFF80 (-128 mod
// 2^32) whether plain char is signed or not. The sum itself is unsigned, which keeps the wrap well
// defined.
uint32_t SignedSum(const std::string& body)
{
    uint32_t sum = 0;
    for (char c : body)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    return sum;
}

// Lays out a 12-byte header and then the body: magic at 0, flag at 4, three filler bytes at 5,
// checksum at 8. The checksum is a parameter and is stored as given, without being compared with
// the body.
std::string Container(const std::string& body, uint8_t flag, uint32_t checksum)
{
    const char* key = T_DATA_FILE_DEFAULT_KEY;
    const size_t L = std::strlen(key);
    const size_t n = body.size();
    // The explicit length keeps the NUL as the fourth magic byte; a plain literal would end before
    // it.
    std::string out("vrl\0", 4);
    out += static_cast<char>(flag);
    out += std::string("\x07\x08\x09", 3);  // not read
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((checksum >> (8 * i)) & 0xFF);
    // The key position starts at n mod L, not at 0, so the same text enciphers differently when
    // its length changes. XOR undoes itself, so a reader applies the same step.
    for (size_t i = 0; i < n; ++i)
        out += static_cast<char>(body[i] ^ key[(n + i) % L]);
    return out;
}

// The sum is taken over the plain body, before enciphering.
std::string Container(const std::string& body, uint8_t flag = 0) { return Container(body, flag, SignedSum(body)); }

class DataFile : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp.path().empty());
        dir = tmp.path();
    }

    std::string Write(const char* name, const std::string& bytes) { return tmp.Write(name, bytes); }
    // Sets the length without writing data, so even an 8 GiB file takes next to no disk space
    // where sparse files are supported. The contents read as zeros and therefore carry no magic.
    std::string Sparse(const char* name, off_t size)
    {
        std::string path = tmp.File(name);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
        return path;
    }

    t120test::TempDir tmp{"datafile_test_"};
    std::string dir;
};

// Copies by length so that embedded NULs survive, and tells a missing buffer from an empty text.
std::string Bytes(const S& s) { return s.Data() ? std::string(s.Data(), static_cast<size_t>(s.Length())) : "<null>"; }

TEST_F(DataFile, ContainerReadsBackAsPlainText)
{
    // `body` is what FromFile must return; `value` is what TInI must find under [s] k.
    struct Case {
        const char* what;
        std::string body;
        uint8_t flag;
        int state;
        std::string value;
    };
    // A nonzero flag changes the reported state but not the deciphering. In the high-byte case the
    // ASCII part sums to 551 and the five high bytes to -41, giving 510; adding them as unsigned
    // would give 1790.
    const Case cases[] = {
        {"flag 0", "[s]\r\nk = v\r\n", 0, TFILE_CONTAINER, "v"},
        {"flag 5", "[s]\r\nk = v\r\n", 5, TFILE_CONTAINER_FLAG, "v"},
        {"flag 0xFF", "[s]\r\nk = v\r\n", 0xFF, TFILE_CONTAINER_FLAG, "v"},
        {"high bytes sum negative", "[s]\nk = \xE4\xF6\xFF\xFF\xFF\n", 0, TFILE_CONTAINER, "\xE4\xF6\xFF\xFF\xFF"},
        {"longer than the key", std::string("[s]\nk = ") + std::string(300, 'x') + "\n", 0, TFILE_CONTAINER,
         std::string(300, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Write("c.ini", Container(c.body, c.flag));

        TInI ini(0);
        EXPECT_EQ(ini.Open(path.c_str()), 1);
        EXPECT_EQ(ini.GetState(), c.state);
        EXPECT_EQ(std::string(ini.GetString("s", "k", "")), c.value);

        // Preset so that the check below depends on FromFile storing a code.
        int result = 99;
        S text = S::FromFile(path.c_str(), &result);
        EXPECT_EQ(result, c.state);
        EXPECT_EQ(Bytes(text), c.body);
        EXPECT_EQ(text.Count(), static_cast<int>(c.body.size()) + 1);
    }
}

TEST_F(DataFile, LibraryKeyStreamMatchesTheLayout)
{
    // The key stream the library offers builds the same container.
    std::string body = "[x]\nk = \x80\x81 v\n";
    std::string enc = body;
    // Enciphers `enc` in place and returns the sum of the plain text, so `body` has to stay a
    // separate, untouched copy.
    uint32_t sum = static_cast<uint32_t>(
        TEncryptBuffer(reinterpret_cast<uint8_t*>(&enc[0]), static_cast<uint32_t>(enc.size()), 0,
                       static_cast<uint32_t>(enc.size())));
    EXPECT_EQ(sum, SignedSum(body));
    EXPECT_EQ(Container(body).substr(12), enc);

    TEncryptedFileHeader h;
    h.flag = 3;
    h.checksum = 0x11223344;
    uint8_t raw[12];
    // Encode writes zeros into bytes 5 to 7, where Container puts 7, 8 and 9; readers accept both.
    h.Encode(raw);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 12), std::string("vrl\0\x03\0\0\0\x44\x33\x22\x11", 12));
    TEncryptedFileHeader d;
    EXPECT_TRUE(d.Decode(raw, 12));
    EXPECT_EQ(d.flag, 3);
    EXPECT_EQ(d.checksum, 0x11223344u);
    // One byte short of the header is refused, even though the magic is intact.
    EXPECT_FALSE(d.Decode(raw, 11));
    raw[2] = 'x';
    EXPECT_FALSE(d.Decode(raw, 12));
}

TEST_F(DataFile, FlippedByteIsAChecksumMismatch)
{
    // The log settings are shared by the whole process, so they are saved here and put back once
    // the damaged files have been read.
    TDebugSettings saved;
    TDebugGetSettings(&saved);
    // The record holds only a pointer to the name, so the text is copied before another file is
    // configured.
    std::string savedFile = saved.file ? saved.file : "";
    std::string log = dir + "/debug.log";
    TConfigDebug(0, T_DEBUG_POLICY_FILE, log.c_str());

    std::string body = "[s]\r\nk = value\r\n";
    std::string good = Container(body);
    // The container is 28 bytes long: 12 and 27 are the first and last body bytes, 8 and 11 the
    // lowest and highest checksum bytes. A change on either side of the comparison has to be
    // noticed.
    for (size_t at : {size_t(12), good.size() - 1, size_t(8), size_t(11)}) {
        SCOPED_TRACE(at);
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0x01);
        std::string path = Write("bad.ini", bad);

        TInI ini(0);
        // After a mismatch nothing of the text is kept: no entries, and lookups give the caller's
        // default.
        EXPECT_EQ(ini.Open(path.c_str()), 0);
        EXPECT_EQ(ini.GetState(), TFILE_CHECKSUM);
        EXPECT_EQ(ini.GetCount(), 0u);
        EXPECT_STREQ(ini.GetString("s", "k", "def"), "def");

        int result = 99;
        S text = S::FromFile(path.c_str(), &result);
        EXPECT_EQ(result, TFILE_CHECKSUM);
        EXPECT_FALSE(text.HasBuffer());
    }
    TConfigDebug(saved.level, saved.policy, savedFile.c_str());

    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    // The first case flipped body byte 0: the log names the sum of the
    // damaged text, then the stored one.
    uint32_t sum = SignedSum(body);
    std::string flipped = body;
    // Flipping a bit of the enciphered byte flips the same bit of the plain one: '[' (0x5B)
    // becomes 'Z' (0x5A). The sum drops from 1118 to 1117, so the log must contain "1117!=1118".
    flipped[0] = static_cast<char>(flipped[0] ^ 0x01);
    std::string want = "check sum err: " + std::to_string(SignedSum(flipped)) + "!=" + std::to_string(sum);
    EXPECT_NE(ss.str().find(want), std::string::npos) << ss.str();

    // A damaged magic is no container at all: the bytes are plain text.
    std::string notMagic = good;
    notMagic[0] = 'w';
    int result = 99;
    S text = S::FromFile(Write("plain.ini", notMagic).c_str(), &result);
    EXPECT_EQ(result, TFILE_PLAIN);
    EXPECT_EQ(Bytes(text), notMagic);
}

TEST_F(DataFile, SumWrapsModulo2To32)
{
    // 20 MiB of 0x80 sums to -128 * 20 Mi, beyond any 32-bit signed value.
    std::string body(20u << 20, '\x80');
    // The product is 2684354560, which needs 64 bits; its negative modulo 2^32 is 1610612736
    // (0x60000000).
    uint32_t sum = static_cast<uint32_t>(-(static_cast<int64_t>(128) * (20 << 20)) & 0xFFFFFFFFll);
    ASSERT_EQ(sum, SignedSum(body));
    std::string path = Write("big.dat", Container(body, 0, sum));
    int result = 99;
    S text = S::FromFile(path.c_str(), &result);
    EXPECT_EQ(result, TFILE_CONTAINER);
    EXPECT_EQ(text.Length(), static_cast<int>(body.size()));
    // A plain comparison keeps a failure from printing 20 MiB of text.
    EXPECT_TRUE(Bytes(text) == body);
}

TEST_F(DataFile, SizeLimit)
{
    struct Case {
        off_t size;
        int state;
    };
    // The limit itself is still accepted and one byte more is not. The 8 GiB size has 32 zero low
    // bits, so a size cut to 32 bits would look like an empty file.
    for (Case c : {Case{off_t(TFILE_MAX_SIZE) + 1, TFILE_TOO_LARGE}, Case{off_t(TFILE_MAX_SIZE), TFILE_PLAIN},
                   Case{off_t(1) << 33, TFILE_TOO_LARGE}}) {
        SCOPED_TRACE(c.size);
        std::string path = Sparse("sparse.dat", c.size);
        int result = 99;
        S text = S::FromFile(path.c_str(), &result);
        EXPECT_EQ(result, c.state);
        if (c.state == TFILE_PLAIN) {
            EXPECT_EQ(text.Count(), static_cast<int>(c.size) + 1);
        } else {
            EXPECT_FALSE(text.HasBuffer());
        }
        TInI ini(path.c_str(), 0);
        EXPECT_EQ(ini.GetState(), c.state);
        EXPECT_EQ(ini.GetCount(), 0u);
    }
}

TEST_F(DataFile, PlainFilesAndFailures)
{
    int result = 99;
    EXPECT_FALSE(S::FromFile((dir + "/absent").c_str(), &result).HasBuffer());
    EXPECT_EQ(result, TFILE_CANNOT_OPEN);
    // The cast selects the path overload; a bare nullptr would fit the FILE* one as well.
    EXPECT_FALSE(S::FromFile(static_cast<const char*>(nullptr), &result).HasBuffer());
    EXPECT_EQ(result, TFILE_CANNOT_OPEN);

    struct Case {
        const char* what;
        std::string bytes;
        int state;
        std::string text;
    };
    // The magic alone does not make a container: with fewer than 12 bytes the input is plain text.
    // Exactly 12 bytes are a container with an empty body and sum 0.
    const Case cases[] = {
        {"embedded NUL kept in the count", std::string("ab\0cd", 5), TFILE_PLAIN, std::string("ab\0cd", 5)},
        {"shorter than a header", std::string("vrl\0\x01", 5), TFILE_PLAIN, std::string("vrl\0\x01", 5)},
        {"eleven bytes", std::string("vrl\0\x01\0\0\0\0\0\0", 11), TFILE_PLAIN, std::string("vrl\0\x01\0\0\0\0\0\0", 11)},
        {"header only", Container(""), TFILE_CONTAINER, ""},
        {"empty file", "", TFILE_PLAIN, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Write("p.dat", c.bytes);
        S text = S::FromFile(path.c_str(), &result);
        EXPECT_EQ(result, c.state);
        // An empty file still gives a buffer, unlike the failed opens above.
        ASSERT_TRUE(text.HasBuffer());
        EXPECT_EQ(Bytes(text), c.text);
        EXPECT_EQ(text.Count(), static_cast<int>(c.text.size()) + 1);
    }
}

TEST_F(DataFile, NonSeekableInput)
{
    struct Case {
        std::string bytes;
        int state;
    };
    const std::string body = "[p]\nk = piped\n";
    for (const Case& c : {Case{Container(body, 1), TFILE_CONTAINER_FLAG}, Case{body, TFILE_PLAIN}}) {
        // A pipe can be read only once, so each reader gets its own: 0 is FromFile, 1 is TInI.
        for (int reader = 0; reader < 2; ++reader) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            std::thread writer([&] {
                ssize_t w = write(fds[1], c.bytes.data(), c.bytes.size());
                EXPECT_EQ(w, static_cast<ssize_t>(c.bytes.size()));
                // Closing the write end is what gives the reader its end of file.
                close(fds[1]);
            });
            // The stream takes over fds[0], so the fclose below also closes the descriptor.
            // FromFile and Read leave the stream open for the caller.
            FILE* f = fdopen(fds[0], "rb");
            ASSERT_NE(f, nullptr);
            if (reader == 0) {
                int result = 99;
                S text = S::FromFile(f, &result);
                EXPECT_EQ(result, c.state);
                EXPECT_EQ(Bytes(text), body);
            } else {
                TInI ini(0);
                EXPECT_EQ(ini.Read(f), 1);
                EXPECT_EQ(ini.GetState(), c.state);
                EXPECT_STREQ(ini.GetString("p", "k", ""), "piped");
            }
            // Joined before the read end is closed, since writing to a pipe without a reader
            // raises SIGPIPE.
            writer.join();
            std::fclose(f);
        }
    }
}

} // namespace
