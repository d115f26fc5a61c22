// The camera stream description, the writer interface and the AAC
// AudioSpecificConfig.
#include "MediaInfo.h"

#include <cstring>

#include "TByteStream.h"
#include "TDebug.h"

// Holds the description of a camera stream and derives AAC values from it. The constructor sets
// defaults and Decode overwrites them from serialized bytes. AudioFrameDuration,
// AAC_FrequencyIndex and the AudioSpecificConfig class turn its rate and channel fields into the
// numbers the FLV and TS writers use.
MediaInfo::MediaInfo()
    : videoConfig(nullptr), audioConfig(nullptr), flags(MEDIA_HAS_VIDEO), videoCodec(1), audioCodec(0), width(0),
      height(0), frameRate(15), videoConfigLength(0), audioConfigLength(0), channels(2), bitsPerSample(16),
      reserved(0), sampleRate(16000), samplesPerFrame(0)
{
}

// Returns 1, or 0 when the data ends early; fields read up to that point keep their new values.
// The configurations are kept as pointers without a copy, so the bytes behind them must outlive
// their use.
int MediaInfo::Decode(const uint8_t* data, uint32_t length)
{
    TByteStream s(data, length);
    uint8_t ignored;
    if (!s.SafeReadUint8(ignored) || !s.SafeReadUint8(flags))
        return 0;
    if (HasVideo()) {
        if (!s.SafeReadUint8(videoCodec) || !s.SafeReadUint16(width) || !s.SafeReadUint16(height) ||
            !s.SafeReadUint16(frameRate))
            return 0;
        uint16_t n;
        if (!s.SafeReadUint16(n) || n > s.Remaining())
            return 0;
        videoConfig = s.Current();
        videoConfigLength = n;
        s.Next(n);
    }
    if (HasAudio()) {
        if (!s.SafeReadUint8(audioCodec) || !s.SafeReadUint32(reserved) || !s.SafeReadUint32(sampleRate) ||
            !s.SafeReadUint8(bitsPerSample) || !s.SafeReadUint8(channels) || !s.SafeReadUint32(samplesPerFrame))
            return 0;
        uint16_t m;
        if (!s.SafeReadUint16(m) || m > s.Remaining())
            return 0;
        audioConfig = s.Current();
        audioConfigLength = m;
        s.Next(m);
    }
    return 1;
}

uint32_t MediaInfo::AudioFrameDuration() const
{
    // The product is 64 bits wide so large sample counts cannot wrap. 1024 samples give 64 ms at
    // 16000 Hz and 23 ms at 44100.
    return sampleRate ? uint32_t(uint64_t(samplesPerFrame) * 1000 / sampleRate) : 21;
}

MediaStream::~MediaStream() {}

uint8_t AAC_FrequencyIndex(uint32_t sampleRate)
{
    static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    uint8_t i = 0;
    // Stops at the first listed rate not above the given one: 16000 and 20000 both give 8, and
    // rates below 8000 give 12.
    while (i < sizeof kRates / sizeof kRates[0] && kRates[i] > sampleRate)
        i++;
    return i;
}

AAC_AudioSpecificConfig::AAC_AudioSpecificConfig(unsigned objectType, unsigned sampleRate, unsigned channels,
                                                 unsigned frameLengthFlag)
    : m_objectType(uint8_t(objectType)), m_frequencyIndex(AAC_FrequencyIndex(sampleRate)),
      m_channelConfig(uint8_t(channels)), m_frameLengthFlag(uint8_t(frameLengthFlag)), m_zero{0, 0}
{
    T_LOGI("AudioSpecificConfig frequence index=%u", unsigned(m_frequencyIndex));
}

uint16_t AAC_AudioSpecificConfig::GetAudioSpecificConfig() const
{
    // Packs 5 bits of object type, 4 of frequency index and 4 of channels. Type 2 at 16000 Hz with
    // 2 channels gives bytes 14 10 in hex.
    const uint8_t bytes[2] = {
        uint8_t((m_objectType << 3) | (m_frequencyIndex >> 1)),
        uint8_t(((m_frequencyIndex & 1) << 7) | (m_channelConfig << 3) | (m_frameLengthFlag << 2)),
    };
    uint16_t v;
    std::memcpy(&v, bytes, 2);
    return v;
}
