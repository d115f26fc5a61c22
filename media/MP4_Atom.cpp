// The MP4 box walker.
#include "MP4_Atom.h"

#include <sys/types.h>

#include <new>

#include "MediaBytes.h"

// Walks MP4 boxes in memory or in a file, reports them to a handler, and builds box lookup and
// chunk offset shifting on that walk. Walk is one template over MemorySource and FileSource, which
// supply the headers and forward the handler calls; this table tells it which boxes hold others. A
// start result of 1 enters a container, 0 passes over its children, and another value ends the
// walk and becomes its result. Lookup uses this to stop at the wanted box, and Answer turns the
// outcome into the public result.
const AtomCharacter atom_character_map[24] = {
    {{'m', 'v', 'h', 'd'}, 0, 100}, {{'t', 'r', 'a', 'k'}, 1, 0},  {{'t', 'k', 'h', 'd'}, 0, 84},
    {{'m', 'd', 'i', 'a'}, 1, 0},   {{'h', 'd', 'l', 'r'}, 0, 28}, {{'m', 'd', 'h', 'd'}, 0, 24},
    {{'m', 'i', 'n', 'f'}, 1, 0},   {{'d', 'i', 'n', 'f'}, 1, 0},  {{'d', 'r', 'e', 'f'}, 2, 8},
    {{'s', 't', 'b', 'l'}, 1, 0},   {{'s', 't', 's', 'd'}, 2, 8},  {{'a', 'v', 'c', '1'}, 2, 78},
    {{'m', 'p', '4', 'a'}, 2, 28},  {{'s', 't', 't', 's'}, 0, 8},  {{'s', 't', 's', 'c'}, 0, 8},
    {{'s', 't', 's', 'z'}, 0, 12},  {{'s', 't', 'z', '2'}, 0, 0},  {{'s', 't', 's', 's'}, 0, 8},
    {{'s', 't', 'c', 'o'}, 0, 8},   {{'c', 'o', '6', '4'}, 0, 0},  {{'f', 't', 'y', 'p'}, 0, 0},
    {{'f', 'r', 'e', 'e'}, 0, 0},   {{'m', 'o', 'o', 'v'}, 1, 0},  {{'m', 'd', 'a', 't'}, 0, 0},
};

const AtomCharacter* GetAtomCharacter(unsigned type)
{
    for (const AtomCharacter& a : atom_character_map)
        if (MP4_AtomType(a.type) == type)
            return &a;
    // ChildOffset takes null, an unlisted type, as a box without children.
    return nullptr;
}

ATOM_Handler::~ATOM_Handler() {}
// The default of 1 lets a handler that overrides nothing walk through the containers listed in the
// table.
int ATOM_Handler::OnStartAtom(unsigned, char*, unsigned, void**) { return 1; }
int ATOM_Handler::OnEndAtom(unsigned, void*) { return 0; }
ATOM_File_Handler::~ATOM_File_Handler() {}
int ATOM_File_Handler::OnStartAtom(FILE*, unsigned, unsigned, void**) { return 1; }
int ATOM_File_Handler::OnEndAtom(unsigned, void*) { return 0; }

