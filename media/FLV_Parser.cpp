// The FLV reader and its AMF0 subset.
#include "FLV_Parser.h"

#include <strings.h>
#include <sys/types.h>

#include <cstring>

#include "MediaBytes.h"
#include "TBuffer.h"
#include "TDebug.h"
#include "TRef.h"

namespace {

// Reads FLV tags from a file and hands their contents to overridable hooks. Parse steps from tag
// to tag; in scan mode it reports each tag's byte range, otherwise it loads the body and passes
// video, audio and script tags to ParseVideoData, ParseAudioData and ParseMetaData. One MediaInfo
// lives through a Parse call: numbers that ParseVar finds in the metadata fill it, and a later
// video configuration tag delivers it through OnMediaInfo. A negative result from a tag handler
// ends the walk with an error.
constexpr uint32_t kTagHeader = 11;
// Objects inside objects: far more than any real metadata, few enough that a
// crafted tag cannot exhaust the stack.
constexpr int kMaxAmfDepth = 32;

bool KeyIs(const char* key, uint32_t keyLength, const char* name)
{
    // The key lies inside the tag and has no terminating NUL, so the lengths are compared first.
    // This also keeps "width" from matching a longer key that starts with it.
    return keyLength == std::strlen(name) && strncasecmp(key, name, keyLength) == 0;
}

// Truncates toward zero into 0..max (NaN and negatives give 0).
uint32_t ToField(double v, uint32_t max)
{
    if (!(v > 0))
        return 0;
    // The clamp comes before the cast because converting a double that does not fit uint32_t is
    // undefined. With max 65535, 70000 gives 65535 and 29.97 gives 29.
    if (v >= double(max))
        return max;
    return uint32_t(v);
}

} // namespace

