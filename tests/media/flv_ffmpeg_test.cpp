// The FLV reader and writer against ffmpeg: the reader on ffmpeg-made files
// reports what ffprobe reports, and a stream remuxed through our writer is
// read by ffprobe with the right codecs, timestamps and duration and decodes
// cleanly. Source media is made here with lavfi testsrc and sine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "FLV_Parser.h"
#include "MediaFileWriter.h"
#include "base/test_util.h"
#include "media/media_test_util.h"

using namespace mediatest;

namespace {

struct Packet {
    char type; // 'V' or 'A'
    uint32_t dts;
    uint32_t size;
    uint64_t pos;
    // pos stays out of the comparison: frames from a full walk carry 0 there, and a remuxed file
    // moves its tags. The reader test compares positions separately.
    bool operator==(const Packet& o) const { return type == o.type && dts == o.dts && size == o.size; }
};

std::ostream& operator<<(std::ostream& os, const Packet& p)
{
    // gtest prints the elements of unequal vectors through this, for example V@40:812 for a video
    // packet of 812 bytes at 40 ms.
    return os << p.type << "@" << p.dts << ":" << p.size;
}

// ffprobe prints one comma-separated line per packet. A line that does not yield four fields, such
// as one with N/A for dts, fails the calling test and adds no packet.
std::vector<Packet> ProbePackets(const std::string& path)
{
    std::vector<Packet> out;
    int status = -1;
    const std::string csv =
        RunCommand("ffprobe -v error -show_entries packet=codec_type,dts,size,pos -of csv=p=0 '" + path + "'", &status);
    EXPECT_EQ(0, status) << csv;
    std::istringstream in(csv);
    std::string line;
    while (std::getline(in, line)) {
        char kind[16] = {};
        unsigned dts = 0, size = 0;
        unsigned long long pos = 0;
        if (std::sscanf(line.c_str(), "%15[a-z],%u,%u,%llu", kind, &dts, &size, &pos) == 4)
            out.push_back({std::string(kind) == "video" ? 'V' : 'A', dts, size, pos});
        else
            ADD_FAILURE() << "ffprobe line: " << line;
    }
    return out;
}

std::string Probe(const std::string& path, const std::string& entries)
{
    int status = -1;
    const std::string out =
        RunCommand("ffprobe -v error -show_entries " + entries + " -of default=nw=1 '" + path + "'", &status);
    EXPECT_EQ(0, status);
    return out;
}

class Collect : public FLV_Parser {
public:
    int OnFrameScaned(uint32_t type, uint32_t start, uint32_t, uint32_t ts) override
    {
        // Script tags are dropped to match ffprobe's packet list. start is the position of the
        // 4-byte back pointer in front of the tag, while ffprobe reports the tag itself: a first
        // tag scanned at 9 is stored with pos 13. The size stays 0, so these entries cannot be
        // compared with ==.
        if (type == 8 || type == 9)
            scanned.push_back({type == 9 ? 'V' : 'A', ts, 0, uint64_t(start) + 4});
        return 0;
    }
    int OnMediaInfo(MediaInfo* m) override
    {
        infos++;
        info = *m;
        return 0;
    }
    int OnVideoFrame(uint8_t*, uint32_t length, uint32_t ts) override
    {
        frames.push_back({'V', ts, length, 0});
        return 0;
    }
    int OnAudioFrame(uint8_t*, uint32_t length, uint32_t ts) override
    {
        frames.push_back({'A', ts, length, 0});
        return 0;
    }
    std::vector<Packet> scanned, frames;
    MediaInfo info;
    int infos = 0;
};

// Reads an FLV file and writes its stream through our writer, as the
// recorded-media path does.
class Remux : public FLV_Parser {
public:
    explicit Remux(const std::string& path) { opened = out.Open(path.c_str()); }
    // The writer's result is passed on as the callback's, and a nonzero one fails the parse, so
    // checking Parse checks the writer too. The description arrives at the AVC sequence header,
    // which lets the writer have its parameters before the first frame.
    int OnMediaInfo(MediaInfo* m) override { return out.SetParameter(*m); }
    int OnVideoFrame(uint8_t* data, uint32_t length, uint32_t ts) override
    {
        return out.AddVideoFrame(data, length, 1, ts, nullptr);
    }
    int OnAudioFrame(uint8_t* data, uint32_t length, uint32_t ts) override
    {
        return out.AddAudioFrame(data, length, ts);
    }
    MediaFileWriter<Flv_Package> out;
    int opened = 0;
};

class FlvFfmpeg : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without the tools, made stays false and dir null; SetUp has to stop such a run before a
        // test calls Path, which dereferences dir.
        if (!HaveTool("ffmpeg") || !HaveTool("ffprobe"))
            return;
        dir = new t120test::TempDir("flvff_");
        // Two sources are needed because the end-of-sequence tag makes a full walk return -1;
        // tests that expect a clean parse use src_noeos.flv.
        made = MakeTestFlv(dir->File("src.flv"), 4) &&
               MakeTestFlv(dir->File("src_noeos.flv"), 4, "-flvflags no_sequence_end");
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        // The tool check comes first, otherwise a machine without ffmpeg would be reported as
        // failing to make the media.
        MEDIA_REQUIRE_FFMPEG();
        ASSERT_TRUE(made) << "ffmpeg could not make the test media (libx264 and aac encoders needed)";
    }
    static std::string Path(const char* name) { return dir->File(name); }

    static t120test::TempDir* dir;
    static bool made;
};
t120test::TempDir* FlvFfmpeg::dir = nullptr;
bool FlvFfmpeg::made = false;

