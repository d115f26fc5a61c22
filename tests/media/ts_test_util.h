// A muxer that captures its output, and a test-side walk of transport stream
// packets and their PES.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "Mpeg_TS.h"
#include "media/media_test_util.h"

namespace mediatest {

// Keeps the muxer's output in memory, one entry in outputs per successful call, and opens some of
// the muxer's inner state to the tests.
class TsCapture : public Mpeg_TS {
public:
    int OnOutputData(const void* part1, uint32_t length1, const void* part2, uint32_t length2) override
    {
        const uint8_t* a = static_cast<const uint8_t*>(part1);
        Bytes block(a, a + length1);
        if (part2) {
            const uint8_t* b = static_cast<const uint8_t*>(part2);
            block.insert(block.end(), b, b + length2);
        }
        // Set failing to 2 and the next two calls return -1 with their bytes dropped; the third is
        // stored again.
        if (failing > 0) {
            failing--;
            return -1;
        }
        outputs.push_back(block);
        return 0;
    }
    // Joins the blocks in call order, which is the form SplitTs and CollectPes take.
    Bytes All() const
    {
        Bytes all;
        for (const Bytes& b : outputs)
            all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    uint32_t PictureCount() const { return m_pictureCount; }
    uint32_t VideoTime() const { return m_videoTime; }
    uint32_t AudioTime() const { return m_audioTime; }
    uint8_t VideoCounter() const { return m_videoCounter; }

    std::vector<Bytes> outputs;
    int failing = 0;
};

struct TsPacket {
    uint16_t pid;
    bool start;
    uint8_t counter;
    // Counts the length byte too, so a field made of a zero length byte alone is 1, distinct from
    // no field at all.
    int adaptationLength; // -1: none
    bool pcr;
    // The 33-bit base in 90 kHz ticks, without the 27 MHz extension. It means something only when
    // pcr is true.
    uint64_t pcrBase;
    Bytes payload;
};

inline std::vector<TsPacket> SplitTs(const Bytes& ts)
{
    std::vector<TsPacket> out;
    EXPECT_EQ(0u, ts.size() % 188);
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        const uint8_t* p = ts.data() + i;
        EXPECT_EQ(0x47, p[0]) << "sync at " << i;
        // The bytes 47 41 00 1A give pid 0x100, start set, counter 10 and no adaptation field.
        TsPacket k{uint16_t(((p[1] & 0x1F) << 8) | p[2]), (p[1] & 0x40) != 0, uint8_t(p[3] & 15), -1, false, 0, {}};
        size_t at = 4;
        if (p[3] & 0x20) {
            k.adaptationLength = p[4] + 1;
            // A zero length field has no flags byte, so p[5] would already be payload; the length
            // is tested first.
            if (p[4] >= 1 && (p[5] & 0x10)) {
                k.pcr = true;
                // Four whole bytes and the top bit of the fifth: 32 + 1 = 33 bits.
                k.pcrBase = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                            (uint64_t(p[9]) << 1) | (p[10] >> 7);
            }
            at += size_t(k.adaptationLength);
        }
        EXPECT_LE(at, 188u);
        // An adaptation length byte of 7 moves at to 12 and leaves 176 bytes. A field that fills
        // the packet leaves an empty payload.
        k.payload.assign(p + at, p + 188);
        out.push_back(k);
    }
    return out;
}

struct Pes {
    uint16_t pid;
    uint8_t streamId;
    // The length field as written in the header; it is not compared with the size of data here.
    uint32_t packetLength;
    uint64_t pts;
    Bytes data; // after the PES header
    std::vector<TsPacket> packets;
};

// The PES of the stream PIDs in order; PSI packets are left out.
inline std::vector<Pes> CollectPes(const Bytes& ts)
{
    std::vector<Pes> out;
    // Maps each PID to the index of its latest PES. An index stays valid when out grows, where a
    // pointer or reference would not.
    std::map<uint16_t, size_t> open;
    for (const TsPacket& k : SplitTs(ts)) {
        if (k.pid == TS_PID_PAT || k.pid == TS_PID_PMT)
            continue;
        if (k.start) {
            const Bytes& h = k.payload;
            // Nine fixed header bytes and five PTS bytes. The checks on h[7] and h[8] below
            // confirm that the header has just this size, which is why data can start at a fixed
            // 14.
            EXPECT_GE(h.size(), 14u);
            EXPECT_EQ(Bytes({0, 0, 1}), Bytes(h.begin(), h.begin() + 3));
            Pes pes{k.pid, h[3], GetBE16(&h[4]), 0, Bytes(h.begin() + 14, h.end()), {k}};
            // The fixed bits 10 on top, plus the data alignment flag. The next byte says PTS
            // without DTS.
            EXPECT_EQ(0x84, h[6]);
            EXPECT_EQ(0x80, h[7]);
            EXPECT_EQ(5, h[8]);
            // The 33 bits are split 3, 8, 7, 8, 7 around marker bits. The bytes 21 00 01 07 09
            // give (7 << 7) + 4 = 900, which is 10 ms.
            pes.pts = (uint64_t(h[9] >> 1 & 7) << 30) | (uint64_t(h[10]) << 22) | (uint64_t(h[11] >> 1) << 15) |
                      (uint64_t(h[12]) << 7) | (h[13] >> 1);
            EXPECT_EQ(1, h[11] & 1);
            EXPECT_EQ(1, h[13] & 1);
            // The mask skips the three PTS bits: what remains is the PTS-only prefix 0010 and the
            // marker bit.
            EXPECT_EQ(0x21, h[9] & 0xF1);
            // A new start on a PID ends the earlier PES there. The index is taken before
            // push_back, so it is that of the new entry.
            open[k.pid] = out.size();
            out.push_back(pes);
        } else {
            auto it = open.find(k.pid);
            if (it == open.end()) {
                ADD_FAILURE() << "continuation without a start on pid " << k.pid;
                continue;
            }
            // Looked up by PID, so packets of audio and video may alternate and still join the
            // right PES.
            Pes& pes = out[it->second];
            pes.data.insert(pes.data.end(), k.payload.begin(), k.payload.end());
            pes.packets.push_back(k);
        }
    }
    return out;
}

} // namespace mediatest
