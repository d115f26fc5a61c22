// The window image codec: pixel tables, the stream forms, clamping, every
// compressor against every decompressor, truncated and bad streams, output
// room, geometry checks, and Python's zlib both ways.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "WindowCodec.h"
#include "base/test_util.h"
#include "media/media_test_util.h"

using namespace mediatest;

namespace {

// Expects one complete zlib stream of at most 1 MiB when unpacked; more than that makes uncompress
// fail. n goes in as the room and comes back as the size.
Bytes Inflate(const Bytes& z)
{
    Bytes out(1 << 20);
    uLongf n = uLongf(out.size());
    EXPECT_EQ(Z_OK, uncompress(out.data(), &n, z.data(), uLong(z.size())));
    out.resize(n);
    return out;
}

// compressBound gives the worst-case size, so a lack of room cannot be the reason for a failure.
Bytes Deflate(const Bytes& raw)
{
    Bytes out(compressBound(uLong(raw.size())));
    uLongf n = uLongf(out.size());
    EXPECT_EQ(Z_OK, compress(out.data(), &n, raw.data(), uLong(raw.size())));
    out.resize(n);
    return out;
}

// Repeatable bytes for a given seed. The middle bits are taken because the low bits of such a
// generator repeat after short periods. The result hardly compresses, which the tests for small
// output room and for cut streams rely on.
Bytes Noise(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        b[i] = uint8_t(seed >> 16);
    }
    return b;
}

// A bitmap in memory or in a temporary file.
class Bitmap {
public:
    Bitmap(int stride, int height, const Bytes& bytes, bool inFile) : bytes_(bytes)
    {
        w.stride = stride;
        w.height = height;
        w.bits = nullptr;
        w.file = nullptr;
        // Only one of bits and file is set, so a function meant for the other kind of bitmap finds
        // a null. The flush puts the bytes into the file before the codec uses it.
        if (inFile) {
            w.file = std::tmpfile();
            std::fwrite(bytes_.data(), 1, bytes_.size(), w.file);
            std::fflush(w.file);
        } else {
            // Points into this object's own bytes_: the codec writes there directly, and a Bitmap
            // has to be used in place, not copied.
            w.bits = bytes_.data();
        }
    }
    ~Bitmap()
    {
        if (w.file)
            std::fclose(w.file);
    }
    Bytes Contents()
    {
        if (!w.file)
            return bytes_;
        // Reads the file again from its start, so it shows what the codec stored and not the bytes
        // given at construction.
        Bytes b(bytes_.size());
        std::fseek(w.file, 0, SEEK_SET);
        EXPECT_EQ(b.size(), std::fread(b.data(), 1, b.size(), w.file));
        return b;
    }
    WindowRecord w;

private:
    Bytes bytes_;
};

struct Form {
    const char* name;
    bool file;
    bool png;
};
// The tests pick entries by index: 2 is the memory PNG form and 3 the file PNG form, so the order
// has to stay.
const Form kForms[] = {{"memory raw", false, false}, {"file raw", true, false}, {"memory png", false, true},
                       {"file png", true, true}};

// Packs the rectangle with the compressor of the given form. The size of out is the room offered,
// and on success out shrinks to the bytes written. l and r are byte offsets within a row, not
// pixels, and bpp is ignored by the raw forms.
int Pack(const Form& f, Bitmap& b, int bpp, int l, int t, int r, int bo, Bytes& out)
{
    unsigned n = unsigned(out.size());
    // Scratch for one PNG row: a filter byte, then at most three bytes per pixel. Since a pixel
    // takes at least one byte of the stride, three times the stride is enough.
    Bytes row(size_t(b.w.stride) * 3 + 1);
    int res;
    if (!f.png)
        res = f.file ? compress_file_window(&b.w, l, t, r, bo, out.data(), &n)
                     : compress_window(&b.w, l, t, r, bo, out.data(), &n);
    else
        res = f.file ? file_window_bmp_2_png(&b.w, bpp, l, t, r, bo, out.data(), &n)
                     : window_bitmap_2_png(&b.w, bpp, l, t, r, bo, out.data(), &n, row.data());
    if (res == 0)
        out.resize(n);
    return res;
}

