// INI reader and writer.
#include "TInI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "TInIDataFile.h"
#include "TString.h"

namespace {

using SectionArray = TArray<TInISection*, 10, TArrayAllocator>;
using EntryArray = TArray<TInIEntry, 10, TArrayAllocator>;

// Mode 2 orders and matches names by length alone.
int CompareNames(const char* a, const char* b, int mode)
{
    // In this mode "b" sorts before "aa", and two names of equal length count as the same name.
    if (mode == 2) {
        size_t la = std::strlen(a), lb = std::strlen(b);
        return la < lb ? -1 : la > lb ? 1 : 0;
    }
    return strcasecmp(a, b);
}

bool HasLineBreak(const char* s) { return std::strpbrk(s, "\r\n") != nullptr; }

// A value is written as it is unless the reader would change it: then it is
// double-quoted, which makes the reader take backslash escapes, and "\",
// '"' and a ";" after a space (which would start a comment) are escaped.
bool NeedsQuotes(const char* v)
{
    size_t n = std::strlen(v);
    if (n == 0)
        return false;
    // The reader trims outer spaces, and Save puts a space after "=", so a leading ";" would be
    // read as a comment. A ";" right after another character, as in "a;b", needs no quotes.
    return std::strpbrk(v, "\\\"\r\n") || v[0] == ' ' || v[n - 1] == ' ' || v[0] == ';' ||
           std::strstr(v, " ;");
}

// SetString refuses line breaks, but the reader's escape rules can leave one
// in text read from a file ("\\" before a line break): names and values are
// written without them, so they can never start a line of their own.
inline bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

bool WriteName(FILE* f, const char* k)
{
    for (const char* p = k; *p; ++p)
        if (!IsLineBreak(*p) && std::fputc(*p, f) == EOF)
            return false;
    return true;
}

bool WriteEscape(FILE* f, const char* v)
{
    if (!NeedsQuotes(v))
        return std::fputs(v, f) >= 0;
    if (std::fputc('"', f) == EOF)
        return false;
    // Starts as the opening quote, because that is what the reader sees before the first
    // character. A skipped line break leaves prev alone, so a space and a ";" that become
    // neighbours in the output are still escaped.
    char prev = '"';
    for (const char* p = v; *p; ++p) {
        if (IsLineBreak(*p))
            continue;
        if (*p == '\\' || *p == '"' || (*p == ';' && prev == ' '))
            if (std::fputc('\\', f) == EOF)
                return false;
        if (std::fputc(*p, f) == EOF)
            return false;
        prev = *p;
    }
    return std::fputc('"', f) != EOF;
}

bool InBlock(const char* p, const char* block, uint32_t size)
{
    if (!p || !block)
        return false;
    // Compared as integers, since ordering pointers into unrelated blocks has no defined result.
    // The end of the block is exclusive.
    uintptr_t at = reinterpret_cast<uintptr_t>(p), lo = reinterpret_cast<uintptr_t>(block);
    return at >= lo && at < lo + size;
}

} // namespace

// ---------------------------------------------------------------------------
// TInISection

TInISection::TInISection(const char* n, const char* buf, uint32_t size, int mode)
    : buffer(buf), bufferSize(size), sortMode(mode)
{
    // A name inside the text block is used in place, any other is copied. Entry strings follow the
    // same split, so the block has to outlive the section.
    if (n)
        name = Owns(n) ? const_cast<char*>(n) : strdup(n);
}

TInISection::~TInISection()
{
    for (uint32_t i = 0; i < count; ++i)
        FreeEntry(items[i]);
    if (name && !Owns(name))
        std::free(name);
}

bool TInISection::Owns(const char* p) const { return InBlock(p, buffer, bufferSize); }

// Strings cut out of the text block belong to that block. Passing one to free would be an error,
// so only strings outside it are released.
void TInISection::FreeEntry(const TInIEntry& e)
{
    if (e.key && !Owns(e.key))
        std::free(e.key);
    if (e.value && !Owns(e.value))
        std::free(e.value);
}

