// A walker over the boxes (atoms) of an MP4 / ISO base media file, in memory
// or in a file, with callbacks per box, a payload lookup by type and index,
// and the rewrite of "stco" chunk offsets.
//
// Results: 0 done; 2 the wanted box was found (inside a walk); 3 the file
// cannot be opened; 4 a payload could not be read completely; 5 a box whose
// size is below its header or runs past its parent; 6 not found; 7 a box
// with a 64-bit size, a caller buffer too small, or no memory. A box of size
// 0 (one that runs to the end) ends the walk there with 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

// A box type as its four characters are stored, for comparing with the type
// field read from a file ("moov", "stco"...).
inline unsigned MP4_AtomType(const char* fourcc)
{
    unsigned t;
    std::memcpy(&t, fourcc, 4);
    return t;
}

struct AtomCharacter {
    char type[4];
    int kind;   // 0 leaf, 1 container, 2 container whose children start `number` bytes into the payload
    int number; // the fixed payload header of a leaf (for information), or the children's offset
};
extern const AtomCharacter atom_character_map[24];
// The table's entry for a type, or null.
const AtomCharacter* GetAtomCharacter(unsigned type);

// Start results: 0 go on without descending, 1 go on and descend into a
// known container, anything else ends the walk with that value. End
// results 0 and 1 go on. *context starts as a copy of the parent's context
// and is what the box's children get.
class ATOM_Handler {
public:
    virtual ~ATOM_Handler();
    virtual int OnStartAtom(unsigned type, char* payload, unsigned length, void** context);
    virtual int OnEndAtom(unsigned type, void* context);
};

// The same over a file; the file is positioned at the payload.
class ATOM_File_Handler {
public:
    virtual ~ATOM_File_Handler();
    virtual int OnStartAtom(FILE* file, unsigned type, unsigned length, void** context);
    virtual int OnEndAtom(unsigned type, void* context);
};

int MP4_ParseContainerAtom(ATOM_Handler* handler, char* bytes, unsigned length, void* context);
// Walks a whole file from offset 0 and restores the file position.
int MP4_ParseFile(ATOM_File_Handler* handler, FILE* file, void* context);
int MP4_ParseFile(ATOM_File_Handler* handler, const char* path, void* context);

// The payload of the index-th box (0 the first) of a type, in walk order at
// any depth: 0 found, 6 not found. With a buffer, length is its room (set
// to the payload's length; 7 when too small); without, a new array that the
// caller deletes (delete[]) is given back.
int MP4_GetAtomData(FILE* file, unsigned type, int index, char*& buffer, unsigned& length);
int MP4_GetAtomData(const char* path, unsigned type, int index, char*& buffer, unsigned& length);
int MP4_GetChildAtomData(const char* bytes, unsigned bytesLength, unsigned type, int index, char*& buffer,
                         unsigned& length);

// Adds delta to every chunk offset of each "stco" box among the top-level
// boxes of the bytes: 0 when it changed one, 6 when there was none, or the
// walk's result.
int MP4_ModifyChunkOffset(char* bytes, unsigned length, int delta);