// The reverse of Pack, with the same byte offsets. It writes into b and passes on the codec's
// result, so tests can check error codes.
int Unpack(const Form& f, const Bytes& in, Bitmap& b, int bpp, int l, int t, int r, int bo)
{
    Bytes row(size_t(b.w.stride) * 3 + 1);
    const unsigned n = unsigned(in.size());
    if (!f.png)
        return f.file ? uncompress_file_window(in.data(), n, &b.w, l, t, r, bo)
                      : uncompress_window(in.data(), n, &b.w, l, t, r, bo);
    return f.file ? file_window_png_2_bmp(in.data(), n, &b.w, bpp, l, t, r, bo)
                  : window_png_2_bmp(in.data(), n, &b.w, bpp, l, t, r, bo, row.data());
}

TEST(WindowCodec, PixelTables)
{
    const Bytes bgr = {1, 2, 3, 4, 5, 6};
    Bytes rgb(6);
    bmp_row_2_png_row(24, bgr.data(), rgb.data(), 2);
    EXPECT_EQ(Bytes({3, 2, 1, 6, 5, 4}), rgb);
    const Bytes bgrx = {1, 2, 3, 0x77, 4, 5, 6, 0x88};
    bmp_row_2_png_row(32, bgrx.data(), rgb.data(), 2);
    EXPECT_EQ(Bytes({3, 2, 1, 6, 5, 4}), rgb);
    // Little-endian 5-6-5 pixels: pure red, green and blue, then 0x8410 with the fields 16, 32,
    // 16. Scaled to 8 bits and rounded down, those are 16 x 255 / 31 = 131 and 32 x 255 / 63 =
    // 129.
    const Bytes rgb565 = {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0x10, 0x84};
    Bytes out(12);
    bmp_row_2_png_row(16, rgb565.data(), out.data(), 4);
    EXPECT_EQ(Bytes({0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 131, 129, 131}), out);

    // Back: 32-bit pixels keep their fourth byte; 16-bit ones round-trip.
    Bytes back = {9, 9, 9, 0x77, 9, 9, 9, 0x88};
    png_row_2_bmp_row(Bytes({3, 2, 1, 6, 5, 4}).data(), 2, back.data(), 32);
    EXPECT_EQ(bgrx, back);
    Bytes b16(8);
    // The rounding must not lose anything on the way back: 131 has to become 16 again and 129 has
    // to become 32.
    png_row_2_bmp_row(out.data(), 4, b16.data(), 16);
    EXPECT_EQ(rgb565, b16);
}

TEST(WindowCodec, PngRowsOfARectangle)
{
    Bitmap b(6, 1, {1, 2, 3, 4, 5, 6}, false);
    Bytes out(256);
    ASSERT_EQ(0, Pack(kForms[2], b, 24, 0, 0, 6, 1, out));
    // Each PNG row starts with filter type 0, then the pixels follow in RGB order.
    EXPECT_EQ(Bytes({0, 3, 2, 1, 6, 5, 4}), Inflate(out));
    Bitmap g(4, 2, {10, 11, 12, 13, 20, 21, 22, 23}, true);
    Bytes gray(256);
    // Bytes 1 and 2 of both rows. Gray bytes keep their order, and each row gets its own filter
    // byte.
    ASSERT_EQ(0, Pack(kForms[3], g, 8, 1, 0, 3, 2, gray));
    EXPECT_EQ(Bytes({0, 11, 12, 0, 21, 22}), Inflate(gray));
}

TEST(WindowCodec, ClampingAndEmptyRectangles)
{
    const Bytes bits = Noise(8 * 4, 1);
    for (const Form& f : kForms) {
        SCOPED_TRACE(f.name);
        Bitmap b(8, 4, bits, f.file);
        Bytes wide(1024);
        // Right and bottom are cut to 8 and 4, which leaves bytes 5 to 7 of rows 2 and 3: six
        // bytes in the raw forms, eight with the PNG filter bytes.
        ASSERT_EQ(0, Pack(f, b, 8, 5, 2, 100, 100, wide));
        Bytes expect;
        for (int y = 2; y < 4; y++) {
            if (f.png)
                expect.push_back(0);
            expect.insert(expect.end(), bits.begin() + y * 8 + 5, bits.begin() + y * 8 + 8);
        }
        EXPECT_EQ(expect, Inflate(wide));
        // Left edge at the stride, zero width, top below bottom, and top at the height. Each is a
        // success with no output, and unpacking then needs no input, whereas an empty input for a
        // real rectangle is -3.
        for (const auto& r : {std::vector<int>{8, 0, 12, 4}, {3, 1, 3, 4}, {0, 3, 8, 2}, {0, 4, 8, 9}}) {
            Bytes empty(64);
            EXPECT_EQ(0, Pack(f, b, 8, r[0], r[1], r[2], r[3], empty));
            EXPECT_EQ(0u, empty.size());
            EXPECT_EQ(0, Unpack(f, {}, b, 8, r[0], r[1], r[2], r[3]));
        }
    }
}

