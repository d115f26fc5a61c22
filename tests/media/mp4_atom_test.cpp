// The MP4 box walker: the box table, walk order and contexts, handler
// results, box sizes checked against their parents, payload lookups, the
// chunk-offset rewrite, and files made by ffmpeg.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "MP4_Atom.h"
#include "base/test_util.h"
#include "media/media_test_util.h"

using namespace mediatest;

namespace {

// The big-endian size counts the eight header bytes too, so an empty payload gives a box of size
// 8.
Bytes Box(const char* type, const Bytes& payload)
{
    Bytes b(8);
    PutBE32(b.data(), uint32_t(payload.size() + 8));
    std::memcpy(&b[4], type, 4);
    return Concat({b, payload});
}

// The payload is four zero bytes, a 32-bit count and the offsets. A nonzero count overrides the
// real number of entries, which lets a test write a box that lies about its length; zero means the
// real number.
Bytes Stco(std::initializer_list<uint32_t> offsets, uint32_t count = 0)
{
    Bytes p(8, 0);
    PutBE32(&p[4], count ? count : uint32_t(offsets.size()));
    for (uint32_t o : offsets) {
        Bytes e(4);
        PutBE32(e.data(), o);
        p.insert(p.end(), e.begin(), e.end());
    }
    return Box("stco", p);
}

// moov { trak { tkhd, mdia { minf { stbl { stsd { avc1 { avcC } }, stco } } }, udta { meta } }, trak { tkhd } }
Bytes Tree()
{
    // The 78 zero bytes are the fixed part of the sample entry that stands before its child boxes.
    // The walker has to step over them to find avcC, just as it steps over 8 bytes in stsd.
    const Bytes avc1 = Box("avc1", Concat({Bytes(78, 0), Box("avcC", {1, 0x42, 0xC0})}));
    const Bytes stsd = Box("stsd", Concat({{0, 0, 0, 0, 0, 0, 0, 1}, avc1}));
    const Bytes stbl = Box("stbl", Concat({stsd, Stco({100, 200})}));
    // The first tkhd is filled with 1 and the second with 2, so a lookup by index shows which one
    // it found.
    const Bytes trak = Box("trak", Concat({Box("tkhd", Bytes(84, 1)), Box("mdia", Box("minf", stbl))}));
    return Concat({Box("ftyp", {'i', 's', 'o', 'm'}),
                   Box("moov", Concat({trak, Box("udta", Box("meta", {9})), Box("trak", Box("tkhd", Bytes(84, 2)))}))});
}

// Logs each start as type@depth:length and each end as /type followed by the depth. The depth
// travels through the context pointer, so the log also proves how contexts are handed from parent
// to child.
class Recorder : public ATOM_Handler {
public:
    int OnStartAtom(unsigned type, char*, unsigned length, void** context) override
    {
        // The context is used as a plain integer and never dereferenced; the null passed at the
        // root reads as depth 0.
        const intptr_t depth = reinterpret_cast<intptr_t>(*context);
        // The type keeps its four characters in memory order, so its bytes can be printed
        // directly.
        log += std::string(reinterpret_cast<const char*>(&type), 4) + "@" + std::to_string(depth) + ":" +
               std::to_string(length) + " ";
        *context = reinterpret_cast<void*>(depth + 1);
        const std::string t(reinterpret_cast<const char*>(&type), 4);
        // Results other than 0 and 1 from a start call end the walk and become its return value.
        // Here 0 means do not enter the box and 1 means enter it if it is a container.
        if (t == stopAt)
            return 9;
        return t == skip ? 0 : 1;
    }
    int OnEndAtom(unsigned type, void* context) override
    {
        log += "/" + std::string(reinterpret_cast<const char*>(&type), 4) +
               std::to_string(reinterpret_cast<intptr_t>(context)) + " ";
        return endResult;
    }
    std::string log, stopAt, skip;
    int endResult = 0;
};

TEST(Mp4Atom, BoxTable)
{
    EXPECT_EQ(24u, sizeof atom_character_map / sizeof atom_character_map[0]);
    const AtomCharacter* stsd = GetAtomCharacter(MP4_AtomType("stsd"));
    ASSERT_NE(nullptr, stsd);
    // Kind 2 marks a container whose children come after a fixed part of number bytes; kind 1 has
    // children straight away and kind 0 has none.
    EXPECT_EQ(2, stsd->kind);
    EXPECT_EQ(8, stsd->number);
    EXPECT_EQ(78, GetAtomCharacter(MP4_AtomType("avc1"))->number);
    EXPECT_EQ(1, GetAtomCharacter(MP4_AtomType("moov"))->kind);
    EXPECT_EQ(0, GetAtomCharacter(MP4_AtomType("mdat"))->kind);
    // A type missing from the table is still reported to the handler but not entered, which is why
    // meta does not show up in the walk below.
    EXPECT_EQ(nullptr, GetAtomCharacter(MP4_AtomType("udta")));
}

TEST(Mp4Atom, WalkOrderAndContexts)
{
    Bytes tree = Tree();
    Recorder r;
    ASSERT_EQ(0, MP4_ParseContainerAtom(&r, reinterpret_cast<char*>(tree.data()), unsigned(tree.size()), nullptr));
    // Lengths are payload lengths without the header. For avc1 that is 78 + 11 = 89, and for moov
    // it is 261 + 17 + 100 = 378. An end call gets the context its box was started with, not the
    // one set for the children, so /moov shows 0 again.
    EXPECT_EQ("ftyp@0:4 /ftyp0 moov@0:378 trak@1:253 tkhd@2:84 /tkhd2 mdia@2:153 minf@3:145 stbl@4:137 "
              "stsd@5:105 avc1@6:89 avcC@7:3 /avcC7 /avc16 /stsd5 stco@5:16 /stco5 /stbl4 /minf3 /mdia2 /trak1 "
              "udta@1:9 /udta1 trak@1:92 tkhd@2:84 /tkhd2 /trak1 /moov0 ",
              r.log);

    Recorder skip;
    // A box that is not entered still gets its end call.
    skip.skip = "trak";
    ASSERT_EQ(0, MP4_ParseContainerAtom(&skip, reinterpret_cast<char*>(tree.data()), unsigned(tree.size()), nullptr));
    EXPECT_EQ("ftyp@0:4 /ftyp0 moov@0:378 trak@1:253 /trak1 udta@1:9 /udta1 trak@1:92 /trak1 /moov0 ", skip.log);

    Recorder stop;
    stop.stopAt = "stco";
    EXPECT_EQ(9, MP4_ParseContainerAtom(&stop, reinterpret_cast<char*>(tree.data()), unsigned(tree.size()), nullptr));
    // Stopping inside stco abandons the open parents without their end calls, so a handler cannot
    // rely on OnEndAtom for cleanup after an abort.
    EXPECT_EQ(std::string::npos, stop.log.find("/stbl"));

    Recorder end;
    // An end result of 1 lets the walk go on, while 8 stops it at the first box that ends and is
    // returned unchanged.
    end.endResult = 1;
    EXPECT_EQ(0, MP4_ParseContainerAtom(&end, reinterpret_cast<char*>(tree.data()), unsigned(tree.size()), nullptr));
    end.endResult = 8;
    // The recorder is used again, so the log of the previous walk has to go first.
    end.log.clear();
    EXPECT_EQ(8, MP4_ParseContainerAtom(&end, reinterpret_cast<char*>(tree.data()), unsigned(tree.size()), nullptr));
    EXPECT_EQ("ftyp@0:4 /ftyp0 ", end.log);
}

TEST(Mp4Atom, SizesAreCheckedAgainstTheParent)
{
    Bytes size64 = Box("mdat", Bytes(8));
    // A size field of 1 announces a 64-bit size, which the walker refuses with its own result 7
    // before calling the handler.
    PutBE32(size64.data(), 1);
    Bytes small = Box("free", {});
    PutBE32(small.data(), 4);
    Bytes pastParent = Box("moov", Box("trak", Bytes(20)));
    // The trak header starts at byte 8, right after the moov header. It claims 40 bytes where the
    // moov payload has 28, so moov is started but neither trak nor the end of moov is reported.
    PutBE32(&pastParent[8], 40); // the trak claims more than the moov holds
    const Bytes mdat = Box("mdat", Bytes(10));
    Bytes zero = Concat({Box("free", {}), Box("mdat", Bytes(5))});
    // Byte 8 is where the second box starts. A size of 0 ends the walk successfully, and that last
    // box is not reported to the handler.
    PutBE32(&zero[8], 0);
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
        std::string log;
    } cases[] = {
        {"64-bit size", Concat({Box("free", {}), size64}), 7, "free@0:0 /free0 "},
        {"size below the header", small, 5, ""},
        {"child past its parent", pastParent, 5, "moov@0:28 "},
        {"header cut", Concat({Box("free", {}), {0, 0, 0}}), 5, "free@0:0 /free0 "},
        {"past the end", Concat({Box("free", {}), Bytes(mdat.begin(), mdat.begin() + 12)}),
         5, "free@0:0 /free0 "},
        {"size 0 runs to the end", zero, 0, "free@0:0 /free0 "},
        {"sample description shorter than its header", Box("stsd", {0, 0, 0}), 5, "stsd@0:3 "},
    };
    for (Case& c : cases) {
        Recorder r;
        // Both the result and the log are compared, because boxes ahead of the bad one must
        // already have been delivered when the error comes back.
        EXPECT_EQ(c.result, MP4_ParseContainerAtom(&r, reinterpret_cast<char*>(c.bytes.data()), unsigned(c.bytes.size()),
                                                   nullptr))
            << c.name;
        EXPECT_EQ(c.log, r.log) << c.name;
    }
    Recorder r;
    EXPECT_EQ(0, MP4_ParseContainerAtom(&r, nullptr, 0, nullptr));

