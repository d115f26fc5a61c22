// The window image codec over zlib.
#include "WindowCodec.h"

#include <sys/types.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// These reuse zlib's numbers so its own return codes can be passed through unchanged beside the
// codec's. Truncated and corrupt input therefore both come back as -3.
enum {
    kBadWindow = Z_STREAM_ERROR, // -2
    kNoMemory = Z_MEM_ERROR,     // -4
    kNoRoom = Z_BUF_ERROR,       // -5
    kIncomplete = Z_DATA_ERROR,  // -3
    kFileError = Z_ERRNO,        // -1
};

// One job: a clamped rectangle of a window and how its rows look in the
// stream.
struct Rows {
    const WindowRecord* w;
    bool inFile;
    int bpp; // 0: raw rows
    // Columns count bytes, not pixels, and right and bottom are exclusive.
    int left, top, right, bottom;
    uint32_t bitmapBytes; // right - left
    uint32_t pixels;
    uint32_t streamBytes; // one row in the stream
    uint8_t* row;         // a stream row (PNG-style and file forms)
    uint8_t* bitmapRow;   // a bitmap row read from the file (PNG-style file forms)
    // The one allocation a job makes, for file forms only. It stays null when row is the caller's
    // buffer, so the destructor does not free that.
    void* owned;

