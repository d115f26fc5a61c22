// Screen updates come from desktop-sharing clients: the first 12 bytes pick
// a geometry (stride, height, depth, rectangle), the rest is the stream.
// Every unpacker runs it into bitmaps of exactly that geometry, in memory and
// in a file; what an unpacker stores must lie inside the rectangle.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "WindowCodec.h"

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "window_codec_fuzz: %s\n", what);
        std::abort();
    }
}

int Signed(const uint8_t* p) { return int(int8_t(p[0])) * 4 + (p[1] & 3); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 12 || size > 1 << 18)
        return 0;
    const int stride = 1 + (data[0] | ((data[1] & 1) << 8)); // 1..512
    const int height = 1 + (data[2] & 63);                   // 1..64
    const int bpp = data[3];
    const int left = Signed(data + 4), top = Signed(data + 6), right = Signed(data + 8), bottom = Signed(data + 10);
    const std::vector<uint8_t> in(data + 12, data + size);
    const unsigned inLength = unsigned(in.size());
    const size_t bytes = size_t(stride) * size_t(height);
    const std::vector<uint8_t> start(bytes, 0xA5);

    std::vector<uint8_t> bits(start);
    std::vector<uint8_t> row(size_t(stride) * 3 + 1);
    WindowRecord w{stride, height, bits.data(), nullptr};
    const int results[] = {
        uncompress_window(in.data(), inLength, &w, left, top, right, bottom),
        window_png_2_bmp(in.data(), inLength, &w, bpp, left, top, right, bottom, row.data()),
    };
    for (const int r : results)
        Check(r <= 0 && r >= -6, "result");
    // Nothing outside the clamped rectangle changed.
    const int l = left < 0 ? 0 : left, t = top < 0 ? 0 : top;
    const int r = right > stride ? stride : right, b = bottom > height ? height : bottom;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < stride; x++)
            if (!(y >= t && y < b && x >= l && x < r))
                Check(bits[size_t(y * stride + x)] == 0xA5, "byte outside the rectangle written");

    std::vector<uint8_t> fileBits(start);
    FILE* f = fmemopen(fileBits.data(), bytes, "r+");
    Check(f != nullptr, "fmemopen");
    WindowRecord fw{stride, height, nullptr, f};
    const int fr[] = {
        uncompress_file_window(in.data(), inLength, &fw, left, top, right, bottom),
        file_window_png_2_bmp(in.data(), inLength, &fw, bpp, left, top, right, bottom),
    };
    for (const int x : fr)
        Check(x <= 0 && x >= -6, "file result");
    // And back: the unpacked rectangle packs again within its bound.
    std::vector<uint8_t> out(bytes * 3 + 1024);
    unsigned n = unsigned(out.size());
    const int c = file_window_bmp_2_png(&fw, bpp, left, top, right, bottom, out.data(), &n);
    Check(c <= 0 && n <= out.size(), "repack");
    std::fclose(f);
    return 0;
}
