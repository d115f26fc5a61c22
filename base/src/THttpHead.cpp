/*
 * Cuts an HTTP head that arrives piece by piece into lines, and cuts those lines into their parts.
 * The reader keeps offsets rather than pointers, so the caller passes the whole head from its
 * first byte on each call to Next, with more bytes at the end, and may move the buffer in between.
 * Next is called until it returns something other than HEAD_LINE. The split and parse functions
 * keep no state and work on the spans it fills. Spans point into the caller's buffer and last only
 * as long as it does.
 */
#include "THttpHead.h"

#include <cstring>

namespace {

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

bool THttpSpan::Equals(const char* s) const
{
    size_t n = std::strlen(s);
    // The test for zero keeps memcmp away from the text pointer of an empty span.
    return n == length && (n == 0 || std::memcmp(text, s, n) == 0);
}

bool THttpSpan::EqualsNoCase(const char* s) const
{
    size_t n = std::strlen(s);
    if (n != length)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(text[i]) != Lower(s[i]))
            return false;
    return true;
}

THttpHeadReader::THttpHeadReader(size_t max_size, size_t max_lines, LineEnds e)
    : maxSize(max_size), maxLines(max_lines), ends(e)
{
}

// Needed before another head is read, because DONE and FAILED stay in force. The limits and the
// line end rule are kept.
void THttpHeadReader::Reset()
{
    state = READING;
    failure = 0;
    position = 0;
    scanned = 0;
    lines = 0;
}

int THttpHeadReader::Fail(int status)
{
    state = FAILED;
    failure = status;
    return status;
}

// position is where the current line starts, and scanned is how much of it was already searched.
// With position 16 and scanned 10, the next search starts at byte 26, so waiting for a long line
// does not search it again.
int THttpHeadReader::Next(const char* data, size_t size, THttpSpan* line)
{
    if (state == DONE)
        return HEAD_END;
    if (state == FAILED)
        return failure;
    // Only the first maxSize bytes can belong to the head.
    const size_t limit = size < maxSize ? size : maxSize;
    if (position + scanned > limit) // the caller shrank the buffer
        return HEAD_PARTIAL;
    const char* start = data + position;
    const size_t avail = limit - position;
    size_t end = 0; // index of the line's LF
    for (;;) {
        const void* lf = avail > scanned ? std::memchr(start + scanned, '\n', avail - scanned) : nullptr;
        if (!lf) {
            scanned = avail;
            // Once maxSize bytes are present, more data cannot complete the line, so this is
            // final. Below that the caller may come back with more.
            return size >= maxSize ? Fail(HEAD_TOO_LONG) : HEAD_PARTIAL;
        }
        end = size_t(static_cast<const char*>(lf) - start);
        // With CRLF_ONLY a bare LF is not a line end: the line goes on, and
        // is refused once it ends.
        if (ends != CRLF_ONLY || (end > 0 && start[end - 1] == '\r'))
            break;
        scanned = end + 1;
    }
    size_t length = end > 0 && start[end - 1] == '\r' ? end - 1 : end;
    if (ends == CRLF_ONLY) {
        // A CR inside the line, or a bare LF passed over above, is refused here.
        for (size_t i = 0; i < length; ++i)
            if (start[i] == '\r' || start[i] == '\n')
                return Fail(HEAD_BAD);
        // A later line that starts with a blank would continue the header before it, and such
        // folding is refused.
        if (length > 0 && lines > 0 && IsBlank(start[0]))
            return Fail(HEAD_BAD);
    }
    position += end + 1;
    scanned = 0;
    if (length == 0) {
        // An empty first line is not a head.
        if (lines == 0 && ends == CRLF_ONLY)
            return Fail(HEAD_BAD);
        state = DONE;
        return HEAD_END;
    }
    // The empty line returned earlier, so a head of exactly maxLines lines still passes.
    if (lines >= maxLines)
        return Fail(HEAD_TOO_MANY_LINES);
    ++lines;
    if (line) {
        line->text = start;
        line->length = length;
    }
    return HEAD_LINE;
}

bool THttpSplitRequestLine(const THttpSpan& line, THttpSpan* method, THttpSpan* target,
                           THttpSpan* version)
{
    const char* p = line.text;
    const char* end = line.text + line.length;
    const char* sp1 = static_cast<const char*>(std::memchr(p, ' ', line.length));
    if (!sp1 || sp1 == p)
        return false;
    const char* t = sp1 + 1;
    const char* sp2 = static_cast<const char*>(std::memchr(t, ' ', size_t(end - t)));
    // Method, target and version must all be non-empty. Version takes everything after the second
    // space, including further spaces.
    if (!sp2 || sp2 == t || sp2 + 1 >= end)
        return false;
    if (method)
        *method = THttpSpan{p, size_t(sp1 - p)};
    if (target)
        *target = THttpSpan{t, size_t(sp2 - t)};
    if (version)
        *version = THttpSpan{sp2 + 1, size_t(end - sp2 - 1)};
    return true;
}

// Reads one to three digits after the first space: "HTTP/1.1 200 OK" gives 200. The digits must be
// followed by a space or the end of the line, otherwise the result is -1.
int THttpStatusCode(const THttpSpan& line)
{
    const char* space = static_cast<const char*>(std::memchr(line.text, ' ', line.length));
    if (!space)
        return -1;
    size_t i = size_t(space - line.text) + 1;
    int status = 0;
    size_t digits = 0;
    for (; i < line.length && line.text[i] >= '0' && line.text[i] <= '9'; ++i) {
        if (++digits > 3)
            return -1;
        status = status * 10 + (line.text[i] - '0');
    }
    if (digits == 0 || (i < line.length && line.text[i] != ' '))
        return -1;
    return status;
}

bool THttpSplitHeader(const THttpSpan& line, THttpSpan* name, THttpSpan* value)
{
    const char* colon = static_cast<const char*>(std::memchr(line.text, ':', line.length));
    size_t n = colon ? size_t(colon - line.text) : line.length;
    // An empty name, or a blank before the colon as in "Host : a", is refused. A line without a
    // colon is all name and gets an empty value.
    if (n == 0 || IsBlank(line.text[n - 1]))
        return false;
    const char* v = colon ? colon + 1 : line.text + line.length;
    const char* end = line.text + line.length;
    while (v < end && IsBlank(*v))
        ++v;
    while (end > v && IsBlank(end[-1]))
        --end;
    if (name)
        *name = THttpSpan{line.text, n};
    if (value)
        *value = THttpSpan{v, size_t(end - v)};
    return true;
}

bool THttpParseLength(const THttpSpan& text, int64_t* value)
{
    // Eighteen digits reach at most 999999999999999999, which fits int64_t, so the loop needs no
    // overflow test. Signs and blanks are refused as well.
    if (text.length == 0 || text.length > 18)
        return false;
    int64_t v = 0;
    for (size_t i = 0; i < text.length; ++i) {
        char c = text.text[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (value)
        *value = v;
    return true;
}