    // 1 ready, 0 empty rectangle, or a negative result.
    int Set(const WindowRecord* win, bool file, bool png, int bitsPerPixel, int l, int t, int r, int b,
            uint8_t* rowBuffer)
    {
        w = win;
        inFile = file;
        bpp = png ? bitsPerPixel : 0;
        // Cleared before the first return because the destructor frees it even when Set fails.
        owned = nullptr;
        row = rowBuffer;
        bitmapRow = nullptr;
        if (!w || w->stride < 1 || w->height < 1 || (file ? !w->file : !w->bits))
            return kBadWindow;
        if (png && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
            return kBadWindow;
        left = l < 0 ? 0 : l;
        top = t < 0 ? 0 : t;
        right = r > w->stride ? w->stride : r;
        bottom = b > w->height ? w->height : b;
        if (right <= left || bottom <= top)
            return 0;
        bitmapBytes = uint32_t(right - left);
        // A trailing partial pixel is left out of the stream: 10 bytes at 24 bits give 3 pixels,
        // and the tenth byte is not converted.
        pixels = bpp ? bitmapBytes / uint32_t(bpp / 8) : 0;
        // The extra byte is the filter byte in front of each row. A 100-byte row at 16 bits is 50
        // pixels and takes 151 stream bytes; at 32 bits it is 25 pixels and takes 76.
        const uint64_t stream = !bpp ? bitmapBytes : bpp == 8 ? uint64_t(pixels) + 1 : uint64_t(pixels) * 3 + 1;
        if (stream > UINT_MAX / 2)
            return kBadWindow;
        streamBytes = uint32_t(stream);
        if (file) {
            // Raw rows share one buffer; PNG-style rows keep the bitmap row
            // beside the converted one.
            const uint64_t n = bpp ? uint64_t(bitmapBytes) + streamBytes : bitmapBytes;
            owned = std::malloc(size_t(n));
            if (!owned)
                return kNoMemory;
            row = static_cast<uint8_t*>(owned);
            // With raw rows both pointers name the same memory, so a row inflated into row is
            // already in place for Store to write out.
            bitmapRow = bpp ? row + streamBytes : row;
        } else if (bpp && !row) {
            return kBadWindow;
        }
        return 1;
    }
    ~Rows() { std::free(owned); }

    // The cast comes first so the product is computed in off_t rather than int. With stride 4096
    // and left 16, row 3 starts at 12304.
    off_t Offset(int y) const { return off_t(y) * w->stride + left; }

    // The stream bytes of row y, or null when the file cannot be read.
    const uint8_t* Read(int y)
    {
        // Raw in-memory rows are returned as a pointer into the window itself; the other forms
        // reuse one buffer, so a result holds only until the next Read.
        const uint8_t* src;
        if (inFile) {
            if (fseeko(w->file, Offset(y), SEEK_SET) != 0 ||
                std::fread(bitmapRow, 1, bitmapBytes, w->file) != bitmapBytes)
                return nullptr;
            src = bitmapRow;
        } else {
            src = w->bits + size_t(Offset(y));
        }
        if (!bpp)
            return src;
        row[0] = 0; // filter: none
        bmp_row_2_png_row(bpp, src, row + 1, int(pixels));
        return row;
    }

    // Where row y is inflated to.
    uint8_t* InflateTarget(int y) { return inFile || bpp ? row : w->bits + size_t(Offset(y)); }

    // Stores an inflated row; 0, or kFileError.
    int Store(int y)
    {
        // For raw in-memory rows InflateTarget has already pointed zlib at the window, so nothing
        // below runs and the result is 0.
        uint8_t* dst = inFile ? bitmapRow : w->bits + size_t(Offset(y));
        if (bpp) {
            if (inFile) {
                // Keep the bytes the conversion does not write (the fourth
                // byte of 32-bit pixels).
                size_t got = 0;
                if (fseeko(w->file, Offset(y), SEEK_SET) == 0)
                    got = std::fread(dst, 1, bitmapBytes, w->file);
                // A row that lies partly or wholly past the end of the file is short here; zeros
                // stand in for what was not read, so the write below never stores leftovers of the
                // previous row.
                std::memset(dst + got, 0, bitmapBytes - got);
            }
            png_row_2_bmp_row(row + 1, int(pixels), dst, bpp);
        }
        // The seek is needed again: the read above moved the position, and C requires
        // repositioning between reading and writing the same stream.
        if (inFile && (fseeko(w->file, Offset(y), SEEK_SET) != 0 ||
                       std::fwrite(dst, 1, bitmapBytes, w->file) != bitmapBytes))
            return kFileError;
        return 0;
    }
};

// Feeds all rows into a single zlib stream. outLength is the room on entry and the stream's size
// on success; a failure leaves it unchanged. Every exit after deflateInit must pass through
// deflateEnd.
int Compress(Rows& rows, uint8_t* out, unsigned* outLength)
{
    z_stream z;
    // Zeroed allocator fields make zlib use its default allocator.
    std::memset(&z, 0, sizeof z);
    int r = deflateInit(&z, Z_DEFAULT_COMPRESSION);
    if (r != Z_OK)
        return r;
    z.next_out = out;
    z.avail_out = *outLength;
    for (int y = rows.top; y < rows.bottom; y++) {
        const uint8_t* src = rows.Read(y);
        if (!src) {
            deflateEnd(&z);
            return kFileError;
        }
        z.next_in = const_cast<Bytef*>(src);
        z.avail_in = rows.streamBytes;
        // The row must be fully consumed before the next Read, which may overwrite the same
        // buffer. The loop stops early only when the output is full, and then input is left over.
        while (z.avail_in && z.avail_out) {
            r = deflate(&z, Z_NO_FLUSH);
            if (r != Z_OK) {
                deflateEnd(&z);
                return r;
            }
        }
        if (z.avail_in) {
            deflateEnd(&z);
            return kNoRoom;
        }
    }
    r = deflate(&z, Z_FINISH);
    if (r == Z_STREAM_END) {
        *outLength = unsigned(z.total_out);
        return deflateEnd(&z);
    }
    deflateEnd(&z);
    // Z_OK here means the output filled up before the end of the stream was written, so it is
    // reported as lack of room rather than success.
    return r == Z_OK || r == Z_BUF_ERROR ? kNoRoom : r;
}

// Inflates exactly one stream row at a time and stores it before the next, so rows finished before
// an error remain in the window or file.
int Uncompress(Rows& rows, const uint8_t* in, unsigned inLength)
{
    z_stream z;
    std::memset(&z, 0, sizeof z);
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = inLength;
    int r = inflateInit(&z);
    if (r != Z_OK)
        return r;
    for (int y = rows.top; y < rows.bottom && r != Z_STREAM_END; y++) {
        z.next_out = rows.InflateTarget(y);
        z.avail_out = rows.streamBytes;
        do {
            r = inflate(&z, Z_NO_FLUSH);
        } while (r == Z_OK && z.avail_out);
        if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END) {
            inflateEnd(&z);
            // Z_NEED_DICT is positive, so it is mapped to a negative result like the other
            // failures.
            return r == Z_NEED_DICT ? kIncomplete : r;
        }
        // The test is on the space left, not on r, so a row completed by the same call that ends
        // the stream is still stored.
        if (z.avail_out)
            break; // the input ran out (or the stream ended) inside this row
        const int s = rows.Store(y);
        if (s != 0) {
            inflateEnd(&z);
            return s;
        }
    }
    // Rows below the end of the stream stay as they were; so does a
    // converted or file row that the stream ends inside.
    if (r == Z_STREAM_END)
        return inflateEnd(&z);
    inflateEnd(&z);
    // Input that runs out mid-row, including input of length 0, ends here as kIncomplete. If the
    // last row was filled exactly, r is Z_OK and the result is 0, even when more stream data
    // follows.
    if (r == Z_BUF_ERROR || z.avail_out)
        return z.avail_in == 0 ? kIncomplete : r;
    return r == Z_OK ? 0 : r;
}

} // namespace

