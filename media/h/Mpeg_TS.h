// The MPEG-TS muxer: one H.264 and one AAC stream in one program of 188-byte
// packets for HTTP Live Streaming. Every packet goes to the sink as soon as
// it is complete; the PAT and PMT go together as one 376-byte output.
#pragma once

#include <cstdint>

#include "MediaInfo.h"

enum {
    TS_PACKET_SIZE = 188,
    TS_PID_PAT = 0,
    TS_PID_PMT = 0x1020,
    TS_PID_VIDEO = 0x1022,
    TS_PID_AUDIO = 0x1023,
    TS_PROGRAM = 3,
};

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial value all ones, not
// reflected, no final XOR), as the PSI sections carry it.
uint32_t ts_crc32(const uint8_t* data, uint32_t length);

// An MSB-first bit writer over a caller's buffer; a byte is cleared when its
// first bit is written.
class Put_Bits {
public:
    explicit Put_Bits(uint8_t* buffer) : m_byte(buffer), m_bit(0), m_total(0) {}
    // Writes the n (up to 32) low bits of value, most significant first.
    void Put(uint32_t value, int n);
    uint32_t TotalBits() const { return m_total; }

private:
    uint8_t* m_byte;
    int m_bit; // bits already used in *m_byte
    uint32_t m_total;
};

class Mpeg_TS : public MediaStream {
public:
    Mpeg_TS();
    ~Mpeg_TS() override;

    // Resets the stream for this description. Always 0.
    int SetParameter(const MediaInfo& info) override;
    int AddVideoFrame(const uint8_t* data, uint32_t length, int lengthPrefixed, uint32_t timestampMs,
                      int* keyType) override;
    int AddAudioFrame(const uint8_t* data, uint32_t length, uint32_t timestampMs) override;

    // Receives single packets, and the PAT and PMT as one block; non-zero is
    // a failure.
    virtual int OnOutputData(const void* part1, uint32_t length1, const void* part2, uint32_t length2) = 0;

    // Writes the PAT and PMT and records that they were written.
    int OutputMAT();
    // The parameter sets of an avcC become the header in front of the first
    // IDR picture; -1 (the old header kept) when the avcC is too short.
    int AddVideoHeader(const uint8_t* avcC, uint32_t length);
    int AddAudioHeader(unsigned objectType, unsigned sampleRate, unsigned channels, unsigned ignored);

    void WritePAT(uint8_t* packet) const;
    void WritePMT(uint8_t* packet) const;
    void WriteADTSHeader(uint8_t* out, uint32_t aacLength) const;
    static void WritePESHeader(uint8_t* out, uint8_t streamId, uint16_t packetLength, uint32_t ptsMs);

protected:
    // The stream's state. A producer resuming an earlier stream (between
    // HTTP requests) or starting a new segment sets these directly.
    uint32_t m_pictureCount; // 0: the next picture sets the base time
    uint32_t m_baseTime;
    uint32_t m_audioFrameDuration; // non-zero when the stream has audio
    uint32_t m_videoFrameDuration; // non-zero when the stream has video
    uint8_t m_adtsProfile;
    uint8_t m_adtsFrequencyIndex;
    uint8_t m_adtsChannelConfig;
    uint8_t m_matWritten;
    uint8_t m_videoCounter;
    uint8_t m_audioCounter;
    uint8_t m_parameterSetsSent;
    uint32_t m_audioTime;
    uint32_t m_videoTime;

private:
    struct Source;
    enum PcrMode { kNoPcr, kPcrInLastStuffing, kPcrFirst };
    int Packetize(uint16_t pid, uint8_t& counter, Source& src, uint32_t total, PcrMode pcr, uint32_t pcrMs);

    uint8_t* m_h264Header;
    uint32_t m_h264HeaderLength;

    Mpeg_TS(const Mpeg_TS&) = delete;
    Mpeg_TS& operator=(const Mpeg_TS&) = delete;
};
