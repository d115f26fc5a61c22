// The FLV writer.
#include "Flv_Package.h"

#include <sys/types.h>

#include <cstring>

#include "MediaBytes.h"
#include "TDebug.h"

namespace {

// Builds an FLV stream in a memory buffer and passes it on through OnOutputData. SetParameter
// comes first: it resets the clocks and writes the file header, the metadata and the codec
// configuration tags. AddVideoFrame and AddAudioFrame then wrap frames with PutTag, which relies
// on Room and SafeAppend to hand over the buffer before it overflows. Output can lag behind the
// calls until Flush sends the rest; Flush can also write the duration back into the file.
enum : uint8_t {
    kTagAudio = 8,
    kTagVideo = 9,
    kTagScript = 18,
};
constexpr uint32_t kTagHeader = 11;
constexpr uint32_t kTrailer = 4;
constexpr uint32_t kMaxTagData = 0xFFFFFF; // 24-bit data size

// The metadata goes into the emptied buffer (303 bytes at most).
class MetaWriter {
public:
    explicit MetaWriter(uint8_t* p) : m_p(p), m_n(0) {}
    void Byte(uint8_t v) { m_p[m_n++] = v; }
    void Bytes(const void* p, uint32_t n)
    {
        std::memcpy(m_p + m_n, p, n);
        m_n += n;
    }
    void BE16(uint32_t v)
    {
        PutBE16(m_p + m_n, v);
        m_n += 2;
    }
    void BE24(uint32_t v)
    {
        PutBE24(m_p + m_n, v);
        m_n += 3;
    }
    void BE32(uint32_t v)
    {
        PutBE32(m_p + m_n, v);
        m_n += 4;
    }
    void Name(const char* s)
    {
        const uint32_t n = uint32_t(std::strlen(s));
        BE16(n);
        Bytes(s, n);
    }
    void Number(const char* name, double v)
    {
        Name(name);
        Byte(0);
        PutBEDouble(m_p + m_n, v);
        m_n += 8;
    }
    uint32_t Size() const { return m_n; }
    uint8_t* At(uint32_t i) { return m_p + i; }

private:
    uint8_t* m_p;
    uint32_t m_n;
};

} // namespace

Flv_Package::Flv_Package()
    : m_audioClock(0), m_videoClock(0), m_fill(0), m_started(0), m_audioFrameDuration(0), m_durationPosition(0),
      m_baseTimestamp(0), m_streamBytes(0)
{
}

// Ensures n contiguous bytes behind m_fill. n must not exceed kBufferSize, as it is not tested
// again after the buffer is emptied. m_fill is cleared even when the output fails, so those bytes
// are not sent twice.
int Flv_Package::Room(uint32_t n)
{
    if (m_fill + n <= kBufferSize)
        return 0;
    const int r = OnOutputData(m_buffer, m_fill, nullptr, 0);
    m_fill = 0;
    return r == 0 ? 0 : -1;
}

int Flv_Package::SafeAppend(const uint8_t* p, uint32_t n)
{
    // kTrailer bytes are kept free behind the payload, so PutTag can write the trailer without a
    // test of its own.
    if (uint64_t(m_fill) + n + kTrailer > kBufferSize) {
        if (n >= kBufferSize - kTrailer) {
            // A payload too large for the buffer goes out uncopied, in one call with the buffered
            // bytes that precede it, which keeps the stream in order.
            const int r = OnOutputData(m_buffer, m_fill, p, n);
            m_fill = 0;
            return r == 0 ? 0 : -1;
        }
        const int r = OnOutputData(m_buffer, m_fill, nullptr, 0);
        m_fill = 0;
        if (r != 0)
            return -1;
    }
    if (n) {
        std::memcpy(Tail(), p, n);
        m_fill += n;
    }
    return 0;
}