    // Nesting is bounded.
    auto nested = [](int depth) {
        // Each round wraps the previous bytes in one more moov. All sizes stay consistent, so
        // depth is the only reason for the 5000-level tree to be refused.
        Bytes b = Box("free", {});
        for (int i = 0; i < depth; i++)
            b = Box("moov", b);
        return b;
    };
    Bytes ok = nested(20), deep = nested(5000);
    EXPECT_EQ(0, MP4_ParseContainerAtom(&r, reinterpret_cast<char*>(ok.data()), unsigned(ok.size()), nullptr));
    EXPECT_EQ(5, MP4_ParseContainerAtom(&r, reinterpret_cast<char*>(deep.data()), unsigned(deep.size()), nullptr));
}

TEST(Mp4Atom, PayloadLookup)
{
    const Bytes tree = Tree();
    const char* bytes = reinterpret_cast<const char*>(tree.data());
    const unsigned n = unsigned(tree.size());
    // A null pointer asks the lookup to allocate the payload, which the caller then releases with
    // delete[].
    char* got = nullptr;
    unsigned length = 0;
    ASSERT_EQ(0, MP4_GetChildAtomData(bytes, n, MP4_AtomType("avcC"), 0, got, length));
    EXPECT_EQ(Bytes({1, 0x42, 0xC0}), Bytes(got, got + length));
    delete[] got;

    // The pointer must be null again before the next lookup, since a non-null one is taken as the
    // caller's own buffer.
    got = nullptr;
    ASSERT_EQ(0, MP4_GetChildAtomData(bytes, n, MP4_AtomType("tkhd"), 1, got, length));
    EXPECT_EQ(Bytes(84, 2), Bytes(got, got + length)) << "the second, in walk order";
    delete[] got;

    got = nullptr;
    // Only two tkhd boxes exist, so index 2 gives the not-found result 6.
    EXPECT_EQ(6, MP4_GetChildAtomData(bytes, n, MP4_AtomType("tkhd"), 2, got, length));
    EXPECT_EQ(6, MP4_GetChildAtomData(bytes, n, MP4_AtomType("meta"), 0, got, length)) << "udta is not walked into";
    EXPECT_EQ(nullptr, got);

    char small[10];
    got = small;
    // With a caller's buffer, length goes in as the capacity. Ten bytes are too few for 84, so the
    // call returns 7 and reports the needed length in the same variable.
    length = sizeof small;
    EXPECT_EQ(7, MP4_GetChildAtomData(bytes, n, MP4_AtomType("tkhd"), 0, got, length));
    EXPECT_EQ(84u, length);
    char room[100];
    got = room;
    length = sizeof room;
    ASSERT_EQ(0, MP4_GetChildAtomData(bytes, n, MP4_AtomType("tkhd"), 0, got, length));
    EXPECT_EQ(84u, length);
    EXPECT_EQ(room, got);
    // Byte 83 is the last of the payload; the value 1 shows that the first tkhd was copied to its
    // end.
    EXPECT_EQ(1, room[83]);
}