namespace {

// The value 1 is left out because Stops reads it as "go on". kFound stays internal: Answer turns
// it into 0.
enum {
    kDone = 0,
    kFound = 2,
    kCannotOpen = 3,
    kShortRead = 4,
    kBadSize = 5,
    kNotFound = 6,
    kTooLarge = 7,
};
constexpr uint32_t kHeader = 8;
// Boxes inside boxes: real files nest about 8 deep; a crafted one must not
// exhaust the stack.
constexpr int kMaxDepth = 32;

// Reads a box header at pos of a parent that ends at end: 1 with the box's
// size and type; otherwise *result says how the walk ends.
int CheckHeader(const uint8_t* h, uint64_t pos, uint64_t end, uint32_t& size, unsigned& type, int& result)
{
    size = GetBE32(h);
    // The four letters are copied in file order, not converted like the size, so they compare
    // equal only to values laid out the same way in memory.
    std::memcpy(&type, h + 4, 4);
    // A size of 1 announces a 64-bit size behind the type, which this walker does not handle.
    if (size == 1) {
        result = kTooLarge;
        return 0;
    }
    // Such a box is not reported to the handler. Inside a container it ends just that level, since
    // the caller sees 0 and goes on behind the parent.
    if (size == 0) { // runs to the end: nothing after it to walk
        result = kDone;
        return 0;
    }
    // Walk guarantees pos < end, so the subtraction cannot wrap. A size under 8 would make the
    // payload length wrap.
    if (size < kHeader || size > end - pos) {
        result = kBadSize;
        return 0;
    }
    return 1;
}

// Where a container's children start within its payload, or -1 for a box
// that is not walked into.
int64_t ChildOffset(unsigned type)
{
    const AtomCharacter* a = GetAtomCharacter(type);
    if (!a || a->kind == 0)
        return -1;
    // Kind 1 has its children right at the payload's start; kind 2 has number bytes of its own
    // fields first, such as 8 in stsd.
    return a->kind == 1 ? 0 : a->number;
}

// Start results other than 0 and 1, and end results other than 0 and 1,
// end the walk with them.
inline bool Stops(int r) { return r != 0 && r != 1; }

// Walks the boxes between pos and end. A source reads box headers and
// calls its handler: boxes in memory or in a file.
template <class Source>
int Walk(Source& src, uint64_t pos, uint64_t end, void* context, int depth)
{
    if (depth > kMaxDepth)
        return kBadSize;
    while (pos < end) {
        uint8_t head[kHeader];
        if (!src.ReadHeader(pos, end, head))
            return src.HeaderMissing();
        uint32_t size;
        unsigned type;
        int result;
        if (!CheckHeader(head, pos, end, size, type, result))
            return result;
        const uint32_t plen = size - kHeader;
        // The handler may replace this value for the box's children. End gets the context of the
        // level the box itself is on, not the replacement.
        void* child = context;
        const int r = src.Start(type, pos + kHeader, plen, &child);
        if (Stops(r))
            return r;
        const int64_t off = r == 1 ? ChildOffset(type) : -1;
        if (off >= 0) {
            if (off > plen)
                return kBadSize;
            // A stsd box at 200 with size 100 has its children walked from 216 to 300. A nonzero
            // result travels up through all levels.
            const int c = Walk(src, pos + kHeader + uint64_t(off), pos + size, child, depth + 1);
            if (c != 0)
                return c;
        }
        // Also called for boxes without children and for those whose children were passed over,
        // but not after the walk was stopped inside the box.
        const int e = src.End(type, context);
        if (Stops(e))
            return e;
        pos += size;
    }
    return kDone;
}

struct MemorySource {
    ATOM_Handler* h;
    char* bytes;
    bool ReadHeader(uint64_t pos, uint64_t end, uint8_t* head)
    {
        // In memory a remainder of 1 to 7 bytes is an error, unlike at the end of a file.
        if (end - pos < kHeader)
            return false;
        std::memcpy(head, bytes + pos, kHeader);
        return true;
    }
    int HeaderMissing() const { return kBadSize; }
    int Start(unsigned type, uint64_t payload, uint32_t plen, void** child)
    {
        return h->OnStartAtom(type, bytes + payload, plen, child);
    }
    int End(unsigned type, void* context) { return h->OnEndAtom(type, context); }
};

struct FileSource {
    ATOM_File_Handler* h;
    FILE* f;
    // The end of the file ends a walk; a header cut by a parent's end is bad.
    bool ReadHeader(uint64_t pos, uint64_t end, uint8_t* head)
    {
        missing = kDone;
        // Reading comes before the bounds test so that a few stray bytes at the end of the file
        // end the walk normally. Seeking for each header also lets a handler leave the file
        // position anywhere.
        if (fseeko(f, off_t(pos), SEEK_SET) != 0 || std::fread(head, 1, kHeader, f) != kHeader)
            return false;
        if (end - pos < kHeader) {
            missing = kBadSize;
            return false;
        }
        return true;
    }
    int HeaderMissing() const { return missing; }
    // Reading the header left the file at the payload.
    int Start(unsigned type, uint64_t, uint32_t plen, void** child) { return h->OnStartAtom(f, type, plen, child); }
    int End(unsigned type, void* context) { return h->OnEndAtom(type, context); }
    int missing = kDone;
};

// The lookup: boxes of other types are walked through; the index-th box of
// the wanted type is copied out.
struct Lookup {
    unsigned type;
    int index;
    // This and length refer to the caller's variables. A non-null buffer comes with its capacity
    // in length; a null one asks for an allocation, which the caller then owns and must release
    // with delete[].
    char*& buffer;
    unsigned& length;
    int count;