int Flv_Package::PutTag(uint8_t type, uint32_t timestamp, const uint8_t* head, uint32_t headLength,
                        const uint8_t* payload, uint32_t payloadLength)
{
    const uint64_t dataSize = uint64_t(headLength) + payloadLength;
    // Both limits are tested before a byte is written, so a refused tag leaves the stream and its
    // byte count as they were.
    if (dataSize > kMaxTagData) {
        T_LOGE("Flv_Package::PutTag,tag of %llu bytes refused", (unsigned long long)dataSize);
        return -1;
    }
    const uint64_t total = kTagHeader + dataSize + kTrailer;
    if (m_streamBytes + total > UINT32_MAX) {
        T_LOGE("Flv_Package::PutTag,stream would pass 4 GiB, tag refused");
        return -1;
    }
    if (Room(kTagHeader + headLength) < 0)
        return -1;
    m_streamBytes += total;
    uint8_t* t = Tail();
    t[0] = type;
    PutBE24(t + 1, uint32_t(dataSize));
    PutBE24(t + 4, timestamp);
    t[7] = uint8_t(timestamp >> 24);
    PutBE24(t + 8, 0);
    std::memcpy(t + kTagHeader, head, headLength);
    m_fill += kTagHeader + headLength;
    if (SafeAppend(payload, payloadLength) < 0)
        return -1;
    // The trailer counts the tag header and data but not itself: a head of 5 and a payload of 100
    // give 116, while m_streamBytes grows by 120.
    PutBE32(Tail(), uint32_t(kTagHeader + dataSize));
    m_fill += kTrailer;
    return 0;
}

// Runs on an emptied buffer at the start of the stream, because the duration's offset in the
// buffer later serves as its offset in the file.
void Flv_Package::PutMetaData(const MediaInfo& info)
{
    MetaWriter w(Tail());
    // File header.
    w.Bytes("FLV", 3);
    w.Byte(1);
    w.Byte(uint8_t((info.HasAudio() ? 4 : 0) | (info.HasVideo() ? 1 : 0)));
    w.BE32(9);
    w.BE32(0);

    const uint32_t tag = w.Size();
    w.Byte(kTagScript);
    w.BE24(0); // data size, patched below
    w.BE24(0);
    w.Byte(0);
    w.BE24(0);
    w.Byte(2);
    w.Name("onMetaData");
    w.Byte(8);
    // The count must match the Number calls below: duration and filesize, plus five for each
    // stream, so 12 with both.
    w.BE32(2 + (info.HasVideo() ? 5 : 0) + (info.HasAudio() ? 5 : 0));
    // Skips the 2-byte name length and the 8 letters of "duration" to reach the value's type
    // marker. With an empty buffer this is 42 + 10 = 52.
    m_durationPosition = m_fill + w.Size() + 2 + 8;
    w.Number("duration", 0);
    if (info.HasVideo()) {
        w.Number("width", info.width);
        w.Number("height", info.height);
        w.Number("videodatarate", 0);
        w.Number("framerate", info.frameRate);
        w.Number("videocodecid", 7);
    }
    if (info.HasAudio()) {
        w.Number("audiodatarate", 0);
        w.Number("audiosamplerate", info.sampleRate);
        w.Number("audiosamplesize", info.bitsPerSample);
        w.Number("stereo", info.channels >= 2 ? 1 : 0);
        w.Number("audiocodecid", 160);
    }
    w.Number("filesize", 0);
    w.BE24(9); // 00 00 09: end of the array
    // Taken before the trailer is written, since the trailer is not part of the tag's data.
    const uint32_t dataSize = w.Size() - tag - kTagHeader;
    PutBE24(w.At(tag + 1), dataSize);
    w.BE32(dataSize + kTagHeader);
    m_fill += w.Size();
    m_streamBytes += w.Size();
}

int Flv_Package::SetParameter(const MediaInfo& info)
{
    m_fill = 0;
    m_audioClock = 0;
    m_videoClock = 0;
    m_baseTimestamp = 0;
    m_started = 0;
    m_streamBytes = 0;
    PutMetaData(info);
    // Without video there is no key frame to wait for, so audio is accepted at once.
    if (!info.HasVideo())
        m_started = 1;
    if (info.HasAudio())
        m_audioFrameDuration = info.AudioFrameDuration();
    if (info.HasVideo()) {
        static const uint8_t head[5] = {0x17, 0, 0, 0, 0};
        PutTag(kTagVideo, 0, head, sizeof head, info.videoConfig, info.videoConfig ? info.videoConfigLength : 0);
    }
    if (info.HasAudio()) {
        static const uint8_t head[2] = {0xAF, 0};
        const uint16_t asc = AAC_AudioSpecificConfig(2, info.sampleRate, info.channels, 0).GetAudioSpecificConfig();
        uint8_t bytes[2];
        // The two bytes already lie in stream order in memory, so they are copied rather than
        // written as a number, which could swap them.
        std::memcpy(bytes, &asc, 2);
        PutTag(kTagAudio, 0, head, sizeof head, bytes, 2);
    }
    return 0;
}

