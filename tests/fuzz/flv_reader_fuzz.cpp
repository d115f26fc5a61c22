// FLV files and camera stream descriptions come from outside: walk any bytes
// as an FLV file in scan and full mode (from the start and from a back
// pointer, over a range), feed what the full walk reports into the FLV
// writer, and decode the bytes as a stream description.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FLV_Parser.h"
#include "Flv_Package.h"
#include "MediaInfo.h"

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "flv_reader_fuzz: %s\n", what);
        std::abort();
    }
}

// A writer that checks and drops its output.
class NullFlv : public Flv_Package {
public:
    int OnOutputData(const void* part1, uint32_t length1, const void* part2, uint32_t length2) override
    {
        Check(length1 <= kBufferSize, "buffer output larger than the buffer");
        Check(part1 != nullptr, "no buffer");
        if (part2 && length2)
            sink ^= static_cast<const uint8_t*>(part2)[length2 - 1];
        total += uint64_t(length1) + (part2 ? length2 : 0);
        return 0;
    }
    uint64_t total = 0;
    uint8_t sink = 0;
};

class Walker : public FLV_Parser {
public:
    int OnFrameScaned(uint32_t, uint32_t start, uint32_t end, uint32_t) override
    {
        Check(end >= start + 15, "tag end before its header");
        Check(!scanned || start >= last, "scan went backwards");
        last = end;
        scanned++;
        return scanned > 100000;
    }
    int OnMediaInfo(MediaInfo* info) override
    {
        Check(info->videoConfig != nullptr || info->videoConfigLength == 0, "configuration without bytes");
        // Touch every configuration byte, so a pointer past the tag is caught.
        uint8_t x = 0;
        for (uint32_t i = 0; i < info->videoConfigLength; i++)
            x ^= info->videoConfig[i];
        out.SetParameter(*info);
        return x == 0x5A && info->width == 1 ? 1 : 0; // now and then a refusal
    }
    int OnVideoFrame(uint8_t* data, uint32_t length, uint32_t ts) override
    {
        int key = -1;
        out.AddVideoFrame(data, length, 1, ts, &key);
        out.AddVideoFrame(data, length, 0, ts, &key);
        return 0;
    }
    int OnAudioFrame(uint8_t* data, uint32_t length, uint32_t ts) override
    {
        out.AddAudioFrame(data, length, ts & 1 ? 0 : ts);
        return 0;
    }

    NullFlv out;
    uint32_t last = 0;
    uint32_t scanned = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 1 << 20)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    for (const int scanOnly : {1, 0}) {
        FILE* f = fmemopen(copy.data(), size, "rb");
        Check(f != nullptr, "fmemopen");
        Walker w;
        const int r = w.Parse(f, 0, 0, scanOnly);
        Check(r == 0 || r == -1 || r == -3, "parse result");
        // The same bytes from a back pointer in the middle, over a range.
        Walker part;
        const uint32_t start = uint32_t(size / 3) | 1;
        const int rp = part.Parse(f, start, uint32_t(size - size / 4), scanOnly);
        Check(rp == 0 || rp == -1 || rp == -3, "range parse result");
        std::fclose(f);
        w.out.Flush(nullptr);
        Check(w.out.total <= UINT32_MAX, "writer stream past 4 GiB");
    }

    // The bytes as a camera stream description: configurations lie inside.
    MediaInfo info;
    if (info.Decode(copy.data(), uint32_t(size))) {
        if (info.videoConfig)
            Check(info.videoConfig >= copy.data() &&
                      info.videoConfig + info.videoConfigLength <= copy.data() + size,
                  "video configuration outside the input");
        if (info.audioConfig)
            Check(info.audioConfig >= copy.data() &&
                      info.audioConfig + info.audioConfigLength <= copy.data() + size,
                  "audio configuration outside the input");
        NullFlv w;
        w.SetParameter(info);
    }
    return 0;
}
