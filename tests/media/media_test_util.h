// Helpers shared by the media tests: an FLV writer that captures its output,
// a test-side FLV tag walk, and the outside tools (ffmpeg, ffprobe).
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Flv_Package.h"
#include "MediaBytes.h"

namespace mediatest {

using Bytes = std::vector<uint8_t>;

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 4-byte big-endian NAL length followed by the unit.
inline Bytes LengthPrefixed(const Bytes& nal)
{
    Bytes out(4);
    PutBE32(out.data(), uint32_t(nal.size()));
    out.insert(out.end(), nal.begin(), nal.end());
    return out;
}

// n bytes: the NAL header byte, then a counting pattern.
inline Bytes Nal(uint8_t header, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + 3);
    if (n)
        b[0] = header;
    return b;
}

// A small avcC (one SPS, one PPS).
inline const Bytes& TestAvcC()
{
    static const Bytes avcc = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 1, 0, 2, 0x68, 0xCE};
    return avcc;
}

// A camera stream description; avcc must outlive it.
inline MediaInfo CameraInfo(uint8_t flags, uint16_t width, uint16_t height, uint16_t frameRate, uint32_t sampleRate,
                            uint8_t channels, const Bytes& avcc = TestAvcC())
{
    MediaInfo m;
    m.flags = flags;
    m.width = width;
    m.height = height;
    m.frameRate = frameRate;
    m.videoConfig = avcc.data();
    m.videoConfigLength = uint16_t(avcc.size());
    m.sampleRate = sampleRate;
    m.channels = channels;
    m.bitsPerSample = 16;
    m.samplesPerFrame = 1024;
    return m;
}

// An FLV writer whose sink appends to memory and logs every call; it fails
// the calls it is told to.
class FlvCapture : public Flv_Package {
public:
    struct Call {
        uint32_t length1;
        const void* part2;
        uint32_t length2;
    };

    int OnOutputData(const void* part1, uint32_t length1, const void* part2, uint32_t length2) override
    {
        calls.push_back({length1, part2, length2});
        if (failing > 0) {
            failing--;
            return -1;
        }
        const uint8_t* a = static_cast<const uint8_t*>(part1);
        out.insert(out.end(), a, a + length1);
        if (part2) {
            const uint8_t* b = static_cast<const uint8_t*>(part2);
            out.insert(out.end(), b, b + length2);
        }
        return 0;
    }
    // Everything, the buffer included.
    const Bytes& All()
    {
        Flush(nullptr);
        return out;
    }

    Bytes out;
    std::vector<Call> calls;
    int failing = 0;
};

struct FlvTag {
    uint8_t type;
    uint32_t timestamp;
    Bytes data;
};

// Walks an FLV byte stream independently of the reader under test: the
// 13-byte header, then tags whose trailers must match their sizes.
inline std::vector<FlvTag> WalkFlv(const Bytes& flv)
{
    std::vector<FlvTag> tags;
    EXPECT_GE(flv.size(), 13u);
    size_t pos = 13;
    while (pos + 11 <= flv.size()) {
        const uint8_t* h = flv.data() + pos;
        const uint32_t size = GetBE24(h + 1);
        if (pos + 11 + size + 4 > flv.size()) {
            ADD_FAILURE() << "tag at " << pos << " runs past the end";
            break;
        }
        EXPECT_EQ(size + 11, GetBE32(h + 11 + size)) << "trailer of the tag at " << pos;
        EXPECT_EQ(0u, GetBE24(h + 8)) << "stream id";
        tags.push_back({h[0], GetBE24(h + 4) | (uint32_t(h[7]) << 24), Bytes(h + 11, h + 11 + size)});
        pos += 11 + size + 4;
    }
    EXPECT_EQ(flv.size(), pos) << "bytes after the last tag";
    return tags;
}

// ---- outside tools ----

inline bool HaveTool(const char* name)
{
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a shell command and returns its standard output; *status gets the
// exit status.
inline std::string RunCommand(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0)
        out.append(chunk, n);
    const int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Makes an FLV file of H.264 (baseline, no B-frames) and stereo AAC with
// ffmpeg from lavfi testsrc and sine; extra goes before the output name
// (more options, or "-an" for video only / "-vn" for audio only).
inline bool MakeTestFlv(const std::string& path, double seconds, const std::string& extra = "")
{
    const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -f lavfi -i testsrc=size=320x240:rate=25 "
                            "-f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
                            std::to_string(seconds) +
                            " -c:v libx264 -profile:v baseline -bf 0 -pix_fmt yuv420p -g 25 -c:a aac -ac 2 -b:a 64k " +
                            extra + " -y '" + path + "' 2>&1";
    int status = -1;
    const std::string out = RunCommand(cmd, &status);
    if (status != 0)
        ADD_FAILURE() << cmd << "\n" << out;
    return status == 0;
}

#define MEDIA_REQUIRE_FFMPEG()                                                                        \
    do {                                                                                              \
        if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))                        \
            GTEST_SKIP() << "ffmpeg/ffprobe not installed (Debian package ffmpeg); test skipped";     \
    } while (0)

} // namespace mediatest
