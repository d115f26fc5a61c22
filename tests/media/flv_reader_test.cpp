// The FLV reader: full and scan walks over files of the writer and over
// hand-made files, byte ranges, truncation, bad tags and the AMF0 subset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "FLV_Parser.h"
#include "base/test_util.h"
#include "media/media_test_util.h"

using namespace mediatest;

namespace {

// This has to stay above kSeqHeader, which is built from it during static initialization, in order
// of definition.
const Bytes& kAvcC = TestAvcC();

// The numbers depend on kind: a scanned tag fills a to d with type, start, end and timestamp; a
// video or audio frame puts its timestamp in a and leaves the rest 0; a description uses data for
// the decoder configuration and info for the rest.
struct Event {
    char kind; // 'S' scanned, 'M' description, 'V' video, 'A' audio
    uint32_t a, b, c, d;
    Bytes data;
    MediaInfo info;
};

// Stores the callbacks in the order they come, and stores each one before deciding its result, so
// a refused item still shows up in Kinds.
class Recorder : public FLV_Parser {
public:
    int OnFrameScaned(uint32_t type, uint32_t start, uint32_t end, uint32_t ts) override
    {
        events.push_back({'S', type, start, end, ts, {}, {}});
        // A nonzero result ends the scan, and Parse still returns 0; in a full walk a nonzero
        // result makes Parse return -1. With stopAt at 0 the scan runs to the end.
        return stopAt && events.size() == stopAt;
    }
    int OnMediaInfo(MediaInfo* info) override
    {
        // The configuration bytes are copied out and the pointer is then cleared, so no test can
        // follow it after the callback has returned.
        Event e{'M', 0, 0, 0, 0, Bytes(info->videoConfig, info->videoConfig + info->videoConfigLength), *info};
        e.info.videoConfig = nullptr;
        events.push_back(e);
        return fail == 'M';
    }
    int OnVideoFrame(uint8_t* data, uint32_t length, uint32_t ts) override
    {
        events.push_back({'V', ts, 0, 0, 0, Bytes(data, data + length), {}});
        // failAfter counts events of any kind, this frame included; left at 0, the first video
        // frame is refused.
        return fail == 'V' && events.size() >= failAfter;
    }
    int OnAudioFrame(uint8_t* data, uint32_t length, uint32_t ts) override
    {
        events.push_back({'A', ts, 0, 0, 0, Bytes(data, data + length), {}});
        return fail == 'A';
    }
    std::string Kinds() const
    {
        std::string s;
        for (const Event& e : events)
            s += e.kind;
        return s;
    }

