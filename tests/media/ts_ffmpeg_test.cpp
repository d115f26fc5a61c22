// The MPEG-TS muxer against ffmpeg: an ffmpeg-made H.264 + AAC FLV, read by
// our FLV reader and muxed by us, is read by ffprobe with the right codecs,
// PTS = 90 x ms and no continuity errors, and decodes cleanly.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "FLV_Parser.h"
#include "base/test_util.h"
#include "media/ts_test_util.h"

using namespace mediatest;

namespace {

// FLV tags in, transport stream packets out to a file, as the recorded-media
// segment path does.
class FlvToTs : public FLV_Parser, public Mpeg_TS {
public:
    // A failed open is not reported here: out stays null and OnOutputData returns -1.
    explicit FlvToTs(const std::string& path) : out(std::fopen(path.c_str(), "wb")) {}
    ~FlvToTs() override
    {
        if (out)
            std::fclose(out);
    }
    int OnMediaInfo(MediaInfo* m) override
    {
        // Read when the parser reports the media info, so videoOnly has to be set before Parse.
        // The flag is cleared before SetParameter so that the muxer never hears of an audio
        // stream; OnAudioFrame then drops the audio tags.
        if (videoOnly)
            m->flags &= ~MEDIA_HAS_AUDIO;
        return SetParameter(*m);
    }
    int OnVideoFrame(uint8_t* data, uint32_t length, uint32_t ts) override
    {
        expect.push_back({'V', ts});
        return AddVideoFrame(data, length, 1, ts, nullptr);
    }
    int OnAudioFrame(uint8_t* data, uint32_t length, uint32_t ts) override
    {
        if (videoOnly)
            return 0;
        expect.push_back({'A', ts});
        return AddAudioFrame(data, length, ts);
    }
    int OnOutputData(const void* p1, uint32_t n1, const void* p2, uint32_t n2) override
    {
        // A short write counts as a failure. The second part is optional: null or zero length
        // means there is nothing more to write.
        if (!out || std::fwrite(p1, 1, n1, out) != n1)
            return -1;
        return p2 && n2 && std::fwrite(p2, 1, n2, out) != n2 ? -1 : 0;
    }
    FILE* out;
    bool videoOnly = false;
    // Kind ('V' or 'A') and FLV time in milliseconds of each frame handed to the muxer, in tag
    // order and before any 90 kHz scaling. The tests compare it with what ffprobe finds.
    std::vector<std::pair<char, uint32_t>> expect;
};

// Audio only: no AVC sequence header, so the stream is started by hand.
class AacToTs : public FlvToTs {
public:
    using FlvToTs::FlvToTs;
    int OnAudioFrame(uint8_t* data, uint32_t length, uint32_t ts) override
    {
        // SetParameter has to come before the first AddAudioFrame and must run once only, hence
        // the flag.
        if (!started) {
            SetParameter(CameraInfo(MEDIA_HAS_AUDIO, 0, 0, 0, 44100, 2));
            started = true;
        }
        expect.push_back({'A', ts});
        return AddAudioFrame(data, length, ts);
    }
    bool started = false;
};

class TsFfmpeg : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without the tools dir stays null and made stays false. SetUp asserts made, so no test
        // body gets to use a null dir.
        if (!HaveTool("ffmpeg") || !HaveTool("ffprobe"))
            return;
        dir = new t120test::TempDir("tsff_");
        // The muxer classifies an access unit by its first NAL unit, so the
        // encoder's SEI in front of the first IDR picture is left out.
        made = MakeTestFlv(dir->File("src.flv"), 5, "-flvflags no_sequence_end -bsf:v filter_units=remove_types=6") &&
               MakeTestFlv(dir->File("audio.flv"), 3, "-vn");
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        MEDIA_REQUIRE_FFMPEG();
        ASSERT_TRUE(made);
    }
    // ffprobe's packets of a TS file: type and PTS.
    static std::vector<std::pair<char, uint64_t>> Packets(const std::string& path)
    {
        std::vector<std::pair<char, uint64_t>> out;
        int status = -1;
        std::istringstream in(
            RunCommand("ffprobe -v error -show_entries packet=codec_type,pts -of csv=p=0 '" + path + "'", &status));
        EXPECT_EQ(0, status);
        std::string line;
        while (std::getline(in, line)) {
            // A line such as "video,3600" gives {'V', 3600}. A packet whose PTS is not a number
            // matches one field only and is dropped, which then shows as a missing entry in the
            // comparison. Fifteen letters and the terminator fill kind exactly.
            char kind[16] = {};
            unsigned long long pts = 0;
            if (std::sscanf(line.c_str(), "%15[a-z],%llu", kind, &pts) == 2)
                out.push_back({kind[0] == 'v' ? 'V' : 'A', pts});
        }
        return out;
    }
    static void ExpectCleanDecode(const std::string& path)
    {
        int status = -1;
        // The order of the redirections matters: stderr is first pointed at the pipe, then stdout
        // is discarded, so debug holds the log and not the packet list.
        const std::string debug = RunCommand("ffprobe -v debug -show_packets '" + path + "' 2>&1 >/dev/null", &status);
        EXPECT_EQ(0, status);
        EXPECT_EQ(std::string::npos, debug.find("Continuity check failed")) << "continuity errors";
        // Decodes everything and throws the pictures and samples away. At this log level a good
        // file prints nothing, so any text is a failure.
        const std::string errors = RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &status);
        EXPECT_EQ(0, status);
        EXPECT_EQ("", errors);
    }

    static t120test::TempDir* dir;
    static bool made;
};
t120test::TempDir* TsFfmpeg::dir = nullptr;
bool TsFfmpeg::made = false;

