/*
 * Loads the text of a data file into one allocated block and ends it with two NUL bytes. Regular
 * files are measured first, while streams such as pipes are read into a growing block, and both
 * are held to TFILE_MAX_SIZE. If the content starts with the magic bytes of TEncryptedFileHeader,
 * the rest is decrypted in place and its checksum compared before the text is handed out. On
 * success the caller owns the block and frees it. The return value tells plain text, the two
 * container kinds and the failures apart.
 */
#include "TInIDataFile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "TByteStream.h"
#include "TCodec.h"
#include "TInI.h"

const uint8_t TEncryptedFileHeader::kMagic[4] = {'v', 'r', 'l', 0};

// A short buffer or other magic bytes return false before any field is touched, so it also serves
// as the test for a container.
bool TEncryptedFileHeader::Decode(const uint8_t* p, uint32_t n)
{
    if (!p || n < kSize || std::memcmp(p, kMagic, 4) != 0)
        return false;
    TByteStream s(static_cast<const void*>(p + 4), kSize - 4);
    return s.SafeReadUint8(flag) && s.SafeRead(reserved, 3) == 3 && s.SafeReadUint32(checksum);
}

// The caller provides at least kSize bytes. Fields must be written in the order in which Decode
// reads them.
void TEncryptedFileHeader::Encode(uint8_t* p) const
{
    std::memcpy(p, kMagic, 4);
    TByteStream s(static_cast<void*>(p + 4), kSize - 4);
    s.SafeWriteUint8(flag);
    for (uint8_t r : reserved)
        s.SafeWriteUint8(r);
    s.SafeWriteUint32(checksum);
}

namespace {

// A result below n means that the stream ended or failed, and callers rely on that to stop.
size_t ReadFully(FILE* f, char* p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        size_t got = std::fread(p + done, 1, n - done, f);
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Reads a stream of unknown size (a pipe), up to one byte past the limit.
int ReadUnsized(FILE* f, char** block, uint32_t* size)
{
    size_t cap = 65536, used = 0;
    char* p = static_cast<char*>(std::malloc(cap + 2));
    if (!p)
        return TFILE_NO_MEMORY;
    for (;;) {
        size_t got = ReadFully(f, p + used, cap - used);
        used += got;
        // The block never grows past the limit plus one byte, and filling that last byte proves
        // that the stream is too large.
        if (used > TFILE_MAX_SIZE) {
            std::free(p);
            return TFILE_TOO_LARGE;
        }
        if (used < cap)
            break;
        // Doubles from 65536 to 131072 and so on. The two bytes added to each allocation are room
        // for the final NULs.
        size_t next = cap * 2 > TFILE_MAX_SIZE + 1 ? TFILE_MAX_SIZE + 1 : cap * 2;
        char* q = static_cast<char*>(std::realloc(p, next + 2));
        if (!q) {
            std::free(p);
            return TFILE_NO_MEMORY;
        }
        p = q;
        cap = next;
    }
    *block = p;
    *size = static_cast<uint32_t>(used);
    return TFILE_PLAIN;
}

} // namespace

int TReadDataFile(FILE* f, TDataFileText* out)
{
    *out = TDataFileText();
    if (!f)
        return TFILE_CANNOT_OPEN;

    struct stat st;
    long long size = -1;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
        long long at = ftello(f);
        // Counted from the current position, so a stream that was already partly read yields only
        // its remainder.
        size = static_cast<long long>(st.st_size) - (at > 0 ? at : 0);
        if (size < 0)
            size = 0;
    }
    char* block = nullptr;
    uint32_t got = 0;
    char head[TEncryptedFileHeader::kSize];
    bool bodyAtStart = false;
    if (size < 0) {
        uint32_t n = 0;
        int r = ReadUnsized(f, &block, &n);
        if (r != TFILE_PLAIN)
            return r;
        got = n;
        size = n;
        std::memcpy(head, block, n < sizeof head ? n : sizeof head);
    } else {
        if (size > static_cast<long long>(TFILE_MAX_SIZE))
            return TFILE_TOO_LARGE;
        block = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 2));
        if (!block)
            return TFILE_NO_MEMORY;
        // The header is read first, so a container body lands at the start
        // of the block. The file may have shrunk since it was measured: what
        // was read counts.
        size_t want = static_cast<size_t>(size);
        // A file shorter than the header fills head only in part. first records how much, and such
        // a file is treated as plain text.
        size_t first = ReadFully(f, head, want < sizeof head ? want : sizeof head);
        TEncryptedFileHeader probe;
        if (first == sizeof head && probe.Decode(reinterpret_cast<const uint8_t*>(head), sizeof head)) {
            bodyAtStart = true;
            got = static_cast<uint32_t>(sizeof head + ReadFully(f, block, want - sizeof head));
        } else {
            std::memcpy(block, head, first);
            // A short first read already met the end, so no second read is tried.
            got = static_cast<uint32_t>(first + (first == sizeof head ? ReadFully(f, block + first, want - first) : 0));
        }
    }

    int state = TFILE_PLAIN;
    TEncryptedFileHeader h;
    if (got >= TEncryptedFileHeader::kSize &&
        h.Decode(reinterpret_cast<const uint8_t*>(head), TEncryptedFileHeader::kSize)) {
        // got counts header and body together, so this leaves the length of the body.
        uint32_t n = got - TEncryptedFileHeader::kSize;
        if (!bodyAtStart)
            std::memmove(block, block + TEncryptedFileHeader::kSize, n);
        uint32_t sum = static_cast<uint32_t>(TDecryptBuffer(reinterpret_cast<uint8_t*>(block), n, 0, n));
        // On a mismatch no text is handed out, and both sums go into out so that the caller can
        // report them.
        if (sum != h.checksum) {
            std::free(block);
            out->sum = sum;
            out->storedSum = h.checksum;
            return TFILE_CHECKSUM;
        }
        got = n;
        state = h.flag ? TFILE_CONTAINER_FLAG : TFILE_CONTAINER;
    }
    block[got] = 0;
    block[got + 1] = 0;
    out->data = block;
    out->length = got;
    // This describes the allocation, not the text. A file measured at 100 bytes that yields only
    // 80 has length 80 and blockSize 102.
    out->blockSize = static_cast<uint32_t>(size) + 2;
    return state;
}
