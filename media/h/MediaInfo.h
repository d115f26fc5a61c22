// The description of a camera stream (H.264 video and AAC audio) that the
// stream writers start from, the writer interface they implement, and the
// two-byte AAC AudioSpecificConfig.
#pragma once

#include <cstdint>

enum {
    MEDIA_HAS_AUDIO = 1, // presence flags
    MEDIA_HAS_VIDEO = 2,
};

// A plain record. The two configuration pointers point into the bytes it was
// decoded from (not owned) and are valid only as long as those bytes.
struct MediaInfo {
    MediaInfo();

    // Reads a camera session's stream description: 1 when it was read, 0
    // when a field or a configuration block runs past the end. Fields read
    // before a failure keep their new values.
    int Decode(const uint8_t* data, uint32_t length);

    bool HasVideo() const { return (flags & MEDIA_HAS_VIDEO) != 0; }
    bool HasAudio() const { return (flags & MEDIA_HAS_AUDIO) != 0; }
    // Milliseconds of one audio frame: 21 when the sample rate is unknown.
    uint32_t AudioFrameDuration() const;

    const uint8_t* videoConfig; // AVCDecoderConfigurationRecord (avcC)
    const uint8_t* audioConfig; // AAC AudioSpecificConfig
    uint8_t flags;
    uint8_t videoCodec; // stored as sent, never interpreted
    uint8_t audioCodec; // likewise
    uint16_t width;
    uint16_t height;
    uint16_t frameRate;
    uint16_t videoConfigLength;
    uint16_t audioConfigLength;
    uint8_t channels;
    uint8_t bitsPerSample;
    uint32_t reserved; // carried on the wire, not used
    uint32_t sampleRate;
    uint32_t samplesPerFrame;
};

// A stream writer. Every operation answers 0 on success and -1 on failure.
// Each concrete writer adds its output sink, OnOutputData, after these.
class MediaStream {
public:
    virtual ~MediaStream();
    // Starts a stream with this description.
    virtual int SetParameter(const MediaInfo& info) = 0;
    // Adds one H.264 access unit: 4-byte big-endian NAL lengths when
    // lengthPrefixed is non-zero, else Annex-B data. keyType, when not null,
    // receives the writer's classification: 0 ordinary, 1 key frame, 2
    // parameter set or supplemental unit.
    virtual int AddVideoFrame(const uint8_t* data, uint32_t length, int lengthPrefixed, uint32_t timestampMs,
                              int* keyType) = 0;
    // Adds one raw AAC frame; timestampMs 0 continues from the previous one.
    virtual int AddAudioFrame(const uint8_t* data, uint32_t length, uint32_t timestampMs) = 0;
};

// The MPEG-4 sampling frequency index: the first table entry not above the
// rate, 12 below 8000 Hz.
uint8_t AAC_FrequencyIndex(uint32_t sampleRate);

class AAC_AudioSpecificConfig {
public:
    AAC_AudioSpecificConfig(unsigned objectType, unsigned sampleRate, unsigned channels, unsigned frameLengthFlag);
    // The two bytes of the AudioSpecificConfig, in memory order.
    uint16_t GetAudioSpecificConfig() const;

private:
    uint8_t m_objectType;
    uint8_t m_frequencyIndex;
    uint8_t m_channelConfig;
    uint8_t m_frameLengthFlag;
    uint8_t m_zero[2];
};