TEST_F(TsFfmpeg, RemuxedFlvIsReadAndDecoded)
{
    const std::string ts = dir->File("ours.ts");
    std::vector<std::pair<char, uint32_t>> frames;
    {
        // The inner scope ends the muxer before ffprobe runs: its destructor closes the file and
        // so flushes the last packets.
        FlvToTs mux(ts);
        ASSERT_EQ(0, mux.FLV_Parser::Parse(dir->File("src.flv").c_str(), 0, 0, 0));
        frames = mux.expect;
    }
    // Guards against comparing two nearly empty lists. Five seconds hold 125 pictures and about
    // 215 AAC frames (5 x 44100 / 1024), some 340 in all.
    ASSERT_GT(frames.size(), 300u);

    int status = -1;
    const std::string streams = RunCommand(
        "ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of default=nw=1 '" + ts + "'",
        &status);
    EXPECT_NE(std::string::npos, streams.find("codec_name=h264\nwidth=320\nheight=240\n")) << streams;
    EXPECT_NE(std::string::npos, streams.find("codec_name=aac\nsample_rate=44100\nchannels=2\n")) << streams;

    // Video is timed from the first picture, audio as given.
    uint32_t base = 0;
    for (const auto& f : frames)
        if (f.first == 'V') {
            base = f.second;
            break;
        }
    std::vector<std::pair<char, uint64_t>> expectV, expectA, gotV, gotA;
    // With a first picture at 80 ms, one at 120 ms is expected at (120 - 80) x 90 = 3600, while
    // audio at 120 ms is expected at 10800. The cast comes before the multiplication, so the
    // product is 64-bit.
    for (const auto& f : frames)
        (f.first == 'V' ? expectV : expectA).push_back({f.first, uint64_t(f.first == 'V' ? f.second - base : f.second) * 90});
    for (const auto& p : Packets(ts))
        (p.first == 'V' ? gotV : gotA).push_back(p);
    // Each kind is compared by itself, so the way audio and video interleave in the file does not
    // matter, but order and count within a kind do.
    EXPECT_EQ(expectV, gotV);
    EXPECT_EQ(expectA, gotA);
    ExpectCleanDecode(ts);
}

TEST_F(TsFfmpeg, VideoOnlyAndAudioOnly)
{
    const std::string video = dir->File("video.ts");
    {
        FlvToTs mux(video);
        mux.videoOnly = true;
        ASSERT_EQ(0, mux.FLV_Parser::Parse(dir->File("src.flv").c_str(), 0, 0, 0));
    }
    const std::vector<std::pair<char, uint64_t>> v = Packets(video);
    ASSERT_EQ(125u, v.size());
    EXPECT_EQ(0u, v[0].second);
    // The pictures are 40 ms apart, so the last of 125 is at 124 x 40 = 4960 ms, or 446400 ticks.
    EXPECT_EQ(124u * 40 * 90, v.back().second);
    ExpectCleanDecode(video);

    const std::string audio = dir->File("audio.ts");
    size_t frames = 0;
    {
        AacToTs mux(audio);
        ASSERT_EQ(0, mux.FLV_Parser::Parse(dir->File("audio.flv").c_str(), 0, 0, 0));
        frames = mux.expect.size();
    }
    const std::vector<std::pair<char, uint64_t>> a = Packets(audio);
    ASSERT_EQ(frames, a.size());
    // Three seconds give about 129 AAC frames. The check also makes sure that a[0] exists.
    ASSERT_GT(frames, 100u);
    EXPECT_EQ('A', a[0].first);
    ExpectCleanDecode(audio);
}

} // namespace
