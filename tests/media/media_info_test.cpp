// The camera stream description and the AAC AudioSpecificConfig.
#include <gtest/gtest.h>

#include <cstring>

#include "MediaInfo.h"
#include "media/media_test_util.h"

using mediatest::Bytes;
using mediatest::Concat;

namespace {

// Little-endian fields of the description.
Bytes U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// The low byte goes first, so 44100 (0xAC44) becomes 44 AC 00 00.
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

const Bytes kAvcC = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1};
// These bytes encode two channels while AudioBlock states one, so the test can tell that the
// channel count comes from the block's own field.
const Bytes kAsc = {0x12, 0x10};

// The length n is passed separately from avcc so that a test can claim more bytes than it
// supplies. Nine bytes precede avcc: the codec byte and four 16-bit fields.
Bytes VideoBlock(const Bytes& avcc, uint16_t n)
{
    return Concat({{7}, U16(640), U16(480), U16(25), U16(n), avcc});
}
// Seventeen bytes precede asc: 1 + 4 + 4 + 1 + 1 + 4 + 2. As in VideoBlock, m may disagree with
// the real size.
Bytes AudioBlock(const Bytes& asc, uint16_t m)
{
    return Concat({{10}, U32(0xAABBCCDD), U32(44100), {16}, {1}, U32(1024), U16(m), asc});
}

TEST(MediaInfo, Defaults)
{
    MediaInfo m;
    EXPECT_EQ(nullptr, m.videoConfig);
    EXPECT_EQ(nullptr, m.audioConfig);
    // Bit value 2 stands for video and 1 for audio, so a default description is video only.
    EXPECT_EQ(2, m.flags);
    EXPECT_EQ(1, m.videoCodec);
    EXPECT_EQ(0, m.audioCodec);
    EXPECT_EQ(15, m.frameRate);
    EXPECT_EQ(2, m.channels);
    EXPECT_EQ(16, m.bitsPerSample);
    EXPECT_EQ(16000u, m.sampleRate);
    EXPECT_EQ(0u, m.samplesPerFrame);
    EXPECT_EQ(0, m.width);
    EXPECT_EQ(0, m.videoConfigLength);
}

TEST(MediaInfo, DecodesVideoAndAudioPointingIntoTheBytes)
{
    // The first byte is not interpreted and the second holds the flags. The two trailing 0xEE
    // bytes must not make decoding fail.
    const Bytes wire = Concat({{0x55, 3}, VideoBlock(kAvcC, 6), AudioBlock(kAsc, 2), {0xEE, 0xEE}});
    MediaInfo m;
    ASSERT_EQ(1, m.Decode(wire.data(), uint32_t(wire.size())));
    EXPECT_EQ(3, m.flags);
    EXPECT_TRUE(m.HasVideo() && m.HasAudio());
    EXPECT_EQ(7, m.videoCodec);
    EXPECT_EQ(640, m.width);
    EXPECT_EQ(480, m.height);
    EXPECT_EQ(25, m.frameRate);
    // Two leading bytes plus nine of video fields give offset 11. The pointer refers to wire
    // itself, so wire has to outlive m.
    EXPECT_EQ(wire.data() + 11, m.videoConfig);
    EXPECT_EQ(6, m.videoConfigLength);
    EXPECT_EQ(10, m.audioCodec);
    EXPECT_EQ(0xAABBCCDDu, m.reserved);
    EXPECT_EQ(44100u, m.sampleRate);
    EXPECT_EQ(16, m.bitsPerSample);
    EXPECT_EQ(1, m.channels);
    EXPECT_EQ(1024u, m.samplesPerFrame);
    EXPECT_EQ(wire.data() + 11 + 6 + 17, m.audioConfig);
    EXPECT_EQ(2, m.audioConfigLength);
}

TEST(MediaInfo, AudioOnlyAndNeither)
{
    // With the video flag clear, the audio block follows the two leading bytes directly.
    const Bytes audio = Concat({{0, 1}, AudioBlock(kAsc, 2)});
    MediaInfo a;
    ASSERT_EQ(1, a.Decode(audio.data(), uint32_t(audio.size())));
    EXPECT_FALSE(a.HasVideo());
    EXPECT_EQ(0, a.width);
    EXPECT_EQ(44100u, a.sampleRate);

    // With no flag set, the bytes after the first two are left unread, yet flags still changes
    // from its default 2 to 0.
    const Bytes none = {0, 0, 9, 9, 9};
    MediaInfo n;
    ASSERT_EQ(1, n.Decode(none.data(), uint32_t(none.size())));
    EXPECT_EQ(0, n.flags);
    EXPECT_EQ(15, n.frameRate);
}

