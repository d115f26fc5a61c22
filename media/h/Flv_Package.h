// The FLV writer: turns a camera stream (H.264 access units and raw AAC
// frames) into an FLV byte stream (file header, the "onMetaData" script tag,
// the AVC and AAC sequence headers, then one tag per frame), gathered in a
// small output buffer; payloads too large for it go to the sink uncopied.
#pragma once

#include <cstdint>
#include <cstdio>

#include "MediaInfo.h"

class Flv_Package : public MediaStream {
public:
    enum {
        kBufferSize = 640,
        kDurationPosition = 52, // type byte of the "duration" value
    };

    Flv_Package();

    // Starts a new stream: header, metadata and sequence headers. Always 0.
    int SetParameter(const MediaInfo& info) override;
    int AddVideoFrame(const uint8_t* data, uint32_t length, int lengthPrefixed, uint32_t timestampMs,
                      int* keyType) override;
    int AddAudioFrame(const uint8_t* data, uint32_t length, uint32_t timestampMs) override;

    // Hands part1 and then part2 (which may be null) to the destination:
    // 0 written, -1 failed.
    virtual int OnOutputData(const void* part1, uint32_t length1, const void* part2, uint32_t length2) = 0;

    // Writes out the buffer and, when file is not null, patches the duration
    // into it: once per stream, and only within what the file holds. The
    // buffer output's result (0 when the buffer was empty).
    int Flush(FILE* file);

    uint32_t GetVideoClock() const { return m_videoClock; }
    uint32_t GetAudioClock() const { return m_audioClock; }

private:
    // Writes out and empties the buffer when n more bytes do not fit.
    int Room(uint32_t n);
    // Appends a payload, leaving 4 bytes for the tag trailer; a payload that
    // cannot go into the emptied buffer goes out uncopied behind it.
    int SafeAppend(const uint8_t* p, uint32_t n);
    // One tag: its header and the codec header (head, up to 9 bytes), the
    // payload and the trailer. Refuses a tag the format cannot hold.
    int PutTag(uint8_t type, uint32_t timestamp, const uint8_t* head, uint32_t headLength, const uint8_t* payload,
               uint32_t payloadLength);
    void PutMetaData(const MediaInfo& info);
    uint8_t* Tail() { return m_buffer + m_fill; }

    uint32_t m_audioClock;
    uint32_t m_videoClock;
    uint8_t m_buffer[kBufferSize];
    uint32_t m_fill;
    int m_started;
    uint32_t m_audioFrameDuration;
    uint32_t m_durationPosition; // 0 until a stream was started
    uint32_t m_baseTimestamp;
    // Bytes of the stream so far (handed out or buffered). Tag positions are
    // 32-bit for the readers, so the stream stays below 4 GiB.
    uint64_t m_streamBytes;
};
