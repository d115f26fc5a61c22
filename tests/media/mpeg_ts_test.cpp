// The MPEG-TS muxer: CRC, PSI and ADTS bytes, packetisation, timing,
// continuity counters, the H.264 header and refusal of bad frames.
#include <gtest/gtest.h>

#include "media/ts_test_util.h"

using namespace mediatest;

namespace {

// An access unit delimiter (NAL type 9) followed by the start code of the next unit. Expected
// payloads therefore append the frame directly, with no start code of its own.
const Bytes kAud = {0, 0, 0, 1, 9, 0, 0, 0, 0, 1};
// avcC with a 4-byte SPS and a 2-byte PPS.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E};
const Bytes kPps = {0x68, 0xCE};

// Sections carry their CRC most significant byte first.
Bytes Crc(const Bytes& b)
{
    const uint32_t c = ts_crc32(b.data(), uint32_t(b.size()));
    return {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
}

// A section packet is filled up to 188 bytes with 0xFF.
Bytes Packet(const Bytes& head)
{
    Bytes p = head;
    p.resize(188, 0xFF);
    return p;
}

MediaInfo Info(uint8_t flags, uint16_t frameRate = 25)
{
    return CameraInfo(flags, 320, 240, frameRate, 44100, 2);
}

TEST(TsCrc, Mpeg2Check)
{
    const char* digits = "123456789";
    EXPECT_EQ(0x0376E6E7u, ts_crc32(reinterpret_cast<const uint8_t*>(digits), 9));
    // No input returns the initial value, which shows that no final inversion is applied.
    EXPECT_EQ(0xFFFFFFFFu, ts_crc32(nullptr, 0));
}

TEST(TsPsi, PatAndPmtBytes)
{
    // The section length 0x0D counts what follows it: nine bytes here plus four of CRC. The last
    // two bytes give the PMT's PID 0x1020 under three reserved one bits, matching 0x50 0x20 in the
    // PMT packet header.
    const Bytes pat = {0, 0xB0, 0x0D, 0, 3, 0xC1, 0, 0, 0, 3, 0xF0, 0x20};
    const Bytes patPacket = Packet(Concat({{0x47, 0x40, 0, 0x10, 0}, pat, Crc(pat)}));
    const Bytes pmtHead = {0x02, 0xB0};
    // In each section the PID after the two section number bytes names the carrier of the clock:
    // 0x1022 for video whenever there is video, else 0x1023. Each stream then takes five bytes, so
    // the length is 0x17 with two streams and 0x12 with one.
    struct Case {
        uint8_t flags;
        Bytes section; // from table_id, without CRC
    } cases[] = {
        {3, {2, 0xB0, 0x17, 0, 3, 0xC1, 0, 0, 0xF0, 0x22, 0xF0, 0, 0x1B, 0xF0, 0x22, 0xF0, 0, 0x0F, 0xF0, 0x23, 0xF0, 0}},
        {2, {2, 0xB0, 0x12, 0, 3, 0xC1, 0, 0, 0xF0, 0x22, 0xF0, 0, 0x1B, 0xF0, 0x22, 0xF0, 0}},
        // Audio only: the clock is on the audio PID.
        {1, {2, 0xB0, 0x12, 0, 3, 0xC1, 0, 0, 0xF0, 0x23, 0xF0, 0, 0x0F, 0xF0, 0x23, 0xF0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.flags));
        // A new capture per case starts the continuity counters at 0, which the expected packet
        // headers rely on.
        TsCapture ts;
        ts.SetParameter(Info(c.flags));
        ASSERT_EQ(0, ts.OutputMAT());
        ASSERT_EQ(1u, ts.outputs.size());
        // Both tables leave in a single output call of two packets.
        ASSERT_EQ(376u, ts.outputs[0].size());
        EXPECT_EQ(patPacket, Bytes(ts.outputs[0].begin(), ts.outputs[0].begin() + 188));
        EXPECT_EQ(Packet(Concat({{0x47, 0x50, 0x20, 0x10, 0}, c.section, Crc(c.section)})),
                  Bytes(ts.outputs[0].begin() + 188, ts.outputs[0].end()));
    }
    // A section followed by its CRC leaves no remainder.
    EXPECT_EQ(0u, ts_crc32(Concat({pat, Crc(pat)}).data(), 16));
}

TEST(TsPsi, PutBits)
{
    // The 0xAA filling shows which bytes were written. The first three fields make 1 00 11111 =
    // 0x9F; the twelve bits of 0x123 then fill 0x12 and the upper half of the third byte, while
    // the fourth stays as it was.
    uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    Put_Bits b(buf);
    b.Put(1, 1);
    b.Put(0, 2);
    b.Put(0x1F, 5);
    b.Put(0x123, 12);
    EXPECT_EQ(20u, b.TotalBits());
    EXPECT_EQ(0x9F, buf[0]);
    EXPECT_EQ(0x12, buf[1]);
    EXPECT_EQ(0x30, buf[2]) << "a started byte is cleared first";
    EXPECT_EQ(0xAA, buf[3]);
}

TEST(TsAudio, AdtsHeader)
{
    TsCapture ts;
    ts.AddAudioHeader(2, 44100, 2, 0);
    uint8_t h[7];
    ts.WriteADTSHeader(h, 300);
    // The length field covers the 7 header bytes too: 300 + 7 = 307 = 0x133. Its 13 bits are
    // spread over three bytes, giving the low bits of 0x80, all of 0x26 and the top three bits of
    // 0x7F.
    EXPECT_EQ(Bytes({0xFF, 0xF1, 0x50, 0x80, 0x26, 0x7F, 0xFC}), Bytes(h, h + 7));
    ts.AddAudioHeader(5, 8000, 1, 0); // HE-AAC is sent as profile 1
    // 0x1FF8 + 7 = 0x1FFF is the largest value the 13-bit length can hold.
    ts.WriteADTSHeader(h, 0x1FF8);
    EXPECT_EQ(Bytes({0xFF, 0xF1, 0x6C, 0x43, 0xFF, 0xFF, 0xFC}), Bytes(h, h + 7));
}

// Frames of a PES total (header + prefix + payload) around one packet.
TEST(TsVideo, PacketisationAroundOnePacket)
{
    // A packet has 184 bytes after its header, and the spare space of the last one becomes the
    // adaptation field. A clock needs 8 of them (length, flags and six clock bytes), so 177 bytes
    // of content leave too few with 7 and 176 leave just enough. At 185, one byte spills into a
    // second packet with 183 spare.
    struct Case {
        uint32_t total;
        size_t packets;
        int lastAdaptation; // -1: none
        bool pcr;
    } cases[] = {
        {184, 1, -1, false}, {183, 1, 1, false}, {177, 1, 7, false}, {176, 1, 8, true},
        {185, 2, 183, true}, {368, 2, -1, false}, {369, 3, 183, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        TsCapture ts;
        ts.SetParameter(Info(2));
        // The total includes 14 bytes of PES header and the 10 bytes of kAud.
        const Bytes frame = Nal(0x41, c.total - 14 - 10);
        int key = -1;
        ASSERT_EQ(0, ts.AddVideoFrame(frame.data(), uint32_t(frame.size()), 0, 1000, &key));
        EXPECT_EQ(0, key);
        // Each packet is a separate output call, after the one call for the tables.
        ASSERT_EQ(1 + c.packets, ts.outputs.size());
        EXPECT_EQ(376u, ts.outputs[0].size()) << "PAT and PMT first";
        Bytes all;
        for (size_t i = 1; i < ts.outputs.size(); i++) {
            ASSERT_EQ(188u, ts.outputs[i].size());
            all.insert(all.end(), ts.outputs[i].begin(), ts.outputs[i].end());
        }
        const std::vector<TsPacket> packets = SplitTs(all);
        // Only the last packet may be padded; those before it must be full of payload.
        for (size_t i = 0; i + 1 < packets.size(); i++)
            EXPECT_EQ(-1, packets[i].adaptationLength) << i;
        EXPECT_EQ(c.lastAdaptation, packets.back().adaptationLength);
        EXPECT_EQ(c.pcr, packets.back().pcr);
        if (c.lastAdaptation == 1) {
            EXPECT_EQ(0, all[all.size() - 188 + 4]) << "a single length byte 00";
        }
        const std::vector<Pes> pes = CollectPes(all);
        ASSERT_EQ(1u, pes.size());
        EXPECT_EQ(0xE0, pes[0].streamId);
        // Zero leaves the length of a video PES open, unlike audio, where the real length is
        // given.
        EXPECT_EQ(0u, pes[0].packetLength);
        EXPECT_EQ(Concat({kAud, frame}), pes[0].data);
    }
}

TEST(TsVideo, TimingAndClock)
{
    // With a capture time of 0, pictures are spaced by 1000 / rate in whole milliseconds, so 30
    // gives 33. A rate of 0, or one above 1000 whose quotient is 0, uses 66 ms. Time stamps count
    // 90 units per millisecond.
    for (const auto& rate : {std::pair<uint16_t, uint32_t>{25, 40}, {0, 66}, {30, 33}, {2000, 66}}) {
        TsCapture ts;
        ts.SetParameter(Info(2, rate.first));
        const Bytes frame = Nal(0x41, 30);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(0, ts.AddVideoFrame(frame.data(), uint32_t(frame.size()), 0, 0, nullptr));
        const std::vector<Pes> pes = CollectPes(ts.All());
        ASSERT_EQ(3u, pes.size());
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(uint64_t(i) * rate.second * 90, pes[size_t(i)].pts) << rate.first;
    }

    // Capture times: relative to the first picture; the PCR trails by 2 ms.
    TsCapture ts;
    ts.SetParameter(Info(2));
    const Bytes sei = Nal(0x06, 20);
    const Bytes frame = Nal(0x41, 100);
    int key = -1;
    ASSERT_EQ(0, ts.AddVideoFrame(sei.data(), uint32_t(sei.size()), 0, 4990, &key));
    // The value 2 reports that the frame does not start with a picture, while 1 stands for an IDR
    // and 0 for another picture.
    EXPECT_EQ(2, key);
    EXPECT_EQ(0u, ts.PictureCount()) << "not a picture";
    for (const uint32_t t : {5000u, 5040u, 5081u})
        ASSERT_EQ(0, ts.AddVideoFrame(frame.data(), uint32_t(frame.size()), 0, t, nullptr));
    EXPECT_EQ(3u, ts.PictureCount());
    const std::vector<Pes> pes = CollectPes(ts.All());
    ASSERT_EQ(4u, pes.size());
    // The supplemental unit before the first picture keeps its own time.
    const uint64_t expect[] = {4990 * 90, 0, 40 * 90, 81 * 90};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(expect[i], pes[i].pts) << i;
        ASSERT_TRUE(pes[i].packets.back().pcr) << i;
        const uint64_t ms = expect[i] / 90;
        // The clock lags by 2 ms only when the time exceeds 2 ms, so it cannot go below zero: 40
        // ms gives 38 * 90 = 3420, and 0 stays 0.
        EXPECT_EQ(((ms > 2 ? ms - 2 : ms) * 90) & ~uint64_t(1), pes[i].packets.back().pcrBase) << i;
    }
}

TEST(TsVideo, H264HeaderInFrontOfTheFirstIdr)
{
    const Bytes avcc = Concat({{1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4}, kSps, {1, 0, 2}, kPps});
    TsCapture ts;
    ts.SetParameter(CameraInfo(2, 320, 240, 25, 0, 0, avcc));
    const Bytes idr = Nal(0x65, 50);
    const Bytes inter = Nal(0x41, 50);
    int key = -1;
    // A non-IDR picture comes first to show that it neither receives the parameter sets nor uses
    // up their single sending.
    ASSERT_EQ(0, ts.AddVideoFrame(inter.data(), uint32_t(inter.size()), 0, 0, &key));
    EXPECT_EQ(0, key);
    ASSERT_EQ(0, ts.AddVideoFrame(idr.data(), uint32_t(idr.size()), 0, 0, &key));
    EXPECT_EQ(1, key);
    ASSERT_EQ(0, ts.AddVideoFrame(idr.data(), uint32_t(idr.size()), 0, 0, &key));
    // The start code at the end of kAud serves the SPS; the two added here serve the PPS and the
    // IDR.
    const Bytes header = Concat({kAud, kSps, {0, 0, 0, 1}, kPps, {0, 0, 0, 1}});
    std::vector<Pes> pes = CollectPes(ts.All());
    ASSERT_EQ(3u, pes.size());
    EXPECT_EQ(Concat({kAud, inter}), pes[0].data);
    EXPECT_EQ(Concat({header, idr}), pes[1].data);
    EXPECT_EQ(Concat({kAud, idr}), pes[2].data) << "once per reset";

    // A new stream sends it again; a short avcC keeps the old header.
    ts.outputs.clear();
    ts.SetParameter(CameraInfo(2, 320, 240, 25, 0, 0, avcc));
    EXPECT_EQ(-1, ts.AddVideoHeader(avcc.data(), 7));
    EXPECT_EQ(-1, ts.AddVideoHeader(avcc.data(), uint32_t(avcc.size() - 1))) << "PPS cut";
    // Fourteen bytes end between the two bytes of the PPS length. Like the other short inputs this
    // must fail without disturbing the stored header, which the next IDR still needs.
    EXPECT_EQ(-1, ts.AddVideoHeader(avcc.data(), 8 + 4 + 2)) << "PPS length cut";
    ASSERT_EQ(0, ts.AddVideoFrame(idr.data(), uint32_t(idr.size()), 0, 0, nullptr));
    pes = CollectPes(ts.All());
    ASSERT_EQ(1u, pes.size());
    EXPECT_EQ(Concat({header, idr}), pes[0].data);
}

// Length-prefixed access units: the NAL lengths become start codes, also
// where a length field straddles two packets.
TEST(TsVideo, LengthPrefixedAccessUnits)
{
    const Bytes sps = Nal(0x67, 10);
    const Bytes idr = Nal(0x65, 500);
    TsCapture ts;
    ts.SetParameter(Info(2));
    const Bytes au = Concat({LengthPrefixed(sps), LengthPrefixed(idr)});
    int key = -1;
    ASSERT_EQ(0, ts.AddVideoFrame(au.data(), uint32_t(au.size()), 1, 0, &key));
    // The first unit decides the result. An SPS in front makes it 2 even though an IDR follows,
    // and the unit is not counted as a picture.
    EXPECT_EQ(2, key);
    EXPECT_EQ(0u, ts.PictureCount());

    // 14 + 10 + 158 = 182: the second length field spans bytes 182 to 185.
    const Bytes first = Nal(0x41, 158);
    // The packet boundary at byte 184 cuts the second length field in half, so the muxer must
    // carry its conversion state from one packet to the next.
    const Bytes second = Nal(0x01, 300);
    const Bytes third = Nal(0x01, 3);
    const Bytes straddle = Concat({LengthPrefixed(first), LengthPrefixed(second), LengthPrefixed(third)});
    ASSERT_EQ(0, ts.AddVideoFrame(straddle.data(), uint32_t(straddle.size()), 1, 0, &key));
    EXPECT_EQ(0, key);
    // A length running past the end leaves the rest as it is.
    Bytes bad = Concat({LengthPrefixed(first), {0, 0, 9, 0, 0x41}});
    ASSERT_EQ(0, ts.AddVideoFrame(bad.data(), uint32_t(bad.size()), 1, 0, nullptr));

    const Bytes sc = {0, 0, 0, 1};
    const std::vector<Pes> pes = CollectPes(ts.All());
    ASSERT_EQ(3u, pes.size());
    // The first length field has no start code of its own in the output, because the one ending
    // kAud takes its place.
    EXPECT_EQ(Concat({kAud, sps, sc, idr}), pes[0].data);
    EXPECT_EQ(Concat({kAud, first, sc, second, sc, third}), pes[1].data);
    EXPECT_EQ(Concat({kAud, first, sc, {0x41}}), pes[2].data);
}

TEST(TsVideo, ContinuityCounters)
{
    TsCapture ts;
    ts.SetParameter(Info(3));
    // Video with 124 bytes and audio with 71 each fit one packet, so every frame advances its
    // counter by exactly one.
    const Bytes frame = Nal(0x41, 100);
    const Bytes aac(50, 0x21);
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(0, ts.AddVideoFrame(frame.data(), uint32_t(frame.size()), 0, 0, nullptr));
        ASSERT_EQ(0, ts.AddAudioFrame(aac.data(), uint32_t(aac.size()), 0));
    }
    // Setting the parameters again restarts the counters and makes the tables go out once more,
    // which gives each table PID two entries of 0.
    ts.SetParameter(Info(3));
    ASSERT_EQ(0, ts.AddVideoFrame(frame.data(), uint32_t(frame.size()), 0, 0, nullptr));
    std::map<uint16_t, std::vector<int>> counters;
    for (const TsPacket& k : SplitTs(ts.All()))
        counters[k.pid].push_back(k.counter);
    EXPECT_EQ(std::vector<int>({0, 0}), counters[TS_PID_PAT]);
    EXPECT_EQ(std::vector<int>({0, 0}), counters[TS_PID_PMT]);
    std::vector<int> expect;
    // The counter has four bits, so the twenty frames run from 0 to 15 and then from 0 to 3.
    for (int i = 0; i < 20; i++)
        expect.push_back(i % 16);
    EXPECT_EQ(expect, counters[TS_PID_AUDIO]);
    expect.push_back(0); // the reset
    EXPECT_EQ(expect, counters[TS_PID_VIDEO]);
}

TEST(TsAudio, FramesAndTimes)
{
    TsCapture ts;
    ts.SetParameter(Info(3));
    const Bytes frame = Nal(0x41, 100);
    const Bytes aac(300, 0x21);
    ASSERT_EQ(0, ts.AddVideoFrame(frame.data(), uint32_t(frame.size()), 0, 7000, nullptr));
    ASSERT_EQ(0, ts.AddVideoFrame(frame.data(), uint32_t(frame.size()), 0, 7100, nullptr));
    ASSERT_EQ(0, ts.AddAudioFrame(aac.data(), uint32_t(aac.size()), 0)); // the video time
    ASSERT_EQ(0, ts.AddAudioFrame(aac.data(), uint32_t(aac.size()), 0)); // + 1024 * 1000 / 44100
    ASSERT_EQ(0, ts.AddAudioFrame(aac.data(), uint32_t(aac.size()), 9000)); // as given, not relative
    std::vector<Pes> audio;
    for (const Pes& p : CollectPes(ts.All()))
        if (p.pid == TS_PID_AUDIO)
            audio.push_back(p);
    ASSERT_EQ(3u, audio.size());
    // The first frame without a time takes that of the latest video, 7100 - 7000 = 100 ms. The
    // next adds 1024 samples at 44100 Hz, which is 23 whole milliseconds.
    const uint64_t expect[] = {100 * 90, 123 * 90, 9000 * 90};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(0xC0, audio[i].streamId);
        // The PES length leaves out its own first six bytes: 8 remaining header bytes + 7 of ADTS
        // + 300 of audio = 315.
        EXPECT_EQ(315u, audio[i].packetLength);
        EXPECT_EQ(expect[i], audio[i].pts) << i;
        EXPECT_EQ(Concat({{0xFF, 0xF1, 0x50, 0x80, 0x26, 0x7F, 0xFC}, aac}),
                  Bytes(audio[i].data.begin(), audio[i].data.begin() + 307));
        ASSERT_EQ(2u, audio[i].packets.size()) << "21 + 300 bytes";
        // Two packets hold 368 bytes and the content takes 321, leaving 47 of padding. That is
        // room enough for a clock, but none may appear while there is video.
        EXPECT_EQ(184 * 2 - 321 + 0, audio[i].packets[1].adaptationLength);
        EXPECT_FALSE(audio[i].packets[0].pcr || audio[i].packets[1].pcr) << "video carries the clock";
    }
}