// A nonzero result here ends a scan and Parse still returns 0, while a nonzero result from the
// three hooks below makes Parse return -1.
int FLV_Parser::OnFrameScaned(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
int FLV_Parser::OnMediaInfo(MediaInfo*) { return 0; }
int FLV_Parser::OnVideoFrame(uint8_t*, uint32_t, uint32_t) { return 0; }
int FLV_Parser::OnAudioFrame(uint8_t*, uint32_t, uint32_t) { return 0; }

int FLV_Parser::Parse(const char* path, uint32_t start, uint32_t end, int scanOnly)
{
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return -1;
    const int r = Parse(f, start, end, scanOnly);
    std::fclose(f);
    return r;
}

// start is 0 for a whole file, or the position of the 4-byte field in front of a tag.
// OnFrameScaned gets just such a position and the tag's end, so that pair can be passed back as
// start and end to parse this one tag. With a nonzero start the file header is not read and
// info.flags stays 0.
int FLV_Parser::Parse(FILE* file, uint32_t start, uint32_t end, int scanOnly)
{
    if (!file)
        return -1;
    MediaInfo info;
    info.flags = 0;
    info.samplesPerFrame = 1024;

    uint64_t pos = start;
    off_t at = -1; // where the file stands, when known
    if (start == 0) {
        uint8_t h[9];
        if (fseeko(file, 0, SEEK_SET) != 0 || std::fread(h, 1, sizeof h, file) != sizeof h)
            return -1;
        if (std::memcmp(h, "FLV", 3) != 0) {
            T_LOGE("FLV_Parser::Parse,not an FLV file");
            return -1;
        }
        if (h[4] & 1)
            info.flags |= MEDIA_HAS_VIDEO;
        if (h[4] & 4)
            info.flags |= MEDIA_HAS_AUDIO;
        pos = GetBE32(h + 5);
        at = sizeof h;
    }

    rp<TPlainBuffer> buffer; // reused while tags fit
    for (;;) {
        // Steps over the 4-byte size field in front of each tag. With a header offset of 9 the
        // first tag starts at 13.
        pos += 4;
        if (at != off_t(pos)) {
            if (fseeko(file, off_t(pos), SEEK_SET) != 0)
                return 0;
        }
        uint8_t h[kTagHeader];
        // A header that cannot be read in full counts as the end of the file, which is success; a
        // body cut short below is an error.
        if (std::fread(h, 1, sizeof h, file) != sizeof h)
            return 0;
        at = off_t(pos + sizeof h);
        const uint32_t type = h[0];
        const uint32_t size = GetBE24(h + 1);
        // The low 24 bits come first and the top byte last: bytes 02 03 04 01 give 0x01020304.
        const uint32_t timestamp = GetBE24(h + 4) | (uint32_t(h[7]) << 24);
        const uint64_t next = pos + kTagHeader + size;
        if (next > UINT32_MAX) {
            // Tag positions are 32-bit for our callers.
            T_LOGE("FLV_Parser::Parse,tag beyond 4 GiB refused");
            return -1;
        }

        if (scanOnly) {
            if (OnFrameScaned(type, uint32_t(pos - 4), uint32_t(next), timestamp) != 0)
                return 0;
        } else {
            if (!buffer || buffer->Size() < size) {
                buffer = TPlainBuffer::New(size);
                if (!buffer)
                    return -3;
            }
            uint8_t* data = buffer->Data();
            if (size && std::fread(data, 1, size, file) != size)
                return -1;
            at += off_t(size);
            int r = 0;
            if (type == 9)
                r = ParseVideoData(data, size, timestamp, &info);
            else if (type == 18)
                r = ParseMetaData(data, size, &info);
            else if (type == 8)
                r = ParseAudioData(data, size, timestamp);
            if (r < 0)
                return -1;
        }

        pos = next;
        if (end && pos >= end)
            return 0;
    }
}

int FLV_Parser::ParseVideoData(uint8_t* data, uint32_t size, uint32_t timestamp, MediaInfo* info)
{
    if (size < 6)
        return -1;
    // A nonzero second byte marks frame data, which starts behind 5 bytes of tag fields. Zero
    // marks the decoder configuration, which goes out with the MediaInfo gathered so far.
    if (data[1] != 0)
        return OnVideoFrame(data + 5, size - 5, timestamp) ? -1 : 0;
    if (size - 5 > UINT16_MAX)
        return -1;
    info->videoConfig = data + 5;
    info->videoConfigLength = uint16_t(size - 5);
    const int r = OnMediaInfo(info);
    // The tag's bytes do not outlive this call.
    info->videoConfig = nullptr;
    info->videoConfigLength = 0;
    return r ? -1 : 0;
}

int FLV_Parser::ParseAudioData(uint8_t* data, uint32_t size, uint32_t timestamp)
{
    if (size < 4)
        return -1;
    // The AAC configuration, marked by a zero second byte, is skipped without telling a hook.
    if (data[1] != 0)
        return OnAudioFrame(data + 2, size - 2, timestamp) ? -1 : 0;
    return 0;
}

int FLV_Parser::ParseMetaData(const uint8_t* data, uint32_t size, MediaInfo* info)
{
    AMF name;
    const int n = ParseVar(data, size, &name, nullptr);
    // -2 means the tag has no body, which is tolerated; a malformed name fails the parse.
    if (n < 0)
        return n == -2 ? 0 : n;
    // name.data points at the string's 2-byte length, hence the + 2. For this name n is 13, the
    // offset where the value begins.
    if (name.type != 2 || GetBE16(name.data) != 10 ||
        strncasecmp(reinterpret_cast<const char*>(name.data) + 2, "onMetaData", 10) != 0)
        return 0;
    AMF value;
    return ParseVar(data + n, size - uint32_t(n), &value, info);
}

// Returns the bytes used including the type marker, -1 for malformed or too deeply nested data, or
// -2 when room is 0. value points into p just behind the marker, and its length leaves the marker
// out: the string "abc" returns 6 with length 5.
int FLV_Parser::ParseVar(const uint8_t* p, uint32_t room, AMF* value, MediaInfo* info, int depth)
{
    if (room == 0)
        return -2;
    if (depth > kMaxAmfDepth)
        return -1;
    const uint8_t type = p[0];
    value->type = type;
    value->data = p + 1;
    uint64_t need = 0;
    switch (type) {
    case 0: // number
        need = 9;
        break;
    case 1: // boolean
        need = 2;
        break;
    case 2: // string
        if (room < 3)
            return -1;
        need = 3 + uint64_t(GetBE16(p + 1));
        break;
    case 5: // null
    case 6: // undefined
    case 9: // object end
        need = 1;
        break;
    case 7: // reference
        need = 3;
        break;
    case 11: // date: a number and a 16-bit time zone
        need = 11;
        break;
    case 12: // long string
        if (room < 5)
            return -1;
        need = 5 + uint64_t(GetBE32(p + 1));
        break;
    case 3:   // object
    case 8: { // ECMA array
        uint32_t at = 1;
        // An object carries no count, so its loop runs until the end marker or until the room is
        // used up.
        uint64_t count = UINT64_MAX;
        if (type == 8) {
            if (room < 5)
                return -1;
            count = GetBE32(p + 1);
            at = 5;
        }
        for (; count > 0; count--) {
            // at never passes room, because names are checked below and a nested value fits the
            // room it was given, so the subtraction cannot wrap. A remainder under 5 bytes ends
            // the list without an error.
            if (room - at < 5)
                break;
            const uint32_t nameLength = GetBE16(p + at);
            if (nameLength == 0 && p[at + 2] == 9) {
                at += 3;
                break;
            }
            if (uint64_t(at) + 2 + nameLength > room)
                return -1;
            const char* name = reinterpret_cast<const char*>(p + at + 2);
            at += 2 + nameLength;
            AMF v;
            // Nested values get a null info, so a "width" inside an inner object cannot overwrite
            // the stream's own.
            const int n = ParseVar(p + at, room - at, &v, nullptr, depth + 1);
            if (n < 0)
                return -1;
            if (type == 8 && info && v.type == 0)
                OnMediaInfo(name, nameLength, GetBEDouble(v.data), info);
            at += uint32_t(n);
        }
        need = at;
        break;
    }
    case 10: { // strict array: a count of values without names
        if (room < 5)
            return -1;
        uint32_t at = 5;
        // A huge count cannot run long: each value uses at least one byte, and the first one
        // without room fails the array.
        for (uint32_t count = GetBE32(p + 1); count > 0; count--) {
            AMF v;
            const int n = ParseVar(p + at, room - at, &v, nullptr, depth + 1);
            if (n < 0)
                return -1;
            at += uint32_t(n);
        }
        need = at;
        break;
    }
    default:
        return -1;
    }
    // need is 64 bits wide so that 5 plus a 32-bit string length cannot wrap before this test. The
    // second limit keeps the result inside int.
    if (need > room || need > uint64_t(INT32_MAX))
        return -1;
    value->length = uint32_t(need - 1);
    return int(need);
}

void FLV_Parser::OnMediaInfo(const char* key, uint32_t keyLength, double value, MediaInfo* info)
{
    if (KeyIs(key, keyLength, "audiosamplerate"))
        info->sampleRate = ToField(value, UINT32_MAX);
    else if (KeyIs(key, keyLength, "audiosamplesize"))
        info->bitsPerSample = uint8_t(ToField(value, UINT8_MAX));
    else if (KeyIs(key, keyLength, "stereo"))
        info->channels = value != 0 ? 2 : 1;
    else if (KeyIs(key, keyLength, "width"))
        info->width = uint16_t(ToField(value, UINT16_MAX));
    else if (KeyIs(key, keyLength, "height"))
        info->height = uint16_t(ToField(value, UINT16_MAX));
    else if (KeyIs(key, keyLength, "framerate"))
        info->frameRate = uint16_t(ToField(value, UINT16_MAX));
}
