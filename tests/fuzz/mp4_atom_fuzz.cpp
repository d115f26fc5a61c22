// MP4 files come from outside: walk any bytes as boxes in memory and as a
// file, look payloads up and rewrite chunk offsets. Every payload a
// callback sees must lie inside the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "MP4_Atom.h"

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "mp4_atom_fuzz: %s\n", what);
        std::abort();
    }
}

class Bounds : public ATOM_Handler {
public:
    Bounds(const char* b, size_t n) : begin(b), end(b + n) {}
    int OnStartAtom(unsigned, char* payload, unsigned length, void** context) override
    {
        // With begin 0 and end 20, a payload at 8 may be up to 12 bytes long; one ending exactly
        // at the end still passes.
        Check(payload >= begin && payload + length <= end, "payload outside the input");
        *context = reinterpret_cast<void*>(reinterpret_cast<intptr_t>(*context) + 1);
        // The context pointer serves as a plain integer and is never dereferenced here; the run
        // passes nullptr as its starting value.
        Check(reinterpret_cast<intptr_t>(*context) < 10000, "too deep");
        return 1;
    }
    const char* begin;
    const char* end;
};

class FileBounds : public ATOM_File_Handler {
public:
    explicit FileBounds(uint64_t n) : size(n) {}
    int OnStartAtom(FILE* f, unsigned, unsigned length, void**) override
    {
        const long long at = ftello(f);
        // A box header takes at least 8 bytes, so no payload starts earlier. This test also
        // catches ftello's -1 before the cast could turn it into a huge offset, and the 64-bit sum
        // cannot wrap.
        Check(at >= 8 && uint64_t(at) + length <= size, "file payload outside the input");
        return 1;
    }
    uint64_t size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    // The parsers take writable memory, while the fuzzer's input must stay unmodified, hence the
    // copy.
    std::vector<char> bytes(data, data + size);
    char* p = size ? bytes.data() : nullptr;
    Bounds b(p, size);
    MP4_ParseContainerAtom(&b, p, unsigned(size), nullptr);

    for (const char* type : {"stco", "avcC", "trak", "mdat"}) {
        char* got = nullptr;
        unsigned length = 0;
        if (MP4_GetChildAtomData(p, unsigned(size), MP4_AtomType(type), 1, got, length) == 0) {
            Check(length <= size, "payload longer than the input");
            delete[] got;
        }
        char room[64];
        got = room;
        // Length goes in as the room available, 64 bytes, and is checked as the payload size only
        // when the call returns 0.
        length = sizeof room;
        const int r = MP4_GetChildAtomData(p, unsigned(size), MP4_AtomType(type), 0, got, length);
        Check(r != 0 || length <= sizeof room, "copied past the caller's buffer");
    }
    MP4_ModifyChunkOffset(p, unsigned(size), 12345);

    if (size) {
        // A fresh copy, because the chunk offset rewrite may have altered the first one.
        std::vector<char> file(data, data + size);
        FILE* f = fmemopen(file.data(), size, "rb");
        Check(f != nullptr, "fmemopen");
        FileBounds fb(size);
        MP4_ParseFile(&fb, f, nullptr);
        char* got = nullptr;
        unsigned length = 0;
        if (MP4_GetAtomData(f, MP4_AtomType("stsd"), 0, got, length) == 0)
            delete[] got;
        // The stream works on the vector's storage, so it is closed before file goes out of scope.
        std::fclose(f);
    }
    return 0;
}