TEST(Mp4Atom, ChunkOffsets)
{
    // The third offset wraps modulo 2^32: 0xFFFFFFF0 + 0x20 becomes 0x10, and subtracting 0x20
    // later brings it back. The final stco is too short to hold a count and must stay untouched
    // without causing an error.
    Bytes stbl = Concat({Box("stsz", Bytes(12)), Stco({100, 200, 0xFFFFFFF0u}), Box("stco", Bytes(3))});
    ASSERT_EQ(0, MP4_ModifyChunkOffset(reinterpret_cast<char*>(stbl.data()), unsigned(stbl.size()), 0x20));
    EXPECT_EQ(Concat({Box("stsz", Bytes(12)), Stco({0x84, 0xE8, 0x10}), Box("stco", Bytes(3))}), stbl);
    ASSERT_EQ(0, MP4_ModifyChunkOffset(reinterpret_cast<char*>(stbl.data()), unsigned(stbl.size()), -0x20));
    EXPECT_EQ(Concat({Box("stsz", Bytes(12)), Stco({100, 200, 0xFFFFFFF0u}), Box("stco", Bytes(3))}), stbl);

    // A count larger than the box changes only the entries inside it.
    Bytes lying = Concat({Stco({1, 2}, 1000), Box("free", {7, 7, 7, 7})});
    ASSERT_EQ(0, MP4_ModifyChunkOffset(reinterpret_cast<char*>(lying.data()), unsigned(lying.size()), 1));
    // The count itself stays 1000, and the bytes of the following free box show that the rewrite
    // stopped at the end of the stco.
    EXPECT_EQ(Concat({Stco({2, 3}, 1000), Box("free", {7, 7, 7, 7})}), lying);

    // Only top-level boxes are looked at.
    Bytes nested = Box("stbl", Stco({5}));
    // The stco sits inside a stbl box here, so the caller has to pass the payload of stbl rather
    // than the box itself.
    EXPECT_EQ(6, MP4_ModifyChunkOffset(reinterpret_cast<char*>(nested.data()), unsigned(nested.size()), 1));
    EXPECT_EQ(Box("stbl", Stco({5})), nested);
    Bytes bad = Stco({5});
    // The box now claims 100 bytes while the buffer has 20.
    PutBE32(bad.data(), 100);
    EXPECT_EQ(5, MP4_ModifyChunkOffset(reinterpret_cast<char*>(bad.data()), unsigned(bad.size()), 1));
}

