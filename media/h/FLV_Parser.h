// The FLV reader: walks the tags of an FLV file, the whole file or a byte
// range of it. Scan mode reports each tag's type, position and timestamp
// without reading its data; full mode reports the stream description (file
// header, "onMetaData" and the AVC sequence header) and every frame.
// Subclasses override the callbacks; a parser holds no state of its own.
#pragma once

#include <cstdint>
#include <cstdio>

#include "MediaInfo.h"

class FLV_Parser {
public:
    // One AMF0 value: its type byte, the bytes after the type byte that it
    // occupies, and where those start.
    struct AMF {
        uint8_t type;
        uint32_t length;
        const uint8_t* data;
    };

    // Scan mode: start is the position of the back pointer in front of the
    // tag, end the position just after its data. Non-zero ends the walk.
    virtual int OnFrameScaned(uint32_t tagType, uint32_t start, uint32_t end, uint32_t timestamp);
    // At an AVC sequence header; the video configuration is valid only
    // during the call. Non-zero fails the parse, as for the frames.
    virtual int OnMediaInfo(MediaInfo* info);
    // The NAL units of one video tag, length-prefixed as stored.
    virtual int OnVideoFrame(uint8_t* data, uint32_t length, uint32_t timestamp);
    // One raw AAC frame.
    virtual int OnAudioFrame(uint8_t* data, uint32_t length, uint32_t timestamp);

    // 0 when the walk ended (end of file or of the range, a seek failure, a
    // scan callback said stop); -1 when the file cannot be opened or read, a
    // tag is malformed or a callback failed; -3 without memory for a tag.
    // start 0 reads the file header first; otherwise it is the position of a
    // back pointer. end 0 means the end of the file.
    int Parse(const char* path, uint32_t start, uint32_t end, int scanOnly);
    int Parse(FILE* file, uint32_t start, uint32_t end, int scanOnly);

    int ParseVideoData(uint8_t* data, uint32_t size, uint32_t timestamp, MediaInfo* info);
    int ParseAudioData(uint8_t* data, uint32_t size, uint32_t timestamp);
    int ParseMetaData(const uint8_t* data, uint32_t size, MediaInfo* info);
    // The bytes the value at p occupies, its type byte included: -1 when it
    // runs past room (or nests too deep), -2 when room is 0. Numbers inside
    // an ECMA array go to the description when one is given.
    int ParseVar(const uint8_t* p, uint32_t room, AMF* value, MediaInfo* info, int depth = 0);
    // One numeric metadata property.
    void OnMediaInfo(const char* key, uint32_t keyLength, double value, MediaInfo* info);

protected:
    FLV_Parser() = default;
    ~FLV_Parser() = default;
};