// Without video the tables still come first and the audio carries the clock.
TEST(TsAudio, AudioOnlyStream)
{
    TsCapture ts;
    ts.SetParameter(Info(1));
    const Bytes aac(200, 0x21);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, ts.AddAudioFrame(aac.data(), uint32_t(aac.size()), 0));
    ASSERT_EQ(376u, ts.outputs[0].size());
    const std::vector<Pes> pes = CollectPes(ts.All());
    ASSERT_EQ(3u, pes.size());
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(uint64_t(i) * 23 * 90, pes[i].pts);
        ASSERT_EQ(2u, pes[i].packets.size());
        EXPECT_TRUE(pes[i].packets[0].pcr) << i;
        // Here the clock goes into the first packet, which leaves 176 bytes for content. The
        // remaining 45 of the 221 move to the second packet.
        EXPECT_EQ(8, pes[i].packets[0].adaptationLength);
        const uint64_t ms = i * 23;
        EXPECT_EQ(((ms > 2 ? ms - 2 : ms) * 90) & ~uint64_t(1), pes[i].packets[0].pcrBase);
        EXPECT_EQ(Concat({{0xFF, 0xF1}}), Bytes(pes[i].data.begin(), pes[i].data.begin() + 2));
        EXPECT_EQ(Bytes(aac), Bytes(pes[i].data.begin() + 7, pes[i].data.begin() + 207));
    }
    // A frame small enough for one packet.
    ts.outputs.clear();
    const Bytes tiny(10, 0x21);
    ASSERT_EQ(0, ts.AddAudioFrame(tiny.data(), uint32_t(tiny.size()), 0));
    const std::vector<TsPacket> one = SplitTs(ts.All());
    ASSERT_EQ(1u, one.size());
    EXPECT_TRUE(one[0].pcr);
    // The content is 14 + 7 + 10 = 31 bytes. Padding and clock share the single adaptation field
    // instead of needing one each.
    EXPECT_EQ(184 - 31, one[0].adaptationLength);
}