TEST_F(FlvFfmpeg, ReaderReportsWhatFfprobeReports)
{
    const std::vector<Packet> probed = ProbePackets(Path("src_noeos.flv"));
    // At 25 video and about 43 AAC frames a second (44100 / 1024), 250 packets take nearly four
    // seconds of media. The bound also keeps two empty lists from passing as equal.
    ASSERT_GT(probed.size(), 250u);

    Collect full;
    EXPECT_EQ(0, full.Parse(Path("src_noeos.flv").c_str(), 0, 0, 0));
    EXPECT_EQ(probed, full.frames);
    EXPECT_EQ(1, full.infos);
    EXPECT_EQ(MEDIA_HAS_VIDEO | MEDIA_HAS_AUDIO, full.info.flags);
    EXPECT_EQ(320, full.info.width);
    EXPECT_EQ(240, full.info.height);
    EXPECT_EQ(25, full.info.frameRate);
    EXPECT_EQ(44100u, full.info.sampleRate);
    EXPECT_EQ(16, full.info.bitsPerSample);

    Collect scan;
    EXPECT_EQ(0, scan.Parse(Path("src_noeos.flv").c_str(), 0, 0, 1));
    // The scan also sees the two sequence headers in front.
    ASSERT_EQ(probed.size() + 2, scan.scanned.size());
    EXPECT_EQ('V', scan.scanned[0].type);
    EXPECT_EQ('A', scan.scanned[1].type);
    for (size_t i = 0; i < probed.size(); i++) {
        // ffprobe treats the two sequence headers as codec setup and does not list them, so packet
        // 0 is matched with scanned entry 2.
        const Packet& s = scan.scanned[i + 2];
        EXPECT_EQ(probed[i].type, s.type) << i;
        EXPECT_EQ(probed[i].dts, s.dts) << i;
        EXPECT_EQ(probed[i].pos, s.pos) << i;
    }
}

// ffmpeg ends an H.264 stream with a 5-byte end-of-sequence tag, which a
// full walk refuses after every frame was reported.
TEST_F(FlvFfmpeg, EndOfSequenceTagEndsAFullWalk)
{
    const std::vector<Packet> probed = ProbePackets(Path("src.flv"));
    Collect full;
    EXPECT_EQ(-1, full.Parse(Path("src.flv").c_str(), 0, 0, 0));
    EXPECT_EQ(probed, full.frames);
    Collect scan;
    // The same file passes a scan, which reads tag headers and does not judge the data behind
    // them.
    EXPECT_EQ(0, scan.Parse(Path("src.flv").c_str(), 0, 0, 1));
    EXPECT_EQ(probed.size() + 3, scan.scanned.size()) << "sequence headers and the end of sequence";
}

TEST_F(FlvFfmpeg, WriterOutputIsReadAndDecodedByFfmpeg)
{
    const std::string src = Path("src_noeos.flv");
    const std::string ours = Path("ours.flv");
    {
        Remux remux(ours);
        ASSERT_EQ(1, remux.opened);
        ASSERT_EQ(0, remux.Parse(src.c_str(), 0, 0, 0));
        // Close has to come before ffprobe opens the file, since the duration is patched there.
        remux.out.Close();
    }

    // What the writer should make of the source: nothing before the first
    // key frame, video timed from it, audio times as given.
    std::vector<Packet> expect;
    bool started = false;
    uint32_t base = 0, lastVideo = 0;
    for (const Packet& p : ProbePackets(src)) {
        if (p.type == 'V' && !started) {
            started = true;
            base = p.dts;
        }
        if (!started)
            continue;
        Packet q = p;
        if (p.type == 'V') {
            // With a first video packet at 80, one at 120 is expected at 40, while an audio packet
            // at 120 stays at 120. Audio ahead of the first video packet was skipped above.
            q.dts = p.dts - base;
            lastVideo = q.dts;
        }
        expect.push_back(q);
    }
    ASSERT_GT(expect.size(), 250u);
    EXPECT_EQ(expect, ProbePackets(ours));

    const std::string streams = Probe(ours, "stream=codec_name,width,height,sample_rate,channels");
    EXPECT_NE(std::string::npos, streams.find("codec_name=h264\nwidth=320\nheight=240\n")) << streams;
    EXPECT_NE(std::string::npos, streams.find("codec_name=aac\nsample_rate=44100\nchannels=2\n")) << streams;
    // The duration patched at close: whole seconds of video.
    const std::string format = Probe(ours, "format=duration");
    double duration = -1;
    ASSERT_EQ(1, std::sscanf(format.c_str(), "duration=%lf", &duration)) << format;
    // The division drops the fraction: a last video time of 3960 ms must read back as exactly 3
    // seconds.
    EXPECT_EQ(double(lastVideo / 1000), duration);

    int status = -1;
    // The null output decodes the streams and discards the result. With -v error and stderr joined
    // to the output, any text is a complaint, which matters because ffmpeg can exit with 0 after
    // decoding errors.
    const std::string errors = RunCommand("ffmpeg -nostdin -v error -i '" + ours + "' -f null - 2>&1", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", errors);
}

} // namespace