// Writes one byte per pixel at 8 bits and three, in R, G, B order, at the other depths. An
// unsupported depth writes nothing.
void bmp_row_2_png_row(int bitsPerPixel, const uint8_t* src, uint8_t* dst, int pixels)
{
    for (int i = 0; i < pixels; i++) {
        switch (bitsPerPixel) {
        case 8:
            *dst++ = src[i];
            break;
        case 16: {
            // The pixel is stored low byte first, red in the top five bits. Each field is scaled
            // to 0..255 rounding down: a red of 16 becomes 16 * 255 / 31 = 131.
            const unsigned v = unsigned(src[2 * i]) | (unsigned(src[2 * i + 1]) << 8);
            *dst++ = uint8_t((v >> 11) * 255 / 31);
            *dst++ = uint8_t(((v >> 5) & 63) * 255 / 63);
            *dst++ = uint8_t((v & 31) * 255 / 31);
            break;
        }
        case 24:
        case 32: {
            const uint8_t* p = src + size_t(i) * size_t(bitsPerPixel / 8);
            *dst++ = p[2];
            *dst++ = p[1];
            *dst++ = p[0];
            break;
        }
        default:
            return;
        }
    }
}

// The reverse of bmp_row_2_png_row. At 32 bits the fourth byte of each destination pixel is not
// touched, so the caller decides what it holds.
void png_row_2_bmp_row(const uint8_t* src, int pixels, uint8_t* dst, int bitsPerPixel)
{
    for (int i = 0; i < pixels; i++) {
        switch (bitsPerPixel) {
        case 8:
            dst[i] = src[i];
            break;
        case 16: {
            // The nearest RGB565 value, so a converted row converts back.
            const uint8_t* p = src + 3 * size_t(i);
            // Adding 127 rounds to nearest: 131 gives (131 * 31 + 127) / 255 = 16, the value it
            // came from. 255 gives 31 or 63 at most, so no field spills into its neighbour.
            const unsigned v = ((p[0] * 31u + 127) / 255) << 11 | ((p[1] * 63u + 127) / 255) << 5 |
                               ((p[2] * 31u + 127) / 255);
            dst[2 * i] = uint8_t(v);
            dst[2 * i + 1] = uint8_t(v >> 8);
            break;
        }
        case 24:
        case 32: {
            const uint8_t* p = src + 3 * size_t(i);
            uint8_t* q = dst + size_t(i) * size_t(bitsPerPixel / 8);
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            break;
        }
        default:
            return;
        }
    }
}

