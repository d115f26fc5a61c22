// The window image codec: a rectangle of a bitmap (in memory or in a file)
// packed into one zlib stream and unpacked from one, as raw rows or as
// PNG-style rows (a filter byte 0, then 8-bit RGB pixels, or one byte per
// pixel at 8 bits per pixel). Desktop sharing carries screen updates so.
//
// Rectangles: left and right are byte offsets within a row, top and bottom
// rows; right and bottom are exclusive and clamped to the bitmap, and an
// empty rectangle is no error.
//
// Results: 0 success; a negative zlib code; -2 a window or pixel depth that
// cannot be used (no bitmap, a stride or height below 1, a depth other than
// 8, 16, 24 or 32 bits); -4 no memory for a row buffer; -5 the output room is
// too small for the stream; -3 the stream needs a dictionary or ended before
// the rectangle was complete; -1 the bitmap file could not be read or written.
#pragma once

#include <cstdint>
#include <cstdio>

struct WindowRecord {
    int stride; // bytes per bitmap row
    int height; // rows
    uint8_t* bits; // the bitmap in memory, or
    FILE* file;    // in a file, from offset 0
};

// Pixels of a bitmap row as PNG-style RGB (or 8-bit) bytes, and back. 16-bit
// pixels are RGB565; 24 and 32-bit pixels are stored B, G, R (, X).
void bmp_row_2_png_row(int bitsPerPixel, const uint8_t* src, uint8_t* dst, int pixels);
void png_row_2_bmp_row(const uint8_t* src, int pixels, uint8_t* dst, int bitsPerPixel);

// The compressors take the output room in *outLength and give the stream's
// length there (0 for an empty rectangle).
int compress_window(const WindowRecord* w, int left, int top, int right, int bottom, uint8_t* out,
                    unsigned* outLength);
int uncompress_window(const uint8_t* in, unsigned inLength, const WindowRecord* w, int left, int top, int right,
                      int bottom);
int compress_file_window(const WindowRecord* w, int left, int top, int right, int bottom, uint8_t* out,
                         unsigned* outLength);
int uncompress_file_window(const uint8_t* in, unsigned inLength, const WindowRecord* w, int left, int top,
                           int right, int bottom);
// The memory PNG-style forms use the caller's row buffer of at least 3p + 1
// bytes (p pixels of the rectangle); the file forms allocate their own.
int window_bitmap_2_png(const WindowRecord* w, int bitsPerPixel, int left, int top, int right, int bottom,
                        uint8_t* out, unsigned* outLength, uint8_t* rowBuffer);
int window_png_2_bmp(const uint8_t* in, unsigned inLength, const WindowRecord* w, int bitsPerPixel, int left,
                     int top, int right, int bottom, uint8_t* rowBuffer);
int file_window_bmp_2_png(const WindowRecord* w, int bitsPerPixel, int left, int top, int right, int bottom,
                          uint8_t* out, unsigned* outLength);
int file_window_png_2_bmp(const uint8_t* in, unsigned inLength, const WindowRecord* w, int bitsPerPixel, int left,
                          int top, int right, int bottom);