class FileRecorder : public ATOM_File_Handler {
public:
    int OnStartAtom(FILE* f, unsigned type, unsigned length, void**) override
    {
        const std::string t(reinterpret_cast<const char*>(&type), 4);
        // The file position is logged during the callback to show that the walker has already
        // placed it at the start of the payload.
        log += t + ":" + std::to_string(length) + "@" + std::to_string(ftello(f)) + " ";
        if (t == "trak")
            traks++;
        // Entering is requested for every box; the walker still enters only those its table marks
        // as containers.
        return 1;
    }
    std::string log;
    int traks = 0;
};

TEST(Mp4Atom, Files)
{
    t120test::TempDir dir("mp4_");
    const Bytes tree = Tree();
    const std::string path = dir.Write("t.mp4", std::string(tree.begin(), tree.end()));
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    // An arbitrary position shows that the walk starts from the beginning of the file regardless,
    // and puts the caller's position back.
    std::fseek(f, 17, SEEK_SET);
    FileRecorder r;
    EXPECT_EQ(0, MP4_ParseFile(&r, f, nullptr));
    EXPECT_EQ(17, std::ftell(f)) << "position restored";
    // The ftyp box takes 12 bytes, so the moov payload starts at 12 + 8 = 20, and each nested
    // first child starts 8 bytes further on.
    EXPECT_EQ(0u, r.log.find("ftyp:4@8 moov:378@20 trak:253@28 tkhd:84@36 ")) << r.log;
    EXPECT_EQ(2, r.traks);
    char* got = nullptr;
    unsigned length = 0;
    ASSERT_EQ(0, MP4_GetAtomData(f, MP4_AtomType("avcC"), 0, got, length));
    EXPECT_EQ(Bytes({1, 0x42, 0xC0}), Bytes(got, got + length));
    delete[] got;
    std::fclose(f);

    got = nullptr;
    EXPECT_EQ(0, MP4_GetAtomData(path.c_str(), MP4_AtomType("stco"), 0, got, length));
    EXPECT_EQ(16u, length);
    delete[] got;
    EXPECT_EQ(3, MP4_GetAtomData(dir.File("missing.mp4").c_str(), MP4_AtomType("stco"), 0, got, length));
    FileRecorder none;
    EXPECT_EQ(3, MP4_ParseFile(&none, dir.File("missing.mp4").c_str(), nullptr));

    // A file cut inside the moov: the box runs past the file's end.
    const std::string cut = dir.Write("cut.mp4", std::string(tree.begin(), tree.begin() + 100));
    FileRecorder c;
    EXPECT_EQ(5, MP4_ParseFile(&c, cut.c_str(), nullptr));
    EXPECT_EQ("ftyp:4@8 ", c.log);
}