// Every form's stream unpacks into a bitmap of the same size, into the same
// rectangle (the last row included), leaving everything else alone.
TEST(WindowCodec, RoundTripsIntoAnotherBitmap)
{
    const int stride = 64, height = 9;
    const Bytes src = Noise(size_t(stride * height), 7);
    for (const Form& f : kForms) {
        // The raw forms know no pixel depth, so they run once with a placeholder 0.
        for (const int bpp : f.png ? std::vector<int>{8, 16, 24, 32} : std::vector<int>{0}) {
            SCOPED_TRACE(testing::Message() << f.name << " bpp " << bpp);
            const int l = 4, t = 3, r = 4 + 48, bo = height; // 48 bytes: whole pixels at every depth
            Bitmap a(stride, height, src, f.file);
            Bytes z(8192);
            ASSERT_EQ(0, Pack(f, a, bpp, l, t, r, bo, z));
            // Noise from another seed, so a stray write outside the rectangle shows up and a byte
            // that was never written cannot pass for a source byte.
            const Bytes dstStart = Noise(src.size(), 99);
            Bitmap b(stride, height, dstStart, f.file);
            ASSERT_EQ(0, Unpack(f, z, b, bpp, l, t, r, bo));
            const Bytes got = b.Contents();
            for (int y = 0; y < height; y++)
                for (int x = 0; x < stride; x++) {
                    const size_t i = size_t(y * stride + x);
                    const bool inside = y >= t && y < bo && x >= l && x < r;
                    // 32-bit pixels keep their fourth byte; 16-bit ones
                    // come back from 8-bit channels exactly.
                    const bool fourth = bpp == 32 && (x - l) % 4 == 3;
                    // For 32-bit pixels at x = 7, (7 - 4) % 4 is 3, so that byte must still hold
                    // the destination's old value.
                    ASSERT_EQ(inside && !fourth ? src[i] : dstStart[i], got[i]) << "x " << x << " y " << y;
                }
        }
    }
}

TEST(WindowCodec, OutputRoomTooSmall)
{
    const Bytes bits = Noise(64 * 8, 3);
    for (const Form& f : kForms) {
        Bitmap b(64, 8, bits, f.file);
        Bytes out(10);
        unsigned n = 10;
        Bytes row(200);
        // Called directly and not through Pack, because the test needs to see n after the failure.
        // The 512 noise bytes cannot fit in 10, and -5 equals zlib's Z_BUF_ERROR.
        const int r = f.png ? (f.file ? file_window_bmp_2_png(&b.w, 24, 0, 0, 64, 8, out.data(), &n)
                                      : window_bitmap_2_png(&b.w, 24, 0, 0, 64, 8, out.data(), &n, row.data()))
                            : (f.file ? compress_file_window(&b.w, 0, 0, 64, 8, out.data(), &n)
                                      : compress_window(&b.w, 0, 0, 64, 8, out.data(), &n));
        EXPECT_EQ(-5, r) << f.name;
        EXPECT_EQ(10u, n) << f.name << ": left as given";
    }
}