// Every cut of a full description fails, and what was read before the cut
// stays set while the rest keeps its default.
TEST(MediaInfo, ShortInputFailsKeepingWhatWasRead)
{
    const Bytes wire = Concat({{0, 3}, VideoBlock(kAvcC, 6), AudioBlock(kAsc, 2)});
    for (size_t n = 0; n < wire.size(); n++) {
        MediaInfo m;
        EXPECT_EQ(0, m.Decode(n ? wire.data() : nullptr, uint32_t(n))) << n << " bytes";
        if (n < 2) {
            EXPECT_EQ(2, m.flags) << "defaults left alone";
        }
        // The height occupies bytes 5 and 6, so seven bytes are enough to set it.
        if (n >= 7) {
            EXPECT_EQ(480, m.height) << n << " bytes";
        }
        // The avcC fills bytes 11 to 16; a cut inside it must leave the pointer null.
        if (n < 11 + 6) {
            EXPECT_EQ(nullptr, m.videoConfig) << n << " bytes";
        }
        // The audio configuration ends on the very last byte, so no cut in this loop can leave it
        // complete.
        EXPECT_EQ(nullptr, m.audioConfig) << n << " bytes";
    }
}

TEST(MediaInfo, ConfigurationLongerThanWhatRemainsFails)
{
    // The block claims seven configuration bytes but only six follow.
    const Bytes video = Concat({{0, 2}, VideoBlock(kAvcC, 7)});
    MediaInfo v;
    EXPECT_EQ(0, v.Decode(video.data(), uint32_t(video.size())));
    EXPECT_EQ(640, v.width);
    EXPECT_EQ(25, v.frameRate);
    EXPECT_EQ(nullptr, v.videoConfig);

    const Bytes audio = Concat({{0, 1}, AudioBlock(kAsc, 0xFFFF)});
    MediaInfo a;
    EXPECT_EQ(0, a.Decode(audio.data(), uint32_t(audio.size())));
    EXPECT_EQ(1024u, a.samplesPerFrame);
    EXPECT_EQ(nullptr, a.audioConfig);
}

TEST(AacAudioSpecificConfig, BytesAndFrequencyIndex)
{
    // The fields pack as 5 bits of object type, 4 of index, 4 of channels and the flag, then two
    // zero bits. For type 2, index 4 and two channels that is 00010 0100 0010 0 00, or 0x12 0x10.
    struct Case {
        unsigned objectType, rate, channels, flag;
        uint8_t b0, b1;
    } cases[] = {
        {2, 44100, 2, 0, 0x12, 0x10},  // AAC LC, index 4
        {2, 16000, 1, 0, 0x14, 0x08},  // index 8
        {2, 7999, 2, 0, 0x16, 0x10},   // below 8000: index 12
        {2, 100000, 2, 0, 0x10, 0x10}, // above the table: index 0
        {2, 48000, 2, 1, 0x11, 0x94},  // index 3, frame length flag
        {5, 22050, 6, 0, 0x2B, 0xB0},  // index 7
    };
    for (const Case& c : cases) {
        const uint16_t v = AAC_AudioSpecificConfig(c.objectType, c.rate, c.channels, c.flag).GetAudioSpecificConfig();
        uint8_t b[2];
        // Copying the memory checks that the value can be written out as it lies, with b0 first,
        // whatever its numeric value is.
        std::memcpy(b, &v, 2);
        EXPECT_EQ(c.b0, b[0]) << c.rate;
        EXPECT_EQ(c.b1, b[1]) << c.rate;
    }
    EXPECT_EQ(8, AAC_FrequencyIndex(16000));
    // A rate between two table entries takes the lower one: 15999 falls to the entry for 12000,
    // index 9.
    EXPECT_EQ(9, AAC_FrequencyIndex(15999));
    EXPECT_EQ(12, AAC_FrequencyIndex(0));
}

} // namespace