TEST(Mp4Atom, FilesMadeByFfmpeg)
{
    MEDIA_REQUIRE_FFMPEG();
    t120test::TempDir dir("mp4ff_");
    const std::string plain = dir.File("plain.mp4"), fast = dir.File("fast.mp4");
    int status = -1;
    // The second command copies the streams without encoding them again, so the sample tables of
    // the two files can be compared byte for byte once the offsets are adjusted.
    const std::string out = RunCommand(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -t 2 "
        "-c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac -y '" + plain + "' 2>&1 && ffmpeg -nostdin -v error -i '" + plain +
            "' -c copy -movflags faststart -y '" + fast + "' 2>&1",
        &status);
    ASSERT_EQ(0, status) << out;

    FileRecorder walk;
    ASSERT_EQ(0, MP4_ParseFile(&walk, plain.c_str(), nullptr));
    EXPECT_EQ(2, walk.traks);
    for (const char* t : {"ftyp", "mdat", "moov", "mvhd", "stsd", "avc1", "avcC", "mp4a", "esds", "stco", "stsz"})
        EXPECT_NE(std::string::npos, walk.log.find(std::string(t) + ":")) << t;
    char* avcc = nullptr;
    unsigned length = 0;
    ASSERT_EQ(0, MP4_GetAtomData(plain.c_str(), MP4_AtomType("avcC"), 0, avcc, length));
    ASSERT_GT(length, 7u);
    EXPECT_EQ(1, avcc[0]) << "configurationVersion";
    delete[] avcc;

    // faststart moved the moov in front of the mdat: the chunk offsets of
    // each track's sample table moved by the mdat's shift.
    auto mdatPayload = [](const std::string& file) {
        FileRecorder r;
        MP4_ParseFile(&r, file.c_str(), nullptr);
        // The entry reads mdat:length@position, so the first @ after it introduces the payload
        // position; stoul stops at the space behind the number.
        const size_t at = r.log.find("mdat:");
        return std::stoul(r.log.substr(r.log.find('@', at) + 1));
    };
    const int delta = int(mdatPayload(fast)) - int(mdatPayload(plain));
    ASSERT_GT(delta, 0);
    // The track number serves as the index of the stbl box in walk order, one per track.
    for (int track = 0; track < 2; track++) {
        char* a = nullptr;
        char* b = nullptr;
        unsigned na = 0, nb = 0;
        ASSERT_EQ(0, MP4_GetAtomData(plain.c_str(), MP4_AtomType("stbl"), track, a, na));
        ASSERT_EQ(0, MP4_GetAtomData(fast.c_str(), MP4_AtomType("stbl"), track, b, nb));
        ASSERT_EQ(0, MP4_ModifyChunkOffset(a, na, delta));
        // Comparing the whole table also proves that the rewrite changed nothing besides the chunk
        // offsets.
        EXPECT_EQ(Bytes(b, b + nb), Bytes(a, a + na)) << "track " << track;
        delete[] a;
        delete[] b;
    }
}

} // namespace