TEST(WindowCodec, TruncatedAndBadStreams)
{
    const int stride = 32, height = 6;
    const Bytes src = Noise(size_t(stride * height), 5);
    for (const Form& f : kForms) {
        SCOPED_TRACE(f.name);
        Bitmap a(stride, height, src, f.file);
        Bytes z(4096);
        ASSERT_EQ(0, Pack(f, a, 8, 0, 0, stride, height, z));

        // Cut inside row 3 (the rows before it were decoded and stored).
        const size_t rowBytes = size_t(stride) + (f.png ? 1 : 0);
        Bytes cut;
        // Looks for the shortest prefix of the stream that unpacks to more than three rows but
        // less than four. Plain zlib does the measuring, so the cut does not depend on the codec
        // under test. For the raw forms the output has to lie between 96 and 128 bytes, for PNG
        // between 99 and 132.
        for (size_t keep = 1; keep < z.size(); keep++) {
            z_stream s;
            std::memset(&s, 0, sizeof s);
            inflateInit(&s);
            Bytes out(rowBytes * size_t(height));
            s.next_in = z.data();
            s.avail_in = uInt(keep);
            s.next_out = out.data();
            s.avail_out = uInt(out.size());
            inflate(&s, Z_NO_FLUSH);
            const uLong produced = s.total_out;
            inflateEnd(&s);
            if (produced > rowBytes * 3 && produced < rowBytes * 4) {
                cut.assign(z.begin(), z.begin() + long(keep));
                break;
            }
        }
        ASSERT_FALSE(cut.empty());
        const Bytes zero(src.size(), 0);
        Bitmap b(stride, height, zero, f.file);
        EXPECT_EQ(-3, Unpack(f, cut, b, 8, 0, 0, stride, height));
        const Bytes got = b.Contents();
        // Rows 0 to 2 must be complete and rows from 4 on untouched. Row 3, where the input ran
        // out, is deliberately not compared.
        EXPECT_EQ(Bytes(src.begin(), src.begin() + 3 * stride), Bytes(got.begin(), got.begin() + 3 * stride));
        EXPECT_EQ(Bytes(zero.begin() + 4 * stride, zero.end()), Bytes(got.begin() + 4 * stride, got.end()));

        Bitmap c(stride, height, zero, f.file);
        // The bytes 55 55 are refused as a zlib header: the method nibble is 5, not 8, and 0x5555
        // leaves 21 when divided by 31.
        EXPECT_EQ(Z_DATA_ERROR, Unpack(f, Bytes(40, 0x55), c, 8, 0, 0, stride, height)) << "not a zlib stream";
        EXPECT_EQ(-3, Unpack(f, {}, c, 8, 0, 0, stride, height)) << "no input";
        // A short stream ends early: its rows are stored, the rest stays.
        const Bytes oneRow = Deflate(Bytes(rowBytes, 0x42));
        EXPECT_EQ(0, Unpack(f, oneRow, c, 8, 0, 0, stride, height));
        const Bytes after = c.Contents();
        // The last byte of row 0 was stored, and the first of row 1 still holds its zero.
        EXPECT_EQ(0x42, after[size_t(stride) - 1]);
        EXPECT_EQ(0, after[size_t(stride)]);
    }

    // A stream that needs a dictionary.
    z_stream s;
    std::memset(&s, 0, sizeof s);
    deflateInit(&s, Z_DEFAULT_COMPRESSION);
    const char dict[] = "dictionary";
    // Has to come after deflateInit and before the first deflate. It marks the stream so that
    // inflate stops with Z_NEED_DICT, a positive code, which the codec has to report as the error
    // -3.
    deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dict), sizeof dict);
    Bytes row(32, 'd'), z(256);
    s.next_in = row.data();
    s.avail_in = 32;
    s.next_out = z.data();
    s.avail_out = 256;
    deflate(&s, Z_FINISH);
    z.resize(s.total_out);
    deflateEnd(&s);
    Bitmap b(32, 1, Bytes(32), false);
    EXPECT_EQ(-3, uncompress_window(z.data(), unsigned(z.size()), &b.w, 0, 0, 32, 1));
}