// Returns the first index whose key is not below the given one, or count if there is none. Valid
// only while the items are sorted, so not in mode 0.
uint32_t TInISection::LowerBound(const char* key) const
{
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (CompareNames(key, items[mid].key, sortMode) > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int TInISection::GetPosition(const char* key) const
{
    if (!key)
        return -1;
    // Mode 0 keeps the order of insertion, so the search is linear and the first of several equal
    // keys wins.
    if (sortMode == 0) {
        for (uint32_t i = 0; i < count; ++i)
            if (strcasecmp(items[i].key, key) == 0)
                return static_cast<int>(i);
        return -1;
    }
    uint32_t i = LowerBound(key);
    return i < count && CompareNames(key, items[i].key, sortMode) == 0 ? static_cast<int>(i) : -1;
}

const char* TInISection::GetString(const char* key) const
{
    int i = GetPosition(key);
    return i < 0 ? nullptr : items[i].value;
}

int TInISection::SetString(const char* key, const char* value)
{
    // A line break would let the text add lines of its own when saved.
    if (!key || !*key || !value || HasLineBreak(key) || HasLineBreak(value))
        return 0;
    int i = GetPosition(key);
    if (i >= 0) {
        char* v = strdup(value);  // before the old one goes: value may be it
        if (!v)
            return 0;
        // The old value may be a slice of the file text or a heap copy from an earlier call, and
        // only the copy may be freed.
        if (!Owns(items[i].value))
            std::free(items[i].value);
        items[i].value = v;
        return 1;
    }
    // Add stores the two pointers, so on success the section owns them. On failure they are still
    // ours and are freed here, where a null from strdup does no harm.
    TInIEntry e{strdup(key), strdup(value)};
    if (!e.key || !e.value || !Add(e)) {
        std::free(e.key);
        std::free(e.value);
        return 0;
    }
    return 1;
}

// Does not look for an existing key. In the sorted modes a duplicate goes in front of its equals,
// so the entry added last is the one found.
int TInISection::Add(const TInIEntry& entry)
{
    if (!entry.key || !*entry.key)
        return 0;
    if (sortMode == 0)
        return EntryArray::Add(entry);
    return InsertAt(LowerBound(entry.key), entry);
}

int TInISection::Remove(const char* key)
{
    int i = GetPosition(key);
    if (i < 0)
        return 0;
    FreeEntry(items[i]);
    return RemoveAt(static_cast<uint32_t>(i));
}

int TInISection::GetItemAt(int i, char*& key, char*& value) const
{
    if (i < 0 || static_cast<uint32_t>(i) >= count)
        return 0;
    // These are the section's own strings, not copies. They must not be freed, and they end when
    // the entry is changed or removed.
    key = items[i].key;
    value = items[i].value;
    return 1;
}

// ---------------------------------------------------------------------------
// TInI: life cycle and reading

TInI::TInI(int mode) : sortMode(mode) {}

// A constructor cannot return Open's result, so the outcome has to be read from state.
TInI::TInI(const char* path, int mode) : sortMode(mode) { Open(path); }

TInI::TInI(char* text, int len, int mode) : sortMode(mode) { Parse(text, len); }

TInI::~TInI() { Close(); }

// Sections go before the buffer, because their strings may lie in it and their destructors test
// addresses against its range. state is left alone, so the reason for a failure survives.
void TInI::Close()
{
    for (uint32_t i = 0; i < count; ++i)
        delete items[i];
    RemoveAll();
    std::free(buffer);
    buffer = nullptr;
    bufferSize = 0;
}

int TInI::Open(const char* path)
{
    // Runs before the file is opened, so a failed open leaves no old sections behind.
    Close();
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        state = TFILE_CANNOT_OPEN;
        return 0;
    }
    int r = Read(f);
    std::fclose(f);
    return r;
}

int TInI::Read(FILE* f)
{
    // The sections point into the text, so new text replaces all of them.
    Close();
    TDataFileText text;
    state = TReadDataFile(f, &text);
    if (!text.data)
        return 0;
    // An empty file gives 0 as well, but state keeps what TReadDataFile returned, which tells it
    // from a real failure.
    if (text.length == 0) {
        std::free(text.data);
        return 0;
    }
    buffer = text.data;
    // The full block size, not the text length. In a text ending with "a=" the value points at the
    // terminator, and it has to count as part of the block or it would be passed to free.
    bufferSize = text.blockSize;
    ParseText();
    return 1;
}

int TInI::Parse(const char* text, int len)
{
    if (!text)
        return 0;
    Close();
    // A len of zero or less means that the text ends at its NUL.
    size_t n = len > 0 ? static_cast<size_t>(len) : std::strlen(text);
    if (n > TFILE_MAX_SIZE) {
        state = TFILE_TOO_LARGE;
        return 0;
    }
    // The text is copied because ParseLine writes terminators into it. The two extra bytes hold
    // the closing NULs.
    buffer = static_cast<char*>(std::malloc(n + 2));
    if (!buffer) {
        state = TFILE_NO_MEMORY;
        return 0;
    }
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
    buffer[n + 1] = 0;
    bufferSize = static_cast<uint32_t>(n + 2);
    state = TFILE_PLAIN;
    ParseText();
    return 1;
}

void TInI::ParseText()
{
    // Carries the open section from one line to the next. It starts as null, so entries before the
    // first header are dropped.
    TInISection* current = nullptr;
    for (char* line = buffer; line;)
        line = ParseLine(line, current);
}

// One line of the text, terminated in place; returns the next line, or NULL
// at the end of the text.
char* TInI::ParseLine(char* line, TInISection*& current)
{
    char* start = line;
    while (*start == ' ')
        ++start;
    bool keyQuote = *start == '"';  // the quotes stay part of the key
    char* p = keyQuote ? start + 1 : start;
    // Starting with a space makes a ";" in the first column begin a comment.
    char prev = keyQuote ? '"' : ' ';
    char* value = nullptr;
    bool valueQuoted = false, keyEscaped = false, valueEscaped = false, comment = false;

    for (;;) {
        char c = *p;
        if (c == 0 || c == '\r' || c == '\n')
            break;
        if (c == '\\') {
            char next = p[1];
            bool lineBreak = next == '\r' || next == '\n';
            // A backslash counts only before a line break, inside a quoted key or inside a quoted
            // value. Elsewhere it is plain text, so an unquoted C:\dir stays as it is.
            if (lineBreak || (keyQuote && !value) || valueQuoted) {
                (value ? valueEscaped : keyEscaped) = true;
                if (next == 0) {  // never step past the end of the text
                    ++p;
                    continue;
                }
                p += 2;
                prev = next;
                // A CR LF pair after the backslash is one line break, so both bytes are skipped
                // and the line continues behind them.
                if (lineBreak && (*p == '\r' || (*p == '\n' && next == '\r')))
                    ++p;
                continue;
            }
        }
        // The closing quote ends the protected part of the key. Until then an "=" belongs to the
        // key and does not separate.
        if (c == '"' && keyQuote && !value) {
            keyQuote = false;
        } else if (c == '=' && !value && !keyQuote) {
            *p++ = 0;
            // The ";" was already replaced by a NUL. In "key ; x = 1" the value becomes the NUL
            // written over the "=", so key is stored with an empty value.
            if (comment) {
                value = p - 1;  // what follows a comment is no part of the value
                prev = '=';
                continue;
            }
            prev = '=';
            // Setting prev to a space here lets "k = ;x" be read as an empty value followed by a
            // comment.
            while (*p == ' ') {
                prev = ' ';
                ++p;
            }
            value = p;
            valueQuoted = *p == '"';
            continue;
        } else if (c == ';' && prev == ' ') {
            *p = 0;
            comment = true;
        }
        prev = c;
        ++p;
    }

    char* next = nullptr;
    // Only one byte of the line end is consumed. After CR LF the next line starts at the LF and is
    // parsed as an empty line, which adds nothing.
    if (*p) {
        *p = 0;
        next = p + 1;
    }
    if (value) {
        // Trimming comes before the quotes are removed, so spaces inside the quotes survive.
        Trim(start, keyEscaped);
        Trim(value, valueEscaped);
        if (valueQuoted) {
            size_t n = std::strlen(value);
            if (n >= 2 && value[0] == '"' && value[n - 1] == '"') {
                value[n - 1] = 0;
                ++value;
            }
        }
        // Lines without a section or with an empty key are dropped. If Add fails nothing leaks,
        // because both strings lie in the buffer.
        if (current && *start) {
            TInIEntry e{start, value};
            current->Add(e);
        }
    } else if (next) {
        Trim(start, keyEscaped);
        size_t n = std::strlen(start);
        if (n >= 2 && start[0] == '[' && start[n - 1] == ']') {
            start[n - 1] = 0;
            // A repeated header returns the existing section, so its entries join the earlier
            // ones. A null result drops the entries up to the next header.
            current = CreateSection(start + 1);
        }
    }
    return next;
}

void TInI::Trim(char* s, bool unescape)
{
    if (!s)
        return;
    size_t n = std::strlen(s);
    while (n > 0 && s[n - 1] == ' ')
        --n;
    size_t b = 0;
    while (b < n && s[b] == ' ')
        ++b;
    // The text moves to the front instead of s moving forward, so the caller's pointer stays good.
    // The ranges may overlap, hence memmove.
    std::memmove(s, s + b, n - b);
    s[n - b] = 0;
    if (!unescape)
        return;
    // The write position never passes the read position, since unescaping only shortens the text.
    char* r = s;
    char* w = s;
    while (*r) {
        if (*r != '\\') {
            *w++ = *r++;
            continue;
        }
        // The character after a backslash is kept as it is: "\;" gives ";", and "\n" gives the
        // letter n, not a line feed.
        char next = r[1];
        if (next == 0)
            break;  // a backslash at the end cuts the text there
        if (next == '\r' || next == '\n') {
            r += 2;
            if (*r == '\r' || *r == '\n')
                ++r;
            continue;
        }
        *w++ = next;
        r += 2;
    }
    *w = 0;
}

// ---------------------------------------------------------------------------
// TInI: sections and values

uint32_t TInI::LowerBound(const char* name) const
{
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (CompareNames(name, items[mid]->GetSectionName(), sortMode) > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// In the sorted modes pos receives the insertion point even when the name is not found, and
// CreateSection depends on that. In mode 0 a miss gives -1.
TInISection* TInI::GetSection(const char* name, int* pos) const
{
    if (!name) {
        if (pos)
            *pos = -1;
        return nullptr;
    }
    if (sortMode == 0) {
        for (uint32_t i = 0; i < count; ++i) {
            if (strcasecmp(items[i]->GetSectionName(), name) == 0) {
                if (pos)
                    *pos = static_cast<int>(i);
                return items[i];
            }
        }
        if (pos)
            *pos = -1;
        return nullptr;
    }
    uint32_t i = LowerBound(name);
    if (pos)
        *pos = static_cast<int>(i);
    if (i < count && CompareNames(name, items[i]->GetSectionName(), sortMode) == 0)
        return items[i];
    return nullptr;
}

TInISection* TInI::CreateSection(const char* name)
{
    // A name that would not read back as this section's header (a line
    // break, an "=" that turns it into an entry, a " ;" that cuts it) would
    // hand its entries to another section when saved.
    if (!name || std::strpbrk(name, "\r\n=") || std::strstr(name, " ;"))
        return nullptr;
    int pos = -1;
    if (TInISection* s = GetSection(name, &pos))
        return s;
    // The section gets the buffer's range so that it can tell slices from copies: a name coming
    // from ParseLine is used in place, one from SetString is copied.
    TInISection* s = new (std::nothrow) TInISection(name, buffer, bufferSize, sortMode);
    if (!s || !s->Ok()) {
        delete s;
        return nullptr;
    }
    // pos comes from the failed search above, so the array must not change between the two.
    int ok = sortMode == 0 ? SectionArray::Add(s) : InsertAt(static_cast<uint32_t>(pos), s);
    if (!ok) {
        delete s;
        return nullptr;
    }
    return s;
}

int TInI::DeleteSection(const char* name)
{
    int pos = -1;
    TInISection* s = GetSection(name, &pos);
    if (!s)
        return 0;
    // Taken out of the array before it is deleted, so the array holds no dead pointer.
    RemoveAt(static_cast<uint32_t>(pos));
    delete s;
    return 1;
}

const char* TInI::GetString(const char* section, const char* key, const char* def) const
{
    TInISection* s = GetSection(section);
    const char* v = s ? s->GetString(key) : nullptr;
    // An existing but empty value is returned as such; def stands in only for a missing section or
    // key. The pointer is the stored string and ends when the value is changed or the text is
    // replaced.
    return v ? v : def;
}

int32_t TInI::GetInt(const char* section, const char* key, int32_t def) const
{
    const char* v = GetString(section, key, nullptr);
    // def covers only a missing entry. Text that is present goes through the conversion whatever
    // it contains.
    return v ? TStringImpl<char>::ToLong(v) : def;
}

uint32_t TInI::GetUint(const char* section, const char* key, uint32_t def) const
{
    const char* v = GetString(section, key, nullptr);
    return v ? TStringImpl<char>::ToULong(v) : def;
}

int TInI::SetString(const char* section, const char* key, const char* value)
{
    // Creates the section if needed, and it stays even when the entry is then refused.
    TInISection* s = CreateSection(section);
    return s ? s->SetString(key, value) : 0;
}

int TInI::SetInt(const char* section, const char* key, int value)
{
    // The longest result, -2147483648, takes 12 bytes with its terminator.
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "%d", value);
    return SetString(section, key, tmp);
}

int TInI::SetUint(const char* section, const char* key, unsigned value)
{
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "%u", value);
    return SetString(section, key, tmp);
}

int TInI::DeleteValue(const char* section, const char* key)
{
    // Uses GetSection, so deleting from an unknown section does not create it.
    TInISection* s = GetSection(section);
    return s ? s->Remove(key) : 0;
}

// ---------------------------------------------------------------------------
// TInI: writing

int TInI::Save(const char* path) const
{
    // The file is written anew from the sections in memory as plain text, so comments and lines
    // outside sections are not carried over.
    if (!path || !*path)
        return 0;
    // Through a symbolic link the target is replaced, and the link stays.
    char resolved[PATH_MAX];
    struct stat st;
    const char* dest = path;
    // If realpath fails, for example because the link's target is missing, dest stays the link's
    // own path and the rename replaces the link.
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && realpath(path, resolved))
        dest = resolved;
    bool existed = stat(dest, &st) == 0;

    // A temporary file beside the target, renamed over it once complete, so
    // a crash never leaves a half-written file.
    static std::atomic<unsigned> serial{0};
    size_t n = std::strlen(dest);
    // The suffix needs at most 36 bytes: ".tmp", 20 for the process number, a dot, 10 for the
    // serial and the NUL.
    char* tmp = static_cast<char*>(std::malloc(n + 48));
    if (!tmp)
        return 0;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::snprintf(tmp, n + 48, "%s.tmp%ld.%u", dest, static_cast<long>(getpid()), serial++);
        // O_EXCL makes an existing name fail with EEXIST, and the loop then tries the next serial.
        // Other errors would not go away with a new name, so they end the loop.
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        std::free(tmp);
        return 0;
    }
    // open applied the umask to the mode, so the old file's permission bits are set again
    // explicitly.
    if (existed)
        fchmod(fd, st.st_mode & 07777);
    FILE* f = fdopen(fd, "wb");
    // Until fdopen succeeds the descriptor is still ours and has to be closed here; afterwards
    // fclose does it.
    if (!f) {
        close(fd);
        unlink(tmp);
        std::free(tmp);
        return 0;
    }

    bool ok = true;
    for (uint32_t i = 0; ok && i < count; ++i) {
        const TInISection* s = items[i];
        ok = std::fputc('[', f) != EOF && WriteName(f, s->GetSectionName()) && std::fputs("]\r\n", f) >= 0;
        for (uint32_t j = 0; ok && j < s->GetCount(); ++j) {
            const TInIEntry& e = s->GetAt(j);
            ok = WriteName(f, e.key) && std::fputs(" = ", f) >= 0 && WriteEscape(f, e.value) &&
                 std::fputs("\r\n", f) >= 0;
        }
    }
    // The data reaches the disk before the rename, otherwise a crash could leave the final name on
    // a file with missing content.
    ok = ok && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose stands first in the expression so that it runs even after an earlier error.
    ok = std::fclose(f) == 0 && ok;
    ok = ok && std::rename(tmp, dest) == 0;
    if (!ok)
        unlink(tmp);
    std::free(tmp);
    return ok ? 1 : 0;
}