TEST(TsFrames, BadFramesAreRefused)
{
    TsCapture ts;
    ts.SetParameter(Info(3));
    struct Case {
        const char* name;
        Bytes in;
        int lengthPrefixed;
    } cases[] = {
        {"empty", {}, 0},
        {"three bytes", {0x41, 1, 2}, 0},
        {"start code alone", {0, 0, 0, 1}, 0},
        {"length field alone", {0, 0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        Bytes in = c.in;
        // A value the muxer does not report shows that a refused frame leaves the caller's
        // variable alone.
        int key = -1;
        EXPECT_EQ(-1, ts.AddVideoFrame(in.empty() ? nullptr : in.data(), uint32_t(in.size()), c.lengthPrefixed, 0, &key))
            << c.name;
        EXPECT_EQ(-1, key) << c.name;
    }
    const Bytes big(8185, 0x21);
    EXPECT_EQ(-1, ts.AddAudioFrame(big.data(), uint32_t(big.size()), 0)) << "past the ADTS frame length";
    // 8184 + 7 = 8191 is the last length that fits the 13-bit ADTS field; one byte more would
    // overflow it.
    EXPECT_EQ(0, ts.AddAudioFrame(big.data(), 8184, 0));
    EXPECT_EQ(-1, ts.AddAudioFrame(big.data(), 0, 0));
    EXPECT_TRUE(ts.outputs.size() > 1) << "the good frame went out";
}

TEST(TsFrames, SinkFailure)
{
    TsCapture ts;
    ts.SetParameter(Info(2));
    // 500 + 24 = 524 bytes, split as 184 + 184 + 156.
    const Bytes frame = Nal(0x41, 500); // three packets
    ts.failing = 1;
    EXPECT_EQ(-1, ts.AddVideoFrame(frame.data(), uint32_t(frame.size()), 0, 0, nullptr)) << "the tables failed";
    // When the tables cannot be written, no video packet is attempted, so its counter has not
    // moved.
    EXPECT_EQ(0u, ts.VideoCounter());
    ASSERT_EQ(0, ts.AddVideoFrame(frame.data(), uint32_t(frame.size()), 0, 0, nullptr));
    EXPECT_EQ(3, ts.VideoCounter());
    ts.outputs.clear();
    ts.failing = 2;
    EXPECT_EQ(-1, ts.AddVideoFrame(frame.data(), uint32_t(frame.size()), 0, 0, nullptr));
    // The counter goes from 3 to 4 and not to 6, so the rest of the frame is dropped at the first
    // packet the sink refuses.
    EXPECT_EQ(4, ts.VideoCounter()) << "the counter of the failed packet stays advanced";
    EXPECT_TRUE(ts.outputs.empty());
}

} // namespace