    std::vector<Event> events;
    size_t stopAt = 0;
    char fail = 0;
    size_t failAfter = 0;
};

// ---- hand-made files ----

Bytes Tag(uint8_t type, uint32_t ts, const Bytes& data)
{
    // The tag header is type, 3 bytes of data size, 3 bytes of time, 1 byte of time extension and
    // a 3-byte stream id left at 0.
    Bytes t(11);
    t[0] = type;
    PutBE24(&t[1], uint32_t(data.size()));
    PutBE24(&t[4], ts);
    // The top 8 bits of the time go behind the lower 24: 0x01020304 is stored as 02 03 04 01.
    t[7] = uint8_t(ts >> 24);
    t.insert(t.end(), data.begin(), data.end());
    Bytes trailer(4);
    // The back pointer counts header and data but not itself, so a tag with 4 bytes of data is
    // followed by 15.
    PutBE32(trailer.data(), uint32_t(data.size() + 11));
    return Concat({t, trailer});
}

Bytes File(uint8_t flags, std::initializer_list<Bytes> tags)
{
    // The 9-byte file header is followed by the zero back pointer that precedes the first tag. In
    // flags, 1 stands for video and 4 for audio. Tag brings its own trailing back pointer, so tags
    // can simply be appended.
    Bytes f = {'F', 'L', 'V', 1, flags, 0, 0, 0, 9, 0, 0, 0, 0};
    for (const Bytes& t : tags)
        f.insert(f.end(), t.begin(), t.end());
    return f;
}

// Type 2, a 16-bit length, then the bytes: "abc" takes 6 bytes. The length field limits s to 65535
// bytes.
Bytes AmfString(const std::string& s)
{
    Bytes b = {2, uint8_t(s.size() >> 8), uint8_t(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}
// Byte 0 keeps its initial 0, which is the AMF0 type of a number; the 8 bytes of the double
// follow.
Bytes AmfNumber(double v)
{
    Bytes b(9);
    PutBEDouble(&b[1], v);
    return b;
}
// A property name has a length but no type byte, unlike a string value.
Bytes Prop(const std::string& name, const Bytes& value)
{
    Bytes b = {uint8_t(name.size() >> 8), uint8_t(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    return Concat({b, value});
}
// The count is passed apart from the properties so that a test can make the two disagree. The
// closing 0, 0, 9 is an empty name and the object-end type.
Bytes Ecma(uint32_t count, std::initializer_list<Bytes> props)
{
    Bytes b = {8, uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
    for (const Bytes& p : props)
        b.insert(b.end(), p.begin(), p.end());
    return Concat({b, {0, 0, 9}});
}

// 0x17 marks an AVC key frame and the 0 after it a sequence header; three bytes of composition
// time come before the configuration. This tag is what triggers OnMediaInfo.
const Bytes kSeqHeader = Tag(9, 0, Concat({{0x17, 0, 0, 0, 0}, kAvcC}));

// The members are public because DescriptionAfter, a free function, saves its file through the
// fixture.
class FlvReader : public testing::Test {
public:
    std::string Save(const Bytes& bytes, const std::string& name = "t.flv")
    {
        return dir.Write(name, std::string(bytes.begin(), bytes.end()));
    }
    t120test::TempDir dir{"flvr_"};
};

// A stream made by the writer: video and audio frames at known times.
Bytes WriterStream(std::vector<Bytes>* frames)
{
    FlvCapture w;
    w.SetParameter(CameraInfo(3, 352, 288, 30, 22050, 1));
    for (int i = 0; i < 30; i++) {
        // Frames 0, 10 and 20 are key frames (0x65). The sizes grow by 37 bytes a frame, so a
        // swapped or repeated frame would not match.
        const Bytes v = LengthPrefixed(Nal(i % 10 ? 0x41 : 0x65, size_t(50 + i * 37)));
        EXPECT_EQ(0, w.AddVideoFrame(v.data(), uint32_t(v.size()), 1, uint32_t(1000 + i * 33), nullptr));
        const Bytes a(size_t(10 + i), uint8_t(i));
        // The audio time is given as 0 throughout; the full walk then expects times that advance
        // by the length of an AAC frame.
        EXPECT_EQ(0, w.AddAudioFrame(a.data(), uint32_t(a.size()), 0));
        // Frame i of the video lands at index 2i and its audio at 2i + 1, which is how the full
        // walk looks them up.
        frames->push_back(v);
        frames->push_back(a);
    }
    return w.All();
}

TEST_F(FlvReader, FullWalkOfAWriterFile)
{
    std::vector<Bytes> frames;
    const std::string path = Save(WriterStream(&frames));
    Recorder r;
    ASSERT_EQ(0, r.Parse(path.c_str(), 0, 0, 0));
    ASSERT_EQ("M" + [] {
        std::string s;
        for (int i = 0; i < 30; i++)
            s += "VA";
        return s;
    }(), r.Kinds());

    const MediaInfo& m = r.events[0].info;
    EXPECT_EQ(kAvcC, r.events[0].data);
    EXPECT_EQ(3, m.flags);
    EXPECT_EQ(352, m.width);
    EXPECT_EQ(288, m.height);
    EXPECT_EQ(30, m.frameRate);
    EXPECT_EQ(22050u, m.sampleRate);
    EXPECT_EQ(16, m.bitsPerSample);
    EXPECT_EQ(1, m.channels);
    EXPECT_EQ(1024u, m.samplesPerFrame);

    // Integer division gives 46 ms, not 46.44, and the expected times are multiples of that: audio
    // frame 29 is due at 1334.
    const uint32_t audioStep = 1024 * 1000 / 22050;
    for (int i = 0; i < 30; i++) {
        const Event& v = r.events[size_t(1 + 2 * i)];
        const Event& a = r.events[size_t(2 + 2 * i)];
        EXPECT_EQ(frames[size_t(2 * i)], v.data) << i;
        // The writer was given 1000 + 33i and counts from its first key frame, so the 1000 is
        // gone. Event 0 is the description, hence the offsets of 1 and 2 above.
        EXPECT_EQ(uint32_t(i * 33), v.a) << i;
        EXPECT_EQ(frames[size_t(2 * i + 1)], a.data) << i;
        EXPECT_EQ(uint32_t(i) * audioStep, a.a) << i;
    }
}

TEST_F(FlvReader, ScanReportsEveryTagAndCanStop)
{
    std::vector<Bytes> frames;
    const Bytes flv = WriterStream(&frames);
    const std::string path = Save(flv);
    Recorder r;
    ASSERT_EQ(0, r.Parse(path.c_str(), 0, 0, 1));
    // A separate walk over the bytes in memory supplies the expected tags, so the reader is not
    // checked against itself.
    const std::vector<FlvTag> tags = WalkFlv(flv);
    ASSERT_EQ(tags.size(), r.events.size());
    // Offset 9 is the end of the file header, where the first back pointer lies. A scanned range
    // covers the back pointer, the 11-byte header and the data, so one tag's end is the next one's
    // start.
    uint32_t pos = 9;
    for (size_t i = 0; i < tags.size(); i++) {
        const Event& e = r.events[i];
        EXPECT_EQ('S', e.kind);
        EXPECT_EQ(tags[i].type, e.a) << i;
        EXPECT_EQ(pos, e.b) << i;
        EXPECT_EQ(pos + 4 + 11 + tags[i].data.size(), e.c) << i;
        EXPECT_EQ(tags[i].timestamp, e.d) << i;
        pos = e.c;
    }
    // What remains after the last tag is the closing back pointer, which belongs to no reported
    // range.
    EXPECT_EQ(flv.size(), pos + 4);

    Recorder stop;
    stop.stopAt = 5;
    EXPECT_EQ(0, stop.Parse(path.c_str(), 0, 0, 1));
    EXPECT_EQ(5u, stop.events.size());
}

// A range starts at a back pointer (no header, so no description) and ends
// with the tag whose data ends at the range's end.
TEST_F(FlvReader, ByteRange)
{
    std::vector<Bytes> frames;
    const std::string path = Save(WriterStream(&frames));
    Recorder scan;
    ASSERT_EQ(0, scan.Parse(path.c_str(), 0, 0, 1));
    ASSERT_GT(scan.events.size(), 20u);
    const Event& first = scan.events[11]; // a video tag
    // Events 11 to 16 are six tags, alternating from video to audio.
    const Event& last = scan.events[16];
    ASSERT_EQ(9u, first.a);

    for (const int scanOnly : {0, 1}) {
        Recorder r;
        // Both bounds come from scan events: the start is a back pointer, not the tag's first
        // byte, and the end is the end of a tag's data.
        ASSERT_EQ(0, r.Parse(path.c_str(), first.b, last.c, scanOnly));
        ASSERT_EQ(6u, r.events.size()) << scanOnly;
        EXPECT_EQ(scanOnly ? "SSSSSS" : "VAVAVA", r.Kinds());
        if (!scanOnly) {
            // A scan event holds its time in d, a frame event in a.
            EXPECT_EQ(first.d, r.events[0].a);
            EXPECT_EQ(last.d, r.events[5].a);
        } else {
            EXPECT_EQ(first.b, r.events[0].b);
            EXPECT_EQ(last.c, r.events[5].c);
        }
    }
    // An end inside a tag still handles that tag.
    Recorder r;
    ASSERT_EQ(0, r.Parse(path.c_str(), first.b, last.c - 1, 1));
    EXPECT_EQ(6u, r.events.size());
}

TEST_F(FlvReader, TruncatedFiles)
{
    std::vector<Bytes> frames;
    const Bytes flv = WriterStream(&frames);
    Recorder full;
    const std::string path = Save(flv);
    ASSERT_EQ(0, full.Parse(path.c_str(), 0, 0, 1));
    // Index 20 has 20 tags in front of it, so a scan that loses this tag reports 20 events and one
    // that still reads its header reports 21.
    const Event& tag = full.events[20];
    // A file cut in a back pointer or tag header counts as ended and gives 0. A cut in the data
    // fails just the full walk, which has to read it, while a cut file header fails both.
    struct Case {
        const char* name;
        size_t keep;
        int scanResult, fullResult;
    } cases[] = {
        {"inside a tag header", tag.b + 4 + 5, 0, 0},
        {"inside a back pointer", tag.b + 2, 0, 0},
        {"inside a tag's data", tag.c - 3, 0, -1},
        {"inside the file header", 5, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cut = Save(Bytes(flv.begin(), flv.begin() + long(c.keep)), "cut.flv");
        Recorder s, f;
        EXPECT_EQ(c.scanResult, s.Parse(cut.c_str(), 0, 0, 1));
        EXPECT_EQ(c.fullResult, f.Parse(cut.c_str(), 0, 0, 0));
        if (c.scanResult == 0) {
            EXPECT_EQ(c.keep >= tag.b + 4 + 11 ? 21u : 20u, s.events.size()) << "scan reads headers only";
        }
    }
}

TEST_F(FlvReader, BadTagsAndCallbacksFailTheParse)
{
    // 0x27 is an AVC inter frame and the 1 after it announces NAL units; in the audio tag 0xAF is
    // AAC and 1 a raw frame.
    const Bytes frame = Tag(9, 40, Concat({{0x27, 1, 0, 0, 0}, LengthPrefixed(Nal(0x41, 9))}));
    const Bytes audio = Tag(8, 50, {0xAF, 1, 0x21, 0x22});
    Bytes notFlv = File(5, {frame});
    notFlv[2] = 'X';
    // kinds lists what was reported before the walk ended. In the 5-byte video case the sequence
    // header and one frame give "MV", then the bad tag stops the parse and the last frame is not
    // seen.
    struct Case {
        const char* name;
        Bytes file;
        char fail;
        int result;
        std::string kinds;
    } cases[] = {
        {"good", File(5, {kSeqHeader, frame, audio, frame}), 0, 0, "MVAV"},
        {"video tag of 5 bytes", File(5, {kSeqHeader, frame, Tag(9, 80, {0x17, 2, 0, 0, 0}), frame}), 0, -1, "MV"},
        {"audio tag of 3 bytes", File(5, {frame, Tag(8, 80, {0xAF, 1, 0x21})}), 0, -1, "V"},
        {"AAC sequence header", File(5, {Tag(8, 0, {0xAF, 0, 0x12, 0x10}), audio}), 0, 0, "A"},
        {"other tag types skipped", File(5, {Tag(15, 0, {1, 2, 3}), frame}), 0, 0, "V"},
        {"empty video tag", File(5, {Tag(9, 0, {}), frame}), 0, -1, ""},
        {"description refused", File(5, {kSeqHeader, frame}), 'M', -1, "M"},
        {"video refused", File(5, {frame, audio}), 'V', -1, "V"},
        {"audio refused", File(5, {audio, frame}), 'A', -1, "A"},
        {"not an FLV file", notFlv, 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.fail = c.fail;
        EXPECT_EQ(c.result, r.Parse(Save(c.file).c_str(), 0, 0, 0));
        EXPECT_EQ(c.kinds, r.Kinds());
    }
    Recorder r;
    EXPECT_EQ(-1, r.Parse(dir.File("missing.flv").c_str(), 0, 0, 0));
    // The casts choose between the FILE* and the path overload, as a bare nullptr would fit both.
    EXPECT_EQ(-1, r.Parse(static_cast<FILE*>(nullptr), 0, 0, 0));
    EXPECT_EQ(-1, r.Parse(static_cast<const char*>(nullptr), 0, 0, 0));
}

// The description seen at the AVC sequence header after a script tag.
MediaInfo DescriptionAfter(FlvReader& t, const Bytes& script, int* result = nullptr)
{
    Recorder r;
    // The sequence header follows the script tag because the description is reported there, with
    // whatever the metadata has set by then. Without such an event a default MediaInfo is
    // returned, so callers look at the result too.
    const Bytes file = File(1, {Tag(18, 0, script), kSeqHeader});
    const int res = r.Parse(t.Save(file, "meta.flv").c_str(), 0, 0, 0);
    if (result)
        *result = res;
    for (const Event& e : r.events)
        if (e.kind == 'M')
            return e.info;
    return MediaInfo();
}

TEST_F(FlvReader, MetadataFillsTheDescription)
{
    const Bytes name = AmfString("onMetaData");
    // Properties that are missing or not numbers leave 15 frames a second, 2 channels and 16000
    // Hz. Numbers lose their fraction (640.9 becomes 640) and are held to the field's range: -5
    // and NaN become 0, a height of 1e12 becomes 65535.
    struct Case {
        const char* name;
        Bytes script;
        uint16_t width, height, frameRate;
        uint8_t channels;
        uint32_t sampleRate;
    } cases[] = {
        {"plain", Concat({name, Ecma(3, {Prop("width", AmfNumber(640.9)), Prop("height", AmfNumber(480)),
                                         Prop("stereo", AmfNumber(1))})}),
         640, 480, 15, 2, 16000},
        {"mono and rates", Concat({name, Ecma(3, {Prop("stereo", AmfNumber(0)), Prop("audiosamplerate", AmfNumber(44100)),
                                                  Prop("framerate", AmfNumber(29.97))})}),
         0, 0, 29, 1, 44100},
        {"names without case", Concat({AmfString("ONMETADATA"), Ecma(1, {Prop("WiDtH", AmfNumber(100))})}), 100, 0, 15, 2,
         16000},
        {"values out of range", Concat({name, Ecma(4, {Prop("width", AmfNumber(-5)), Prop("height", AmfNumber(1e12)),
                                                       Prop("framerate", AmfNumber(NAN)),
                                                       Prop("audiosamplerate", AmfNumber(1e300))})}),
         0, 65535, 0, 2, UINT32_MAX},
        {"stereo NaN", Concat({name, Ecma(1, {Prop("stereo", AmfNumber(NAN))})}), 0, 0, 15, 2, 16000},
        {"non-numbers ignored", Concat({name, Ecma(2, {Prop("stereo", {1, 0}), Prop("width", AmfString("640"))})}), 0, 0,
         15, 2, 16000},
        {"object properties ignored",
         Concat({name, Ecma(2, {Prop("inner", Concat({{3}, Prop("width", AmfNumber(9)), {0, 0, 9}})),
                                Prop("height", AmfNumber(7))})}),
         0, 7, 15, 2, 16000},
        {"a plain object is not the description",
         Concat({name, {3}, Prop("width", AmfNumber(9)), {0, 0, 9}}), 0, 0, 15, 2, 16000},
        {"count ends the array early",
         Concat({name, Ecma(1, {Prop("width", AmfNumber(1)), Prop("height", AmfNumber(2))})}), 1, 0, 15, 2, 16000},
        {"other script tags ignored", Concat({AmfString("onCuePoint"), Ecma(1, {Prop("width", AmfNumber(5))})}), 0, 0,
         15, 2, 16000},
        {"empty script tag", {}, 0, 0, 15, 2, 16000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from 1 makes sure that the 0 checked below was set by the parse.
        int result = 1;
        const MediaInfo m = DescriptionAfter(*this, c.script, &result);
        EXPECT_EQ(0, result);
        EXPECT_EQ(c.width, m.width);
        EXPECT_EQ(c.height, m.height);
        EXPECT_EQ(c.frameRate, m.frameRate);
        EXPECT_EQ(c.channels, m.channels);
        EXPECT_EQ(c.sampleRate, m.sampleRate);
        // An audio sample rate in the metadata does not add the audio flag.
        EXPECT_EQ(2, m.flags) << "video, from the file header";
    }
}

TEST_F(FlvReader, MalformedMetadataFailsTheParse)
{
    const Bytes name = AmfString("onMetaData");
    // Apart from the unknown type, these end before the value they announce: the first declares 20
    // characters and holds 2. An empty script tag, by contrast, is accepted.
    const Bytes scripts[] = {
        {2, 0, 20, 'o', 'n'},                                  // string past the tag
        name,                                                  // no value after the name
        Concat({name, {8, 0, 0}}),                             // array count cut
        Concat({name, {8, 0, 0, 0, 1, 0, 40, 'w', 'i', 'd'}}), // property name past the tag
        Concat({name, Ecma(1, {Prop("width", {0, 1, 2})})}),   // number cut
        Concat({name, Ecma(1, {Prop("x", {0x44})})}),          // unknown type
    };
    for (const Bytes& s : scripts) {
        int result = 0;
        DescriptionAfter(*this, s, &result);
        EXPECT_EQ(-1, result);
    }
}

TEST(FlvAmf, ValueSizes)
{
    class P : public FLV_Parser {} p;
    // result is the size with the type byte, or -1. The ECMA array takes 5 bytes of type and count
    // and 5 of property, so 10; its end marker leaves just 3 bytes and is not counted. Two more
    // bytes of room make that 5, and the result becomes 13.
    struct Case {
        const char* name;
        Bytes value;
        uint32_t room; // 0: the value's size
        int result;
    } cases[] = {
        {"number", AmfNumber(1), 0, 9},
        {"number cut", AmfNumber(1), 8, -1},
        {"boolean", {1, 1}, 0, 2},
        {"string", AmfString("abc"), 0, 6},
        {"string length cut", {2, 0}, 0, -1},
        {"string past the room", AmfString("abc"), 5, -1},
        {"object end", {9}, 0, 1},
        {"null, undefined", {5}, 0, 1},
        // Fewer than 5 bytes left end an object or array: these are not counted.
        {"object", Concat({{3}, Prop("a", AmfNumber(1)), {0, 0, 9, 7, 7}}), 0, 16},
        {"object at the end of the room", Concat({{3}, Prop("a", AmfNumber(1)), {0, 0, 9}}), 0, 13},
        {"object without end", Concat({{3}, Prop("a", AmfNumber(1)), {0, 0}}), 0, 13},
        {"ECMA array", Ecma(5, {Prop("a", {1, 0})}), 0, 10},
        {"ECMA array with room after it", Concat({Ecma(5, {Prop("a", {1, 0})}), {7, 7}}), 0, 13},
        {"strict array", {10, 0, 0, 0, 2, 1, 0, 5}, 0, 8},
        {"strict array cut", {10, 0, 0, 0, 3, 1, 0, 5}, 0, -1},
        {"long string", {12, 0, 0, 0, 2, 'a', 'b'}, 0, 7},
        {"long string past the room", {12, 0, 0, 1, 0, 'a'}, 0, -1},
        {"date", Bytes(11, 0x0B), 0, 11},
        {"unknown type", {0x11, 0}, 0, -1},
    };
    for (const Case& c : cases) {
        const uint32_t room = c.room ? c.room : uint32_t(c.value.size());
        // The copy holds exactly room bytes, so a memory checker can catch a read beyond them; the
        // spare bytes of a cut value would hide it.
        Bytes exact(c.value.begin(), c.value.begin() + room);
        FLV_Parser::AMF v{};
        EXPECT_EQ(c.result, p.ParseVar(exact.data(), room, &v, nullptr)) << c.name;
        if (c.result > 0) {
            EXPECT_EQ(c.value[0], v.type) << c.name;
            // length leaves out the type byte: "abc" has size 6 and length 5, its two length bytes
            // included.
            EXPECT_EQ(uint32_t(c.result - 1), v.length) << c.name;
        }
    }
    FLV_Parser::AMF v{};
    // No room at all gives -2, distinct from the -1 for a malformed value.
    EXPECT_EQ(-2, p.ParseVar(nullptr, 0, &v, nullptr));

    // Nested objects are bounded.
    auto nested = [](int depth) {
        // A null value is wrapped depth times, and each level adds 7 bytes: type, the name "x"
        // with its length, and the end marker.
        Bytes b = {5};
        for (int i = 0; i < depth; i++)
            b = Concat({{3, 0, 1, 'x'}, b, {0, 0, 9}});
        return b;
    };
    const Bytes shallow = nested(10);
    // Ten levels make 71 bytes and the result is 68: the outermost end marker has just 3 bytes
    // left and is not counted, while the next one in still sees 6.
    EXPECT_EQ(int(shallow.size()) - 3, p.ParseVar(shallow.data(), uint32_t(shallow.size()), &v, nullptr));
    // These 200 levels are well formed, so the refusal comes from the depth alone.
    const Bytes deep = nested(200);
    EXPECT_EQ(-1, p.ParseVar(deep.data(), uint32_t(deep.size()), &v, nullptr));
}

} // namespace