TEST(WindowCodec, GeometryIsChecked)
{
    Bitmap b(16, 4, Bytes(64), false);
    Bytes out(256), row(64);
    unsigned n = 256;
    // Depths other than 8, 16, 24 and 32, among them a multiple of 8 that is too large and a
    // negative one.
    for (const int bpp : {0, 1, 4, 7, 12, 40, -8}) {
        EXPECT_EQ(-2, window_bitmap_2_png(&b.w, bpp, 0, 0, 16, 4, out.data(), &n, row.data())) << bpp;
        // The ten input bytes are zeros and no zlib stream, so getting -2 shows that the geometry
        // is checked before the input is read.
        EXPECT_EQ(-2, window_png_2_bmp(out.data(), 10, &b.w, bpp, 0, 0, 16, 4, row.data())) << bpp;
    }
    // Copied afresh from b.w before each case, so only one field is wrong at a time.
    WindowRecord bad = b.w;
    bad.stride = 0;
    EXPECT_EQ(-2, compress_window(&bad, 0, 0, 16, 4, out.data(), &n));
    bad = b.w;
    bad.height = -1;
    EXPECT_EQ(-2, compress_window(&bad, 0, 0, 16, 4, out.data(), &n));
    bad = b.w;
    bad.bits = nullptr;
    EXPECT_EQ(-2, uncompress_window(out.data(), 10, &bad, 0, 0, 16, 4));
    // b lives in memory, so its file pointer is null.
    EXPECT_EQ(-2, compress_file_window(&b.w, 0, 0, 16, 4, out.data(), &n)) << "no file";
    EXPECT_EQ(-2, compress_window(nullptr, 0, 0, 16, 4, out.data(), &n));
    // Negative offsets start at the bitmap's edge.
    n = 256;
    Bitmap g(4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, false);
    // Left and top become 0, which leaves bytes 0 and 1 of the first row.
    ASSERT_EQ(0, compress_window(&g.w, -10, -3, 2, 1, out.data(), &n));
    out.resize(n);
    EXPECT_EQ(Bytes({1, 2}), Inflate(out));
    // A bitmap file shorter than its geometry.
    Bitmap s(16, 4, Bytes(20), true);
    // The geometry asks for 64 bytes but the file has 20: row 0 reads in full and row 1 gets only
    // four bytes. Room is restored first, since the call above reduced both n and out.
    n = 256;
    out.resize(256);
    EXPECT_EQ(-1, compress_file_window(&s.w, 0, 0, 16, 4, out.data(), &n));
}

// Python's zlib reads our streams and writes streams we read.
TEST(WindowCodec, AgainstPythonZlib)
{
    if (!HaveTool("python3"))
        GTEST_SKIP() << "python3 not installed; test skipped";
    t120test::TempDir dir("wcz_");
    const int stride = 96, height = 12;
    const Bytes src = Noise(size_t(stride * height), 11);
    Bitmap a(stride, height, src, false);
    Bytes z(1 << 16);
    ASSERT_EQ(0, Pack(kForms[2], a, 24, 0, 0, stride, height, z));
    dir.Write("ours.z", std::string(z.begin(), z.end()));
    dir.Write("bitmap", std::string(src.begin(), src.end()));
    // Builds the expected PNG rows independently: a zero byte, then each three-byte pixel
    // reversed. The numbers 96 and 12 in the script repeat stride and height and must change with
    // them.
    const std::string script =
        "import sys, zlib\n"
        "d = sys.argv[1]\n"
        "src = open(d + '/bitmap', 'rb').read()\n"
        "rows = b''.join(b'\\0' + bytes(b for i in range(0, 96, 3) for b in src[y*96+i:y*96+i+3][::-1])"
        " for y in range(12))\n"
        "assert zlib.decompress(open(d + '/ours.z', 'rb').read()) == rows, 'inflated rows differ'\n"
        "open(d + '/theirs.z', 'wb').write(zlib.compress(rows, 9))\n"
        "print('ok')\n";
    const std::string py = dir.Write("check.py", script);
    int status = -1;
    // stderr joins the output, so a failed Python assertion appears in the test message.
    const std::string out = RunCommand("/usr/bin/python3 '" + py + "' '" + dir.path() + "' 2>&1", &status);
    ASSERT_EQ(0, status) << out;
    EXPECT_EQ("ok\n", out);

    const std::string theirs = t120test::ReadFile(dir.File("theirs.z"));
    Bitmap b(stride, height, Bytes(src.size()), false);
    // One filter byte and 32 pixels of three bytes.
    Bytes row(size_t(stride) + 1);
    ASSERT_EQ(0, window_png_2_bmp(reinterpret_cast<const uint8_t*>(theirs.data()), unsigned(theirs.size()), &b.w, 24,
                                  0, 0, stride, height, row.data()));
    // The rectangle covers the whole bitmap, so every byte has to come back.
    EXPECT_EQ(src, b.Contents());
}

} // namespace