    // 1 not this one, else the lookup's answer; fill copies the payload.
    template <class Fill>
    int Take(unsigned t, unsigned plen, Fill fill)
    {
        if (t != type)
            return 1;
        // index counts from 0, so index 2 passes over two matches. Returning 1 still lets the walk
        // enter them.
        if (count < index) {
            count++;
            return 1;
        }
        if (buffer) {
            if (length < plen) {
                // Tells the caller the size needed, so it can try again with a larger buffer.
                length = plen;
                return kTooLarge;
            }
            if (!fill(buffer))
                return kShortRead;
            length = plen;
            return kFound;
        }
        char* mine = new (std::nothrow) char[plen ? plen : 1];
        if (!mine)
            return kTooLarge;
        if (!fill(mine)) {
            delete[] mine;
            return kShortRead;
        }
        // Set only once the payload is complete, so after a failure the caller still has its null
        // pointer and nothing to release.
        buffer = mine;
        length = plen;
        return kFound;
    }
};

class GetAtomDataHandler : public ATOM_Handler {
public:
    explicit GetAtomDataHandler(Lookup& l) : lookup(l) {}
    int OnStartAtom(unsigned type, char* payload, unsigned length, void**) override
    {
        return lookup.Take(type, length, [&](char* out) {
            std::memcpy(out, payload, length);
            return true;
        });
    }
    Lookup& lookup;
};

class GetAtomDataFileHandler : public ATOM_File_Handler {
public:
    explicit GetAtomDataFileHandler(Lookup& l) : lookup(l) {}
    int OnStartAtom(FILE* f, unsigned type, unsigned length, void**) override
    {
        return lookup.Take(type, length, [&](char* out) { return std::fread(out, 1, length, f) == length; });
    }
    Lookup& lookup;
};

// A walk that reached its end without a match becomes kNotFound; error codes pass through
// unchanged.
int Answer(int walk) { return walk == kFound ? 0 : walk == kDone ? kNotFound : walk; }

class ChunkOffsetHandler : public ATOM_Handler {
public:
    // A negative shift works through unsigned wraparound: -16 becomes 0xFFFFFFF0, and 1000 plus
    // that gives 984.
    explicit ChunkOffsetHandler(int d) : delta(uint32_t(d)) {}
    int OnStartAtom(unsigned type, char* payload, unsigned length, void**) override
    {
        if (type != MP4_AtomType("stco") || length < 8)
            return 0;
        uint8_t* p = reinterpret_cast<uint8_t*>(payload);
        const uint32_t count = GetBE32(p + 4);
        const uint32_t room = (length - 8) / 4;
        // A 20-byte payload has room for 3 entries, so a stored count of 5 still changes just 3.
        const uint32_t n = count < room ? count : room; // entries inside the box only
        for (uint32_t i = 0; i < n; i++)
            PutBE32(p + 8 + 4 * i, GetBE32(p + 8 + 4 * i) + delta);
        changed = true;
        return 0;
    }
    uint32_t delta;
    bool changed = false;
};

} // namespace

int MP4_ParseContainerAtom(ATOM_Handler* handler, char* bytes, unsigned length, void* context)
{
    // Null bytes are accepted with length 0; the walk then returns 0 without reading.
    if (!handler || (!bytes && length))
        return kBadSize;
    MemorySource src{handler, bytes};
    return Walk(src, 0, length, context, 0);
}

int MP4_ParseFile(ATOM_File_Handler* handler, FILE* file, void* context)
{
    if (!handler || !file)
        return kCannotOpen;
    // The caller's file position is put back after the walk, whatever its result.
    const off_t saved = ftello(file);
    int r = kDone;
    if (fseeko(file, 0, SEEK_END) == 0) {
        const off_t size = ftello(file);
        FileSource src{handler, file};
        if (size > 0)
            r = Walk(src, 0, uint64_t(size), context, 0);
    }
    fseeko(file, saved < 0 ? 0 : saved, SEEK_SET);
    return r;
}

int MP4_ParseFile(ATOM_File_Handler* handler, const char* path, void* context)
{
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return kCannotOpen;
    const int r = MP4_ParseFile(handler, f, context);
    std::fclose(f);
    return r;
}

int MP4_GetAtomData(FILE* file, unsigned type, int index, char*& buffer, unsigned& length)
{
    Lookup l{type, index, buffer, length, 0};
    GetAtomDataFileHandler h(l);
    return Answer(MP4_ParseFile(&h, file, nullptr));
}

int MP4_GetAtomData(const char* path, unsigned type, int index, char*& buffer, unsigned& length)
{
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return kCannotOpen;
    const int r = MP4_GetAtomData(f, type, index, buffer, length);
    std::fclose(f);
    return r;
}

int MP4_GetChildAtomData(const char* bytes, unsigned bytesLength, unsigned type, int index, char*& buffer,
                         unsigned& length)
{
    Lookup l{type, index, buffer, length, 0};
    GetAtomDataHandler h(l);
    // The cast is sound because this handler only copies from the payload and never writes to it.
    return Answer(MP4_ParseContainerAtom(&h, const_cast<char*>(bytes), bytesLength, nullptr));
}

// Shifts the offsets in place. If the walk fails on a later box, entries already shifted stay
// shifted. Returns kNotFound when no table was handled.
int MP4_ModifyChunkOffset(char* bytes, unsigned length, int delta)
{
    ChunkOffsetHandler h(delta);
    const int r = MP4_ParseContainerAtom(&h, bytes, length, nullptr);
    if (r != 0)
        return r;
    return h.changed ? 0 : kNotFound;
}
