// The FLV writer: the bytes of the header, metadata, sequence headers and
// frame tags, the timestamps, the output buffer's rules and the file sink.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MediaFileWriter.h"
#include "base/test_util.h"
#include "media/media_test_util.h"

using namespace mediatest;

namespace {

// Feeds H.264 and AAC frames to the writer and checks the bytes that reach its sink. Tests mostly
// use FlvCapture, which records what the writer hands over; WalkFlv then splits the recorded bytes
// into tags, and MetaProperties reads the metadata tag. SetParameter starts a stream and puts out
// the header, metadata and sequence headers, so frame tags begin at index 3 with both tracks and
// at index 2 with one. With video present, a key frame must come before frame tags appear, which
// is why many tests call StartVideo first. The last tests use a counting sink for the size limits
// and MediaFileWriter, where the order is Open, SetParameter, frames, Close.
const Bytes& kAvcC = TestAvcC();

// The flags choose the tracks: bit 1 (value 2) is video and bit 0 (value 1) is audio, so 3 means
// both. The other arguments are fixed, and expected values elsewhere rest on them: 320x240, 25
// frames a second, 44100 Hz, two channels.
MediaInfo Info(uint8_t flags, const Bytes& avcc = kAvcC)
{
    return CameraInfo(flags, 320, 240, 25, 44100, 2, avcc);
}

// Holds one metadata entry. A double is enough because the writer stores each of the expected
// properties as an AMF0 number, even "stereo".
struct Property {
    std::string name;
    double value;
};

// The "onMetaData" script tag: its properties in order.
std::vector<Property> MetaProperties(const Bytes& d)
{
    std::vector<Property> props;
    const Bytes head = {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 8};
    EXPECT_TRUE(d.size() > head.size() + 4 && std::equal(head.begin(), head.end(), d.begin()));
    // The 14 head bytes end with the ECMA array marker 8, and a four-byte entry count follows, so
    // the first name starts 18 bytes into the tag data.
    const uint32_t count = GetBE32(d.data() + head.size());
    size_t pos = head.size() + 4;
    for (uint32_t i = 0; i < count && pos + 2 <= d.size(); i++) {
        const uint32_t n = GetBE16(d.data() + pos);
        EXPECT_LE(pos + 2 + n + 9, d.size());
        std::string name(reinterpret_cast<const char*>(d.data() + pos + 2), n);
        EXPECT_EQ(0, d[pos + 2 + n]) << "number type of " << name;
        props.push_back({name, GetBEDouble(d.data() + pos + 3 + n)});
        // An entry takes a two-byte name length, n name bytes, one type byte and an eight-byte
        // double. For "duration" that is 2 + 8 + 9 = 19 bytes.
        pos += 2 + n + 9;
    }
    // The object end marker must be the last thing in the tag, so this also fails when the count
    // is too small or stray bytes follow the array.
    EXPECT_EQ(Bytes({0, 0, 9}), Bytes(d.begin() + long(pos), d.end()));
    return props;
}

// Starts a stream and sends the first key frame (an IDR unit) at t.
void StartVideo(FlvCapture& w, uint8_t flags, uint32_t t)
{
    w.SetParameter(Info(flags));
    // The size 24 is the four-byte length field plus the 20-byte unit. A failed ASSERT leaves this
    // helper but not the calling test, which then goes on and fails at its own checks.
    ASSERT_EQ(0, w.AddVideoFrame(LengthPrefixed(Nal(0x65, 20)).data(), 24, 1, t, nullptr));
}

TEST(FlvWriter, HeaderMetadataAndSequenceHeaders)
{
    // The two flag bytes use different bits: in the FLV header 1 is video and 4 is audio. Info
    // flags 3 therefore become 5, 2 becomes 1, and 1 becomes 4.
    struct Case {
        uint8_t flags;
        uint8_t headerFlags;
        std::vector<std::string> names;
    } cases[] = {
        {3, 5, {"duration", "width", "height", "videodatarate", "framerate", "videocodecid", "audiodatarate",
                "audiosamplerate", "audiosamplesize", "stereo", "audiocodecid", "filesize"}},
        {2, 1, {"duration", "width", "height", "videodatarate", "framerate", "videocodecid", "filesize"}},
        {1, 4, {"duration", "audiodatarate", "audiosamplerate", "audiosamplesize", "stereo", "audiocodecid",
                "filesize"}},
        {0, 0, {"duration", "filesize"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.flags));
        FlvCapture w;
        EXPECT_EQ(0, w.SetParameter(Info(c.flags)));
        const Bytes& out = w.All();
        // 61 is the end of the duration value: 13 bytes of file header and first back-pointer, 11
        // of tag header, 18 up to the first name, then 2 + 8 for "duration", 1 type byte and 8 for
        // the double. The type byte is thus at 52 and the double at 53.
        ASSERT_GE(out.size(), 61u);
        EXPECT_EQ(Bytes({'F', 'L', 'V', 1, c.headerFlags, 0, 0, 0, 9, 0, 0, 0, 0}), Bytes(out.begin(), out.begin() + 13));
        // The duration is found where the file sink patches it.
        EXPECT_EQ(0, out[52]);
        EXPECT_EQ(0.0, GetBEDouble(out.data() + 53));

        const std::vector<FlvTag> tags = WalkFlv(out);
        ASSERT_FALSE(tags.empty());
        EXPECT_EQ(18, tags[0].type);
        EXPECT_EQ(0u, tags[0].timestamp);
        std::vector<std::string> names;
        for (const Property& p : MetaProperties(tags[0].data))
            names.push_back(p.name);
        // Compares order as well as content. "duration" has to stay first, since its position in
        // the file is fixed by what precedes it.
        EXPECT_EQ(c.names, names);

        std::vector<FlvTag> headers(tags.begin() + 1, tags.end());
        size_t i = 0;
        if (c.flags & 2) {
            ASSERT_LT(i, headers.size());
            EXPECT_EQ(9, headers[i].type);
            // 0x17 joins key frame (1) with AVC (7). The zero after it marks a sequence header
            // rather than a frame, and the next three bytes are the composition time.
            EXPECT_EQ(Concat({{0x17, 0, 0, 0, 0}, kAvcC}), headers[i].data);
            i++;
        }
        if (c.flags & 1) {
            ASSERT_LT(i, headers.size());
            EXPECT_EQ(8, headers[i].type);
            // The 0x12 0x10 pair is the AAC configuration for AAC-LC, 44100 Hz and two channels,
            // matching what Info passes in. Zero in the second byte marks a sequence header; audio
            // frames carry 1 there.
            EXPECT_EQ(Bytes({0xAF, 0, 0x12, 0x10}), headers[i].data);
            i++;
        }
        // Catches extra tags: no sequence header may appear for a track that the flags leave out.
        EXPECT_EQ(i, headers.size());
    }
}

TEST(FlvWriter, MetadataValues)
{
    FlvCapture w;
    MediaInfo m = Info(3);
    m.channels = 1;
    m.sampleRate = 16000;
    w.SetParameter(m);
    const std::vector<Property> props = MetaProperties(WalkFlv(w.All())[0].data);
    // Values follow the name order of the flags 3 case above. Mono gives stereo 0, and 16000 shows
    // that the sample rate comes from the MediaInfo; duration, both data rates and filesize are 0
    // at this point.
    const std::vector<double> expect = {0, 320, 240, 0, 25, 7, 0, 16000, 16, 0, 160, 0};
    ASSERT_EQ(expect.size(), props.size());
    for (size_t i = 0; i < expect.size(); i++)
        EXPECT_EQ(expect[i], props[i].value) << props[i].name;
}

// Three input layouts of the same unit must give the same stored form, a four-byte big-endian
// length and then the unit. The length 996 is 0x03E4, hence the bytes 0, 0, 0x03, 0xE4.
TEST(FlvWriter, FrameForms)
{
    const Bytes idr = Nal(0x65, 996);
    const Bytes annexB = Concat({{0, 0, 0, 1}, idr});
    const Bytes prefixed = LengthPrefixed(idr);
    struct Case {
        const char* name;
        const Bytes* in;
        int lengthPrefixed;
        Bytes expect; // the tag data
    } cases[] = {
        {"Annex-B, start code dropped", &annexB, 0, Concat({{0x17, 1, 0, 0, 0, 0, 0, 0x03, 0xE4}, idr})},
        {"bare NAL unit, length added", &idr, 0, Concat({{0x17, 1, 0, 0, 0, 0, 0, 0x03, 0xE4}, idr})},
        {"length-prefixed, as received", &prefixed, 1, Concat({{0x17, 1, 0, 0, 0}, prefixed})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlvCapture w;
        w.SetParameter(Info(2));
        int key = -1;
        ASSERT_EQ(0, w.AddVideoFrame(c.in->data(), uint32_t(c.in->size()), c.lengthPrefixed, 0, &key));
        EXPECT_EQ(1, key);
        const std::vector<FlvTag> tags = WalkFlv(w.All());
        // Video only, so the tags are metadata, AVC sequence header and the frame at index 2.
        ASSERT_EQ(3u, tags.size());
        EXPECT_EQ(9, tags[2].type);
        EXPECT_EQ(c.expect, tags[2].data);
    }
    // The 1000-byte Annex-B frame makes a tag of 1005 data bytes.
    EXPECT_EQ(1005u, cases[0].expect.size());
}

TEST(FlvWriter, ClassifiesByTheFirstNalUnit)
{
    struct Case {
        // The low five bits of the NAL byte give its type: 0x65 is 5 (IDR), 0x06 is 6 (SEI), 0x67
        // and 0x68 are 7 and 8 (parameter sets). SEI is reported as a key frame because it can
        // open one, and parameter sets are reported as 2.
        uint8_t nal;
        int key;
    } cases[] = {{0x41, 0}, {0x65, 1}, {0x06, 1}, {0x67, 2}, {0x68, 2}, {0x09, 0}, {0x7F, 0}};
    for (const Case& c : cases) {
        for (int form = 0; form < 3; form++) {
            SCOPED_TRACE(testing::Message() << "nal " << int(c.nal) << " form " << form);
            const Bytes unit = Nal(c.nal, 8);
            const Bytes in = form == 0 ? LengthPrefixed(unit) : form == 1 ? Concat({{0, 0, 0, 1}, unit}) : unit;
            FlvCapture w;
            // Without a stream already started, the units with key 0 would be dropped and there
            // would be no tag at index 3 to inspect.
            StartVideo(w, 2, 0);
            int key = -1;
            ASSERT_EQ(0, w.AddVideoFrame(in.data(), uint32_t(in.size()), form == 0, 40, &key));
            EXPECT_EQ(c.key, key);
            const std::vector<FlvTag> tags = WalkFlv(w.All());
            ASSERT_EQ(4u, tags.size());
            // Both nonzero results are tagged as key frames (0x17); 0x27 is an inter frame. The
            // value 2 reaches the caller but makes no difference in the tag.
            EXPECT_EQ(c.key ? 0x17 : 0x27, tags[3].data[0]);
        }
    }
}

TEST(FlvWriter, ShortFramesAreRefused)
{
    const Bytes startCode = {0, 0, 0, 1};
    struct Case {
        const char* name;
        Bytes in;
        int lengthPrefixed;
    } cases[] = {
        {"empty", {}, 0},
        {"empty length-prefixed", {}, 1},
        {"length field only", {0, 0, 0, 1}, 1},
        {"three bytes length-prefixed", {0, 0, 1}, 1},
        {"start code alone", startCode, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlvCapture w;
        StartVideo(w, 2, 0);
        const size_t before = w.All().size();
        // An exact-size copy, so any read past it is caught.
        Bytes in = c.in;
        int key = -1;
        EXPECT_EQ(-1, w.AddVideoFrame(in.empty() ? nullptr : in.data(), uint32_t(in.size()), c.lengthPrefixed, 40, &key));
        // A refused frame leaves the caller's key value as it was, so it must not be read after a
        // failure.
        EXPECT_EQ(-1, key);
        EXPECT_EQ(before, w.All().size());
    }
    // Bare units of one to three bytes are NAL units, not short start codes.
    for (size_t n = 1; n <= 3; n++) {
        FlvCapture w;
        StartVideo(w, 2, 0);
        // Uses bytes of 0x41 with no start code, so the writer has to take the whole input as one
        // unit and add the length field itself.
        Bytes in(n, 0x41);
        EXPECT_EQ(0, w.AddVideoFrame(in.data(), uint32_t(n), 0, 40, nullptr)) << n;
        EXPECT_EQ(4u, WalkFlv(w.All()).size());
    }
}

// The first key frame, at 5000, becomes time 0 and later video times are counted from it. Audio
// given time 0 is placed by the writer, while a nonzero audio time is not shifted by that base.
TEST(FlvWriter, TimestampsFromTheFirstKeyFrame)
{
    FlvCapture w;
    w.SetParameter(Info(3));
    const Bytes aac(100, 0x21);
    const Bytes inter = LengthPrefixed(Nal(0x41, 30));
    const Bytes idr = LengthPrefixed(Nal(0x65, 30));
    const size_t headers = w.All().size();
    int key = -1;
    // Nothing is written before the first key frame.
    EXPECT_EQ(0, w.AddVideoFrame(inter.data(), uint32_t(inter.size()), 1, 4960, &key));
    // The frame is dropped with a success result, yet its class is still reported, so a caller
    // cannot tell from the return value that nothing was written.
    EXPECT_EQ(0, key);
    EXPECT_EQ(0, w.AddAudioFrame(aac.data(), uint32_t(aac.size()), 0));
    EXPECT_EQ(headers, w.All().size());

    EXPECT_EQ(0, w.AddVideoFrame(idr.data(), uint32_t(idr.size()), 1, 5000, nullptr));
    EXPECT_EQ(0, w.AddVideoFrame(inter.data(), uint32_t(inter.size()), 1, 5040, nullptr));
    EXPECT_EQ(0, w.AddAudioFrame(aac.data(), uint32_t(aac.size()), 0));    // takes the video clock
    // 1024 samples at 44100 Hz last about 23.2 ms, so the audio times run 40, 63, 86.
    EXPECT_EQ(0, w.AddAudioFrame(aac.data(), uint32_t(aac.size()), 0));    // + 1024 * 1000 / 44100
    EXPECT_EQ(0, w.AddAudioFrame(aac.data(), uint32_t(aac.size()), 0));
    EXPECT_EQ(0, w.AddAudioFrame(aac.data(), uint32_t(aac.size()), 7000)); // given: used as it is
    // An offset above 24 bits makes the writer use the extended timestamp byte: 0x12 goes there
    // and 0x345678 into the three-byte field.
    EXPECT_EQ(0, w.AddVideoFrame(inter.data(), uint32_t(inter.size()), 1, 5000 + 0x12345678, nullptr));

    const std::vector<FlvTag> tags = WalkFlv(w.All());
    ASSERT_EQ(10u, tags.size());
    const std::vector<std::pair<uint8_t, uint32_t>> expect = {
        {9, 0}, {9, 40}, {8, 40}, {8, 63}, {8, 86}, {8, 7000}, {9, 0x12345678}};
    for (size_t i = 0; i < expect.size(); i++) {
        EXPECT_EQ(expect[i].first, tags[3 + i].type) << i;
        EXPECT_EQ(expect[i].second, tags[3 + i].timestamp) << i;
    }
    EXPECT_EQ(Concat({{0xAF, 1}, aac}), tags[5].data);
    EXPECT_EQ(0x12345678u, w.GetVideoClock());
}

// With no video track there is no key frame to wait for. The first frame gets time 0 and the
// second 1024 * 1000 / 44100, cut to 23.
TEST(FlvWriter, AudioOnlyStartsAtOnce)
{
    FlvCapture w;
    w.SetParameter(Info(1));
    const Bytes aac(10, 0x21);
    EXPECT_EQ(0, w.AddAudioFrame(aac.data(), uint32_t(aac.size()), 0));
    EXPECT_EQ(0, w.AddAudioFrame(aac.data(), uint32_t(aac.size()), 0));
    const std::vector<FlvTag> tags = WalkFlv(w.All());
    ASSERT_EQ(4u, tags.size());
    EXPECT_EQ(0u, tags[2].timestamp);
    EXPECT_EQ(23u, tags[3].timestamp);
    EXPECT_EQ(-1, w.AddAudioFrame(aac.data(), 0, 0)) << "an empty frame is bad data";
}

// Small tags are gathered; a payload of 636 bytes or more goes to the sink
// from the caller's memory, behind the buffered bytes.
TEST(FlvWriter, OutputBufferRules)
{
    // 635 and 636 sit on either side of the in-place limit. The size counts the whole payload,
    // including its four-byte length field.
    for (const uint32_t n : {100u, 635u, 636u, 700u, 100000u}) {
        SCOPED_TRACE(n);
        FlvCapture w;
        StartVideo(w, 2, 0);
        const Bytes frame = LengthPrefixed(Nal(0x41, n - 4));
        // Forgets earlier deliveries, so the loop below judges just the calls made while this
        // frame was added.
        w.calls.clear();
        ASSERT_EQ(0, w.AddVideoFrame(frame.data(), n, 1, 40, nullptr));
        bool inPlace = false;
        for (const FlvCapture::Call& c : w.calls) {
            EXPECT_LE(c.length1, uint32_t(Flv_Package::kBufferSize));
            if (c.part2) {
                // Comparing addresses, not contents, proves that the payload was handed over
                // without being copied.
                EXPECT_EQ(static_cast<const void*>(frame.data()), c.part2);
                EXPECT_EQ(n, c.length2);
                inPlace = true;
            }
        }
        EXPECT_EQ(n >= 636, inPlace);
        const std::vector<FlvTag> tags = WalkFlv(w.All());
        ASSERT_EQ(4u, tags.size());
        EXPECT_EQ(Concat({{0x27, 1, 0, 0, 0}, frame}), tags[3].data);
    }
}

// A configuration far larger than the buffer is written whole (and, under
// the sanitizer build, without touching memory past the buffer).
TEST(FlvWriter, LargeAvcConfiguration)
{
    Bytes avcc(3000);
    for (size_t i = 0; i < avcc.size(); i++)
        avcc[i] = uint8_t(i);
    // Tries sizes near the in-place limit as well as one far past it, since the configuration
    // shares its stream with small header tags that are gathered.
    for (const size_t n : {size_t(600), size_t(620), avcc.size()}) {
        const Bytes cfg(avcc.begin(), avcc.begin() + long(n));
        FlvCapture w;
        w.SetParameter(Info(3, cfg));
        const std::vector<FlvTag> tags = WalkFlv(w.All());
        ASSERT_EQ(3u, tags.size()) << n;
        EXPECT_EQ(Concat({{0x17, 0, 0, 0, 0}, cfg}), tags[1].data) << n;
        EXPECT_EQ(8, tags[2].type);
    }
}

// A failing sink loses what it was given (the gathered tags); the frame
// that needed the room fails, and later frames go on.
TEST(FlvWriter, SinkFailureLosesWhatItWasGiven)
{
    FlvCapture w;
    StartVideo(w, 2, 0);
    // Empties the buffer of the headers and first key frame, so that the failure below can lose
    // just the tags added after it.
    w.Flush(nullptr);
    // 11 bytes of tag header, 5 of video header, 300 of payload and 4 of back-pointer make 320.
    // Two such tags fit the buffer together, and the third forces the flush that fails.
    const Bytes frame = LengthPrefixed(Nal(0x41, 296)); // tags of 320 bytes
    ASSERT_EQ(0, w.AddVideoFrame(frame.data(), 300, 1, 40, nullptr));
    ASSERT_EQ(0, w.AddVideoFrame(frame.data(), 300, 1, 80, nullptr));
    w.failing = 1;
    EXPECT_EQ(-1, w.AddVideoFrame(frame.data(), 300, 1, 120, nullptr)) << "room for this tag needs a flush";
    EXPECT_EQ(0, w.AddVideoFrame(frame.data(), 300, 1, 160, nullptr));
    const std::vector<FlvTag> tags = WalkFlv(w.All());
    // Metadata, sequence header, first key frame and the frame at 160 remain. Those at 40 and 80
    // went with the failed flush, and the one at 120 was refused.
    ASSERT_EQ(4u, tags.size());
    EXPECT_EQ(0u, tags[2].timestamp) << "the first key frame";
    EXPECT_EQ(160u, tags[3].timestamp);

    // A payload sent in place fails with its own tag.
    FlvCapture big;
    StartVideo(big, 2, 0);
    big.Flush(nullptr);
    const Bytes large = LengthPrefixed(Nal(0x41, 2000));
    big.failing = 1;
    EXPECT_EQ(-1, big.AddVideoFrame(large.data(), uint32_t(large.size()), 1, 40, nullptr));
    EXPECT_EQ(0, big.AddVideoFrame(large.data(), uint32_t(large.size()), 1, 80, nullptr));
    const std::vector<FlvTag> after = WalkFlv(big.All());
    ASSERT_EQ(4u, after.size());
    EXPECT_EQ(80u, after[3].timestamp);
}

// Counts what a stream would put in a file, keeping nothing.
class CountingFlv : public Flv_Package {
public:
    int OnOutputData(const void*, uint32_t length1, const void* part2, uint32_t length2) override
    {
        // length2 counts only when part2 is set. Adding sizes instead of storing bytes lets the
        // test run through almost 4 GB of output.
        total += length1 + (part2 ? length2 : 0);
        return 0;
    }
    uint64_t total = 0;
};

// Tag sizes are 24 bits and a stream's tag positions 32 bits: a tag that
// does not fit is refused whole, so the stream stays readable.
TEST(FlvWriter, RefusesTagsTheFormatCannotHold)
{
    CountingFlv w;
    w.SetParameter(Info(2));
    // The video header adds 5 bytes, so this payload fills the 24-bit data size exactly. One byte
    // more would need 0x1000000, which the field cannot hold.
    const uint32_t maxPayload = 0xFFFFFF - 5; // length-prefixed: data = payload + 5
    Bytes frame = LengthPrefixed(Nal(0x65, maxPayload - 4));
    frame.push_back(0);
    EXPECT_EQ(-1, w.AddVideoFrame(frame.data(), maxPayload + 1, 1, 0, nullptr));
    int accepted = 0;
    int r = 0;
    for (int i = 0; i < 300 && r == 0; i++) {
        r = w.AddVideoFrame(frame.data(), maxPayload, 1, uint32_t(i * 40), nullptr);
        accepted += r == 0;
    }
    EXPECT_EQ(-1, r);
    w.Flush(nullptr);
    EXPECT_LE(w.total, uint64_t(UINT32_MAX));
    EXPECT_GT(w.total + 11 + 0xFFFFFF + 4, uint64_t(UINT32_MAX)) << "refused only when it would not fit";
    // A full tag takes 11 + 16777215 + 4 = 16777230 bytes. 255 of them make 4278193650, below the
    // 32-bit limit of 4294967295, while 256 would make 4294970880.
    EXPECT_EQ(255, accepted);
    // Small tags still fit.
    EXPECT_EQ(0, w.AddVideoFrame(frame.data(), 100, 1, 99999, nullptr));
}

TEST(FlvFileWriter, PatchesTheDurationAtClose)
{
    t120test::TempDir dir("flv_");
    const std::string path = dir.File("rec.flv");
    MediaFileWriter<Flv_Package> w;
    // Open reports success as 1 and failure as 0, unlike the frame methods, which return 0 and -1.
    ASSERT_EQ(1, w.Open(path.c_str()));
    ASSERT_NE(nullptr, w.GetFilePointer());
    w.SetParameter(Info(3));
    // The 804-byte key payload passes the 636-byte limit and goes out in place, while the inter
    // frames and audio are gathered, so the file mixes both paths.
    const Bytes idr = LengthPrefixed(Nal(0x65, 800));
    const Bytes inter = LengthPrefixed(Nal(0x41, 40));
    const Bytes aac(50, 0x21);
    for (uint32_t t = 0; t <= 125900; t += 100) {
        ASSERT_EQ(0, t % 10000 ? w.AddVideoFrame(inter.data(), uint32_t(inter.size()), 1, 1000 + t, nullptr)
                               : w.AddVideoFrame(idr.data(), uint32_t(idr.size()), 1, 1000 + t, nullptr));
        ASSERT_EQ(0, w.AddAudioFrame(aac.data(), uint32_t(aac.size()), 0));
    }
    w.Close();
    EXPECT_EQ(nullptr, w.GetFilePointer());
    const std::string file = t120test::ReadFile(path);
    const Bytes bytes(file.begin(), file.end());
    ASSERT_GT(bytes.size(), 61u);
    EXPECT_EQ(0, bytes[52]);
    // The last video frame is 125900 ms after the first, and the stored duration is cut to whole
    // seconds.
    EXPECT_EQ(125.0, GetBEDouble(bytes.data() + 53));
    const std::vector<FlvTag> tags = WalkFlv(bytes);
    // Steps of 100 from 0 to 125900 give 1260 rounds, each adding one video and one audio tag
    // after the three leading tags.
    EXPECT_EQ(3u + 1260 * 2, tags.size());

    // Audio only: the duration stays 0.
    ASSERT_EQ(1, w.Open(path.c_str()));
    // Starts a new stream on the same writer, so header and metadata are written again into the
    // reopened file.
    w.SetParameter(Info(1));
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(0, w.AddAudioFrame(aac.data(), uint32_t(aac.size()), 0));
    w.Close();
    const std::string audio = t120test::ReadFile(path);
    EXPECT_EQ(0.0, GetBEDouble(reinterpret_cast<const uint8_t*>(audio.data()) + 53));
    EXPECT_EQ(2u + 100, WalkFlv(Bytes(audio.begin(), audio.end())).size());
}

TEST(FlvFileWriter, OpenAndCloseEdges)
{
    t120test::TempDir dir("flv_");
    MediaFileWriter<Flv_Package> w;
    EXPECT_EQ(0, w.Open(nullptr));
    EXPECT_EQ(0, w.Open(dir.File("no/such/dir.flv").c_str()));
    EXPECT_EQ(nullptr, w.GetFilePointer());
    w.SetParameter(Info(2));
    // SetParameter has gathered the stream's opening bytes, and with no file open the flush cannot
    // deliver them.
    EXPECT_EQ(-1, w.Flush(nullptr)) << "no file to write to";

    const std::string path = dir.File("a.flv");
    ASSERT_EQ(1, w.Open(path.c_str()));
    w.SetParameter(Info(2));
    const Bytes idr = LengthPrefixed(Nal(0x65, 40));
    ASSERT_EQ(0, w.AddVideoFrame(idr.data(), uint32_t(idr.size()), 1, 5000, nullptr));
    ASSERT_EQ(0, w.AddVideoFrame(idr.data(), uint32_t(idr.size()), 1, 8000, nullptr));
    w.Close();
    const std::string first = t120test::ReadFile(path);
    EXPECT_EQ(3.0, GetBEDouble(reinterpret_cast<const uint8_t*>(first.data()) + 53));

    // A file opened without starting a new stream holds no metadata: closing
    // it writes the frames and patches nothing.
    const std::string late = dir.File("late.flv");
    ASSERT_EQ(1, w.Open(late.c_str()));
    // The 75 frames span almost three seconds, so there is a duration that could be patched.
    // Offset 53 would fall inside the first frame's tag here, which is why the patch must depend
    // on metadata having been written.
    for (uint32_t t = 9000; t < 12000; t += 40)
        ASSERT_EQ(0, w.AddVideoFrame(idr.data(), uint32_t(idr.size()), 1, t, nullptr));
    w.Close();
    const std::string frames = t120test::ReadFile(late);
    // Each tag takes 11 + 5 + 44 + 4 = 64 bytes, so tags start at multiples of 64. The data size
    // of 49 is the 5-byte video header plus the 44-byte payload.
    ASSERT_EQ(75u * 64, frames.size());
    for (size_t i = 0; i < frames.size(); i += 64)
        EXPECT_EQ(Concat({{9, 0, 0, 49}}), Bytes(frames.begin() + long(i), frames.begin() + long(i) + 4)) << i;

    // Opening again truncates.
    ASSERT_EQ(1, w.Open(late.c_str()));
    w.Close();
    // Open alone puts nothing in the file, and Close must add neither a header nor a patched
    // duration.
    EXPECT_EQ(0u, t120test::ReadFile(late).size());
}

} // namespace
