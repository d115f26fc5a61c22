// The MPEG-TS muxer.
#include "Mpeg_TS.h"

#include <cstring>
#include <new>

#include "MediaBytes.h"
#include "TDebug.h"

namespace {

// Turns H.264 and AAC frames into 188-byte transport stream packets sent through OnOutputData.
// SetParameter comes first: it resets clocks and counters and prepares the parameter sets and ADTS
// fields. AddVideoFrame and AddAudioFrame send the PAT and PMT ahead of the first frame, describe
// each frame as a Source of up to three byte runs, and let Packetize cut that into packets. The
// two frame durations double as flags: nonzero means the stream exists, which decides the PMT
// entries and who carries the clock.
constexpr uint32_t kPayloadRoom = 184; // a packet after its 4-byte header
constexpr uint32_t kPesHeader = 14;
constexpr uint32_t kAdtsHeader = 7;
constexpr uint32_t kMaxAdtsFrame = 0x1FFF; // 13-bit frame length
// Ends with a start code, so the NAL unit copied behind it needs none of its own.
const uint8_t kAud[10] = {0, 0, 0, 1, 9, 0, 0, 0, 0, 1};

struct CrcTable {
    uint32_t v[256];
    constexpr CrcTable() : v()
    {
        for (uint32_t i = 0; i < 256; i++) {
            // Each entry is its index, placed in the top byte, after eight shift steps with the
            // highest bit first. Entry 1 is therefore the polynomial itself.
            uint32_t c = i << 24;
            for (int k = 0; k < 8; k++)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            v[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

} // namespace

// Starts from all ones and applies no final inversion, the CRC form used for PAT and PMT sections.
uint32_t ts_crc32(const uint8_t* data, uint32_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; i++)
        crc = (crc << 8) ^ kCrc.v[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

// Writes the low n bits of value, highest first. A byte is cleared when its first bit is written,
// so the 0xFF fill of a table packet does not show through.
void Put_Bits::Put(uint32_t value, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        if (m_bit == 0)
            *m_byte = 0;
        *m_byte = uint8_t(*m_byte | (((value >> i) & 1) << (7 - m_bit)));
        if (++m_bit == 8) {
            m_bit = 0;
            m_byte++;
        }
        m_total++;
    }
}

// The bytes of one PES: up to three runs (PES header, prefix, payload). In
// a length-prefixed access unit every NAL length after the first becomes a
// start code as it is copied.
struct Mpeg_TS::Source {
    const uint8_t* run[3];
    uint32_t length[3];
    int at = 0;
    uint32_t offset = 0;
    // Length fields inside run 2 (the payload), as offsets in it.
    bool replaceLengths = false;
    // Start of the next length field, or UINT64_MAX when none is left. 64 bits keep the sum of an
    // offset and a 32-bit length from wrapping.
    uint64_t nextField = UINT64_MAX;

    void Copy(uint8_t* out, uint32_t n)
    {
        while (n && at < 3) {
            // Steps over finished and empty runs before a copy, so a null run of length 0 is never
            // read. The position survives between calls, so each packet goes on where the last one
            // stopped.
            if (offset == length[at]) {
                at++;
                offset = 0;
                continue;
            }
            uint32_t chunk = length[at] - offset;
            if (chunk > n)
                chunk = n;
            // For NAL units of 10 and 20 bytes the payload is 34 bytes and nextField is 10: bytes
            // 0 to 9 are copied, 10 to 13 become 0 0 0 1, and copying resumes at 14.
            if (at == 2 && replaceLengths && nextField < uint64_t(offset) + chunk) {
                if (nextField > offset) {
                    chunk = uint32_t(nextField) - offset; // up to the field
                } else {
                    // Inside the field: one start-code byte at a time.
                    const uint32_t k = offset - uint32_t(nextField);
                    *out++ = k == 3 ? 1 : 0;
                    n--;
                    offset++;
                    if (k == 3) {
                        const uint64_t field = nextField;
                        // The length is read from the untouched input, not from the output.
                        // Waiting for the last start-code byte lets a field straddle two packets.
                        const uint64_t next = field + 4 + GetBE32(run[2] + field);
                        nextField = next + 4 <= length[2] ? next : UINT64_MAX;
                    }
                    continue;
                }
            }
            std::memcpy(out, run[at] + offset, chunk);
            out += chunk;
            n -= chunk;
            offset += chunk;
        }
    }
};

Mpeg_TS::Mpeg_TS()
    : m_pictureCount(0), m_baseTime(0), m_audioFrameDuration(0), m_videoFrameDuration(0), m_adtsProfile(0),
      m_adtsFrequencyIndex(0), m_adtsChannelConfig(0), m_matWritten(0), m_videoCounter(0), m_audioCounter(0),
      m_parameterSetsSent(0), m_audioTime(0), m_videoTime(0), m_h264Header(nullptr), m_h264HeaderLength(0)
{
}

Mpeg_TS::~Mpeg_TS() { delete[] m_h264Header; }

int Mpeg_TS::SetParameter(const MediaInfo& info)
{
    m_matWritten = 0;
    m_pictureCount = 0;
    m_baseTime = 0;
    m_audioTime = 0;
    m_videoTime = 0;
    m_videoCounter = 0;
    m_audioCounter = 0;
    m_parameterSetsSent = 0;
    // A duration that comes out 0 (no rate, or an absurd one) takes the
    // default, so a stream with video or audio always lists it.
    m_videoFrameDuration = 0;
    if (info.HasVideo()) {
        // 15 frames per second give 66 ms and 30 give 33. Above 1000 the division yields 0 and the
        // default applies.
        m_videoFrameDuration = info.frameRate ? 1000u / info.frameRate : 0;
        if (!m_videoFrameDuration)
            m_videoFrameDuration = 66;
    } else {
        m_pictureCount = 1;
    }
    m_audioFrameDuration = 0;
    if (info.HasAudio()) {
        m_audioFrameDuration = info.AudioFrameDuration();
        if (!m_audioFrameDuration)
            m_audioFrameDuration = 21;
    }
    if (info.HasVideo())
        AddVideoHeader(info.videoConfig, info.videoConfig ? info.videoConfigLength : 0);
    if (info.HasAudio())
        AddAudioHeader(2, info.sampleRate, info.channels, 0);
    return 0;
}

// Builds the prefix for the first IDR picture from the first SPS and first PPS of an avcC record.
// Returns -1 for a record too short for its own lengths and then keeps the previous prefix.
int Mpeg_TS::AddVideoHeader(const uint8_t* avcC, uint32_t length)
{
    if (!avcC || length <= 7)
        return -1;
    const uint32_t sps = GetBE16(avcC + 6);
    // The PPS length field ends at sps + 11, behind the SPS and a one-byte count, so this must
    // hold before it is read.
    if (sps + 11 > length)
        return -1;
    const uint32_t pps = GetBE16(avcC + sps + 9);
    if (sps + pps + 11 > length)
        return -1;
    // Delimiter with start code, SPS, start code, PPS, and a last start code for the picture that
    // follows. An SPS of 20 and a PPS of 4 bytes give 42.
    const uint32_t n = sizeof kAud + sps + 4 + pps + 4;
    uint8_t* h = new (std::nothrow) uint8_t[n];
    if (!h)
        return -1;
    static const uint8_t startCode[4] = {0, 0, 0, 1};
    uint8_t* p = h;
    std::memcpy(p, kAud, sizeof kAud);
    p += sizeof kAud;
    std::memcpy(p, avcC + 8, sps);
    p += sps;
    std::memcpy(p, startCode, 4);
    p += 4;
    std::memcpy(p, avcC + sps + 11, pps);
    p += pps;
    std::memcpy(p, startCode, 4);
    delete[] m_h264Header;
    m_h264Header = h;
    m_h264HeaderLength = n;
    return 0;
}

int Mpeg_TS::AddAudioHeader(unsigned objectType, unsigned sampleRate, unsigned channels, unsigned)
{
    m_adtsFrequencyIndex = AAC_FrequencyIndex(sampleRate);
    // ADTS stores the object type minus one, so type 2 becomes 1; types outside 1 to 3 also become
    // 1.
    m_adtsProfile = uint8_t(objectType >= 1 && objectType <= 3 ? objectType - 1 : 1);
    m_adtsChannelConfig = uint8_t(channels);
    return 0;
}

void Mpeg_TS::WritePAT(uint8_t* packet) const
{
    // The fill doubles as stuffing behind the section, so nothing needs writing after the CRC.
    std::memset(packet, 0xFF, TS_PACKET_SIZE);
    Put_Bits b(packet);
    b.Put(0x47, 8);
    b.Put(0, 1);          // transport_error_indicator
    b.Put(1, 1);          // payload_unit_start_indicator
    b.Put(0, 1);          // transport_priority
    b.Put(TS_PID_PAT, 13);
    b.Put(0, 2);          // not scrambled
    b.Put(1, 2);          // payload only
    b.Put(0, 4);          // continuity counter
    b.Put(0, 8);          // pointer field
    b.Put(0, 8);          // table_id
    b.Put(0xB, 4);        // section_syntax_indicator, 0, reserved
    // Counts what follows this field: 5 bytes of section fields, 4 for the program entry and 4 of
    // CRC.
    b.Put(13, 12);        // section_length
    b.Put(TS_PROGRAM, 16); // transport_stream_id
    b.Put(0xC1, 8);       // reserved, version 0, current_next 1
    b.Put(0, 8);          // section_number
    b.Put(0, 8);          // last_section_number
    b.Put(TS_PROGRAM, 16);
    b.Put(7, 3);
    b.Put(TS_PID_PMT, 13);
    // The section starts behind the 4-byte packet header and the pointer field. The CRC covers its
    // 12 bytes so far: 3 up to the length field and 9 after it.
    b.Put(ts_crc32(packet + 5, 12), 32);
}

void Mpeg_TS::WritePMT(uint8_t* packet) const
{
    std::memset(packet, 0xFF, TS_PACKET_SIZE);
    const bool video = m_videoFrameDuration != 0;
    const bool audio = m_audioFrameDuration != 0;
    Put_Bits b(packet);
    b.Put(0x47, 8);
    b.Put(0, 1);
    b.Put(1, 1);
    b.Put(0, 1);
    b.Put(TS_PID_PMT, 13);
    b.Put(0, 2);
    b.Put(1, 2);
    b.Put(0, 4);
    b.Put(0, 8); // pointer field
    b.Put(2, 8); // table_id
    b.Put(0xB, 4);
    // 9 bytes of fixed fields and 4 of CRC, plus 5 for each stream entry, so 23 with both. This
    // must agree with the entries written below.
    b.Put(13 + (video ? 5 : 0) + (audio ? 5 : 0), 12);
    b.Put(TS_PROGRAM, 16);
    b.Put(0xC1, 8);
    b.Put(0, 8);
    b.Put(0, 8);
    // Without video the audio packets carry the clock.
    b.Put(7, 3);
    b.Put(video || !audio ? TS_PID_VIDEO : TS_PID_AUDIO, 13);
    b.Put(0xF, 4);
    b.Put(0, 12); // program_info_length
    auto entry = [&b](uint32_t streamType, uint32_t pid) {
        b.Put(streamType, 8);
        b.Put(7, 3);
        b.Put(pid, 13);
        b.Put(0xF, 4);
        b.Put(0, 12); // ES_info_length
    };
    if (video)
        entry(0x1B, TS_PID_VIDEO);
    if (audio)
        entry(0x0F, TS_PID_AUDIO);
    // Bytes written so far without packet header and pointer field: 27 - 5 = 22 with both streams.
    const uint32_t sectionBytes = b.TotalBits() / 8 - 5;
    b.Put(ts_crc32(packet + 5, sectionBytes), 32);
}

int Mpeg_TS::OutputMAT()
{
    uint8_t block[2 * TS_PACKET_SIZE];
    WritePAT(block);
    WritePMT(block + TS_PACKET_SIZE);
    if (OnOutputData(block, sizeof block, nullptr, 0) != 0)
        return -1;
    // Set only after success, so a failed output is tried again with the next frame.
    m_matWritten = 1;
    return 0;
}

void Mpeg_TS::WritePESHeader(uint8_t* out, uint8_t streamId, uint16_t packetLength, uint32_t ptsMs)
{
    // Milliseconds become 90 kHz ticks. The product can need more than 32 bits, and the field
    // holds 33.
    const uint64_t t = uint64_t(ptsMs) * 90;
    out[0] = 0;
    out[1] = 0;
    out[2] = 1;
    out[3] = streamId;
    PutBE16(out + 4, packetLength);
    out[6] = 0x84; // data_alignment_indicator
    out[7] = 0x80; // PTS only
    out[8] = 5;
    // The PTS is split into 3, 15 and 15 bits, each part followed by a marker bit of 1. For 1000
    // ms, 90000 ticks, the five bytes are 21 00 05 BF 21 in hex.
    out[9] = uint8_t(0x21 | ((t >> 29) & 0x0E));
    out[10] = uint8_t(t >> 22);
    out[11] = uint8_t((t >> 14) | 1);
    out[12] = uint8_t(t >> 7);
    out[13] = uint8_t((t << 1) | 1);
}

void Mpeg_TS::WriteADTSHeader(uint8_t* out, uint32_t aacLength) const
{
    // The 13-bit frame length includes this header and is spread over three bytes as 2, 8 and 3
    // bits. For 200 bytes of AAC it is 207: 0, 25 and 7.
    const uint32_t l = aacLength + kAdtsHeader;
    out[0] = 0xFF;
    out[1] = 0xF1;
    out[2] = uint8_t((m_adtsProfile << 6) | (m_adtsFrequencyIndex << 2) | ((m_adtsChannelConfig >> 2) & 1));
    out[3] = uint8_t((m_adtsChannelConfig << 6) | ((l >> 11) & 3));
    out[4] = uint8_t(l >> 3);
    out[5] = uint8_t((l << 5) | 0x1F);
    out[6] = 0xFC;
}

// Sends total bytes from src as packets of one PID. total must equal the sum of the run lengths,
// or the packets would not be filled. counter is the PID's own member, so its numbering continues
// from frame to frame.
int Mpeg_TS::Packetize(uint16_t pid, uint8_t& counter, Source& src, uint32_t total, PcrMode pcr, uint32_t pcrMs)
{
    uint32_t sent = 0;
    const uint32_t b = uint32_t(uint64_t(pcrMs) * 90);
    while (sent < total) {
        const bool first = sent == 0;
        const uint32_t remaining = total - sent;
        bool withPcr = pcr == kPcrFirst && first;
        uint32_t stuffing = withPcr ? 8 : 0; // adaptation field bytes
        // The last packet is filled up through the adaptation field, since a packet must be full:
        // 100 bytes left give 84 bytes of stuffing.
        if (remaining < kPayloadRoom - stuffing)
            stuffing = kPayloadRoom - remaining;
        // A clock value needs 8 bytes: length, flags and 6 of clock. In this mode it uses stuffing
        // that is there anyway and never costs an extra packet, so a last packet with more than
        // 176 bytes left carries none.
        if (pcr == kPcrInLastStuffing && stuffing >= 8)
            withPcr = true;

        uint8_t packet[TS_PACKET_SIZE];
        packet[0] = 0x47;
        packet[1] = uint8_t((first ? 0x40 : 0) | ((pid >> 8) & 0x1F));
        packet[2] = uint8_t(pid);
        packet[3] = uint8_t((stuffing ? 0x30 : 0x10) | counter);
        uint8_t* p = packet + 4;
        if (stuffing) {
            // The length byte does not count itself. With 1 byte of stuffing it is 0 and stands
            // alone, without a flags byte.
            p[0] = uint8_t(stuffing - 1);
            uint32_t used = 1;
            if (stuffing >= 2) {
                p[1] = withPcr ? 0x10 : 0x00;
                used = 2;
                if (withPcr) {
                    p[2] = uint8_t(b >> 25);
                    p[3] = uint8_t(b >> 17);
                    p[4] = uint8_t(b >> 9);
                    p[5] = uint8_t(b >> 1);
                    p[6] = 0;
                    p[7] = 0;
                    used = 8;
                }
            }
            std::memset(p + used, 0xFF, stuffing - used);
            p += stuffing;
        }
        // Equals the remaining bytes in the last packet, so sent ends exactly at total.
        const uint32_t n = kPayloadRoom - stuffing;
        src.Copy(p, n);
        sent += n;
        // The continuity counter has 4 bits and goes from 15 back to 0.
        counter = uint8_t((counter + 1) & 15);
        if (OnOutputData(packet, TS_PACKET_SIZE, nullptr, 0) != 0)
            return -1;
    }
    return 0;
}

int Mpeg_TS::AddVideoFrame(const uint8_t* data, uint32_t length, int lengthPrefixed, uint32_t timestampMs,
                           int* keyType)
{
    if (!data || length < 4)
        return -1;
    Source src;
    const uint8_t* payload = data;
    uint32_t payloadLength = length;
    if (lengthPrefixed) {
        // The first length field is dropped because the prefix already ends with a start code. Its
        // value is then the offset of the second field within the payload.
        payload += 4;
        payloadLength -= 4;
        src.replaceLengths = true;
        const uint64_t field = GetBE32(data);
        src.nextField = field + 4 <= payloadLength ? field : UINT64_MAX;
    } else if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        payload += 4;
        payloadLength -= 4;
    }
    if (payloadLength == 0) {
        T_LOGE("Mpeg_TS::AddVideoFrame,frame without a NAL unit refused");
        return -1;
    }
    const unsigned type = payload[0] & 31;
    // Types 6, 7 and 8 are not pictures and report keyType 2. Flv_Package differs here: it reports
    // 1 for type 6.
    const bool picture = type < 6 || type > 8;
    const bool idr = type == 5;
    if (keyType)
        *keyType = idr ? 1 : picture ? 0 : 2;

    if (!m_matWritten && OutputMAT() != 0)
        return -1;
    if (timestampMs)
        m_videoTime = timestampMs;

    const uint8_t* prefix = kAud;
    uint32_t prefixLength = sizeof kAud;
    // The stored SPS and PPS go out once after SetParameter, ahead of the first IDR picture; other
    // frames get just the delimiter.
    if (idr && m_h264Header && !m_parameterSetsSent) {
        prefix = m_h264Header;
        prefixLength = m_h264HeaderLength;
        m_parameterSetsSent = 1;
    }

    // The video time turns relative to the first picture. A time carried on
    // from the previous frame (timestampMs 0) is relative already.
    bool baseTaken = false;
    if (m_pictureCount == 0 && picture) {
        m_baseTime = m_videoTime;
        baseTaken = true;
    }
    // With a first picture at 5000, that picture gets 0 and one stamped 5040 gets 40.
    if (timestampMs || baseTaken)
        m_videoTime -= m_baseTime;
    const uint32_t pts = m_videoTime;

    uint8_t pes[kPesHeader];
    // A packet length of 0 leaves the size open, which is allowed for video, whose frames can
    // exceed the 16-bit field.
    WritePESHeader(pes, 0xE0, 0, pts);
    src.run[0] = pes;
    src.length[0] = kPesHeader;
    src.run[1] = prefix;
    src.length[1] = prefixLength;
    src.run[2] = payload;
    src.length[2] = payloadLength;
    const uint64_t total = uint64_t(kPesHeader) + prefixLength + payloadLength;
    if (total > UINT32_MAX)
        return -1;
    // The clock runs 2 ms behind the presentation time, so a frame arrives before it is due; times
    // up to 2 are used as they are to avoid wrapping below zero.
    if (Packetize(TS_PID_VIDEO, m_videoCounter, src, uint32_t(total), kPcrInLastStuffing, pts > 2 ? pts - 2 : pts) != 0)
        return -1;

    // Parameter sets and the like neither count as pictures nor advance the time, so the next
    // picture without a timestamp shares theirs.
    if (!picture)
        return 0;
    m_pictureCount++;
    if (timestampMs == 0)
        m_videoTime += m_videoFrameDuration;
    return 0;
}

int Mpeg_TS::AddAudioFrame(const uint8_t* data, uint32_t length, uint32_t timestampMs)
{
    // The limit is 8191 - 7 = 8184 bytes, the most the 13-bit ADTS length can describe.
    if (!data || length == 0 || length > kMaxAdtsFrame - kAdtsHeader) {
        T_LOGE("Mpeg_TS::AddAudioFrame,frame of %u bytes refused", length);
        return -1;
    }
    // A timestamp of 0 means none was given: audio then starts at the video time and steps by the
    // frame duration.
    if (timestampMs)
        m_audioTime = timestampMs;
    else if (m_audioTime == 0)
        m_audioTime = m_videoTime;
    // A player needs the tables first, also when no video comes.
    if (!m_matWritten && OutputMAT() != 0)
        return -1;

    uint8_t head[kPesHeader + kAdtsHeader];
    // The PES length covers 8 header bytes behind the length field, 7 of ADTS and the frame, so
    // 215 for 200 bytes. With the whole 21-byte head that makes 221 bytes, or two packets.
    WritePESHeader(head, 0xC0, uint16_t(length + 15), m_audioTime);
    WriteADTSHeader(head + kPesHeader, length);
    Source src;
    src.run[0] = head;
    src.length[0] = sizeof head;
    src.run[1] = nullptr;
    src.length[1] = 0;
    src.run[2] = data;
    src.length[2] = length;
    // Without video, the audio packets carry the program clock.
    const PcrMode pcr = m_videoFrameDuration ? kNoPcr : kPcrFirst;
    const uint32_t pts = m_audioTime;
    if (Packetize(TS_PID_AUDIO, m_audioCounter, src, sizeof head + length, pcr, pts > 2 ? pts - 2 : pts) != 0)
        return -1;
    if (timestampMs == 0)
        m_audioTime += m_audioFrameDuration;
    return 0;
}
