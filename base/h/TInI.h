// INI files: named sections of key = value entries, with " ;" comments,
// quoting, backslash escapes and line continuation, looked up
// case-insensitively in file order or kept sorted. Any file read here (and
// any file read whole by TStringImpl::FromFile) may instead be an enciphered
// data-file container: a 12-byte header, then the body XOR-ed with the data
// file key stream.
//
// Values returned by lookups point into the TInI: valid until the entry
// changes or the object is closed.
#pragma once

#include <cstdint>
#include <cstdio>

#include "TArray.h"

// The read status of TInI and of TStringImpl::FromFile.
enum TFileLoadState {
    TFILE_PLAIN = 0,            // plain text
    TFILE_CONTAINER = 1,        // container, flag byte 0
    TFILE_CONTAINER_FLAG = 2,   // container, flag byte not 0
    TFILE_CANNOT_OPEN = -1,
    TFILE_TOO_LARGE = -2,       // larger than TFILE_MAX_SIZE
    TFILE_CHECKSUM = -3,        // container checksum mismatch
    TFILE_NO_MEMORY = -5,
};

// Files above 64 MiB are refused.
constexpr uint32_t TFILE_MAX_SIZE = 64u * 1024u * 1024u;

// The container's first 12 bytes, little-endian:
// 0..3 magic "vrl\0", 4 flag, 5..7 not read, 8..11 checksum (the sum of all
// plaintext body bytes taken as signed 8-bit values, modulo 2^32).
struct TEncryptedFileHeader {
    enum { kSize = 12 };
    static const uint8_t kMagic[4];

    uint8_t flag = 0;
    uint8_t reserved[3] = {0, 0, 0};
    uint32_t checksum = 0;

    // False when fewer than 12 bytes are given or the magic is not there.
    bool Decode(const uint8_t* p, uint32_t n);
    // Writes the 12 bytes (magic included).
    void Encode(uint8_t* p) const;
};

struct TInIEntry {
    char* key;
    char* value;
};

// One section. Keys and values that lie inside the owner's file text belong
// to it; every other one is a private malloc'ed copy owned by the section.
class TInISection : public TArray<TInIEntry, 10, TArrayAllocator> {
public:
    using _InIEntry = TInIEntry;

    // name is kept as is when it lies inside buffer, else copied.
    TInISection(const char* name, const char* buffer, uint32_t bufferSize, int sortMode);
    ~TInISection() override;
    TInISection(const TInISection&) = delete;
    TInISection& operator=(const TInISection&) = delete;

    bool Ok() const { return name != nullptr; }
    const char* GetSectionName() const { return name; }
    const char* GetString(const char* key) const;
    int GetPosition(const char* key) const;
    // 1 when set; 0 for a NULL or empty key, a NULL value, a key or value
    // holding CR or LF (it would break the line when saved), or no memory.
    int SetString(const char* key, const char* value);
    // Takes the entry (its strings outside the file text must be malloc'ed);
    // 0 when the key is NULL or empty or the array cannot grow.
    int Add(const TInIEntry& entry);
    int Remove(const char* key);
    int GetItemAt(int i, char*& key, char*& value) const;

private:
    bool Owns(const char* p) const;
    void FreeEntry(const TInIEntry& e);
    // In sorted modes, the first index whose key is not before key.
    uint32_t LowerBound(const char* key) const;

    char* name = nullptr;
    const char* buffer;
    uint32_t bufferSize;
    int sortMode;
};

class TInI : public TArray<TInISection*, 10, TArrayAllocator> {
public:
    using TInISection = ::TInISection;

    // sortMode: 0 file order (linear lookups), 1 sorted case-insensitively
    // (binary search; an equal name goes before the existing one), 2 sorted
    // and searched by name length only.
    explicit TInI(int sortMode = 0);
    explicit TInI(const char* path, int sortMode = 0);
    TInI(char* text, int len, int sortMode);
    ~TInI() override;
    TInI(const TInI&) = delete;
    TInI& operator=(const TInI&) = delete;

    // Replace the content by the file's or the text's. 1 when text was
    // parsed; else 0 with the state saying why (an empty file gives 0 with
    // state 0).
    int Open(const char* path);
    int Read(FILE* f);
    // len 0 means strlen(text).
    int Parse(const char* text, int len);
    void Close();
    // Writes every section to a temporary file beside path and renames it
    // over path; 1 when written, 0 otherwise (the old file is untouched).
    int Save(const char* path) const;

    int GetState() const { return state; }
    int GetSortMode() const { return sortMode; }

    // In sorted modes *pos receives the index or the insertion place; in
    // mode 0 the index or -1.
    TInISection* GetSection(const char* name, int* pos = nullptr) const;
    // The existing section or a new one; NULL when name is NULL, could not
    // be written back as the same section header (CR, LF, "=" or " ;" in
    // it), or memory is short.
    TInISection* CreateSection(const char* name);
    int DeleteSection(const char* name);

    const char* GetString(const char* section, const char* key, const char* def) const;
    int32_t GetInt(const char* section, const char* key, int32_t def) const;
    uint32_t GetUint(const char* section, const char* key, uint32_t def) const;
    int SetString(const char* section, const char* key, const char* value);
    int SetInt(const char* section, const char* key, int value);
    int SetUint(const char* section, const char* key, unsigned value);
    int DeleteValue(const char* section, const char* key);

    // Removes leading and trailing spaces; with unescape, a backslash makes
    // the next character literal, a backslash and a line break (CR, LF or
    // both) vanish, and a backslash at the end cuts the text.
    static void Trim(char* s, bool unescape);

private:
    void ParseText();
    char* ParseLine(char* line, TInISection*& current);
    uint32_t LowerBound(const char* name) const;

    char* buffer = nullptr;
    uint32_t bufferSize = 0;
    int sortMode;
    int state = TFILE_PLAIN;
};