namespace {

int CompressRows(const WindowRecord* w, bool file, bool png, int bpp, int l, int t, int r, int b, uint8_t* out,
                 unsigned* outLength, uint8_t* rowBuffer)
{
    // A null output is accepted only with zero room; a non-empty rectangle then ends in kNoRoom.
    if (!outLength || (!out && *outLength))
        return kBadWindow;
    Rows rows;
    const int s = rows.Set(w, file, png, bpp, l, t, r, b, rowBuffer);
    if (s <= 0) {
        // An empty rectangle succeeds with no bytes at all, not with an empty zlib stream.
        if (s == 0)
            *outLength = 0;
        return s;
    }
    return Compress(rows, out, outLength);
}

int UncompressRows(const uint8_t* in, unsigned inLength, const WindowRecord* w, bool file, bool png, int bpp, int l, int t,
                   int r, int b, uint8_t* rowBuffer)
{
    Rows rows;
    const int s = rows.Set(w, file, png, bpp, l, t, r, b, rowBuffer);
    if (s <= 0)
        return s;
    // Checked after Set, so an empty rectangle returns 0 without the input being looked at.
    if (!in && inLength)
        return kBadWindow;
    return Uncompress(rows, in, inLength);
}

} // namespace

int compress_window(const WindowRecord* w, int left, int top, int right, int bottom, uint8_t* out,
                    unsigned* outLength)
{
    return CompressRows(w, false, false, 0, left, top, right, bottom, out, outLength, nullptr);
}

// Inflates straight into the window's bits, so a row the stream breaks off in may be left partly
// overwritten.
int uncompress_window(const uint8_t* in, unsigned inLength, const WindowRecord* w, int left, int top, int right,
                      int bottom)
{
    return UncompressRows(in, inLength, w, false, false, 0, left, top, right, bottom, nullptr);
}

int compress_file_window(const WindowRecord* w, int left, int top, int right, int bottom, uint8_t* out,
                         unsigned* outLength)
{
    return CompressRows(w, true, false, 0, left, top, right, bottom, out, outLength, nullptr);
}

// Whole rows go through a buffer, so a row that is cut short never reaches the file.
int uncompress_file_window(const uint8_t* in, unsigned inLength, const WindowRecord* w, int left, int top,
                           int right, int bottom)
{
    return UncompressRows(in, inLength, w, true, false, 0, left, top, right, bottom, nullptr);
}

// The output is only the zlib stream of filtered rows, without PNG signature or chunks. rowBuffer
// must hold one stream row: pixels + 1 bytes at 8 bits, otherwise pixels * 3 + 1, so 640 bytes of
// 32-bit pixels need 481.
int window_bitmap_2_png(const WindowRecord* w, int bitsPerPixel, int left, int top, int right, int bottom,
                        uint8_t* out, unsigned* outLength, uint8_t* rowBuffer)
{
    return CompressRows(w, false, true, bitsPerPixel, left, top, right, bottom, out, outLength,
                        rowBuffer);
}

// rowBuffer needs the same size as for window_bitmap_2_png, and each row is converted into the
// window only once it is complete.
int window_png_2_bmp(const uint8_t* in, unsigned inLength, const WindowRecord* w, int bitsPerPixel, int left,
                     int top, int right, int bottom, uint8_t* rowBuffer)
{
    return UncompressRows(in, inLength, w, false, true, bitsPerPixel, left, top, right, bottom,
                          rowBuffer);
}

int file_window_bmp_2_png(const WindowRecord* w, int bitsPerPixel, int left, int top, int right, int bottom,
                          uint8_t* out, unsigned* outLength)
{
    return CompressRows(w, true, true, bitsPerPixel, left, top, right, bottom, out, outLength,
                        nullptr);
}

// The file must be open for both reading and writing, since each row is read back before the
// converted pixels are merged into it.
int file_window_png_2_bmp(const uint8_t* in, unsigned inLength, const WindowRecord* w, int bitsPerPixel, int left,
                          int top, int right, int bottom)
{
    return UncompressRows(in, inLength, w, true, true, bitsPerPixel, left, top, right, bottom,
                          nullptr);
}