// Takes length-prefixed data, one NAL unit behind a 4-byte start code, or a bare NAL unit; the
// last two get a length field in the tag head. keyType becomes 1 for NAL types 5 and 6, 2 for 7
// and 8, else 0, and is set even when the frame is then dropped.
int Flv_Package::AddVideoFrame(const uint8_t* data, uint32_t length, int lengthPrefixed, uint32_t timestampMs,
                               int* keyType)
{
    if (!data)
        return -1;
    const uint8_t* payload = data;
    uint32_t payloadLength = length;
    uint8_t nal;
    if (lengthPrefixed) {
        if (length < 5) {
            T_LOGE("Flv_Package::AddVideoFrame,frame of %u bytes refused", length);
            return -1;
        }
        nal = data[4];
    } else if (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        if (length < 5) {
            T_LOGE("Flv_Package::AddVideoFrame,start code without a NAL unit refused");
            return -1;
        }
        payload += 4;
        payloadLength -= 4;
        nal = payload[0];
    } else {
        if (length < 1) {
            T_LOGE("Flv_Package::AddVideoFrame,empty frame refused");
            return -1;
        }
        nal = data[0];
    }
    const unsigned type = nal & 31;
    const int key = (type == 5 || type == 6) ? 1 : (type == 7 || type == 8) ? 2 : 0;
    if (keyType)
        *keyType = key;
    if (!m_started) {
        // Frames ahead of the first key frame or parameter set are dropped and reported as
        // success. The first accepted time becomes zero: after 5000, a frame at 5040 gets 40.
        if (key == 0)
            return 0;
        m_started = 1;
        m_baseTimestamp = timestampMs;
    }
    m_videoClock = timestampMs - m_baseTimestamp;

    uint8_t head[9] = {uint8_t(key ? 0x17 : 0x27), 1, 0, 0, 0};
    uint32_t headLength = 5;
    if (!lengthPrefixed) {
        // The length replaces the start code: a 104-byte frame with a start code stores 100 here
        // and makes 109 bytes of tag data.
        PutBE32(head + 5, payloadLength);
        headLength = 9;
    }
    return PutTag(kTagVideo, m_videoClock, head, headLength, payload, payloadLength);
}

int Flv_Package::AddAudioFrame(const uint8_t* data, uint32_t length, uint32_t timestampMs)
{
    if (!m_started)
        return 0;
    if (!data || !length) {
        T_LOGE("Flv_Package::AddAudioFrame,empty frame refused");
        return -1;
    }
    // A timestamp of 0 means none was given: the clock starts from the video clock and then steps
    // by the frame duration, so 64 ms frames starting at 0 get 0, 64, 128.
    if (timestampMs)
        m_audioClock = timestampMs;
    else if (m_audioClock == 0)
        m_audioClock = m_videoClock;
    static const uint8_t head[2] = {0xAF, 1};
    const int r = PutTag(kTagAudio, m_audioClock, head, sizeof head, data, length);
    if (timestampMs == 0)
        m_audioClock += m_audioFrameDuration;
    return r;
}

// With a null file this just sends the buffer and leaves the duration patch for a later call.
int Flv_Package::Flush(FILE* file)
{
    int r = 0;
    if (m_fill) {
        r = OnOutputData(m_buffer, m_fill, nullptr, 0) == 0 ? 0 : -1;
        m_fill = 0;
    }
    if (!file || !m_durationPosition)
        return r;
    // The duration is patched once, into the file the stream was started in,
    // and never past what that file holds.
    const uint32_t at = m_durationPosition;
    m_durationPosition = 0;
    const off_t pos = ftello(file);
    // The marker and the 8-byte number must already be in the file: for offset 52 it has to hold
    // 61 bytes.
    if (pos < off_t(at) + 9)
        return r;
    uint8_t value[9];
    value[0] = 0;
    // Integer division gives whole seconds: 12345 ms is stored as 12.
    PutBEDouble(value + 1, double(m_videoClock / 1000));
    if (fseeko(file, at, SEEK_SET) != 0 || std::fwrite(value, 1, 9, file) != 9)
        T_LOGE("Flv_Package::Flush,cannot patch the duration");
    // Returns to the old position so that later output continues behind what is already written.
    fseeko(file, pos, SEEK_SET);
    return r;
}
