// Reading of HTTP heads: a start line, header lines and the empty line that
// ends them. The reader works in place over a buffer that holds the head
// from its first byte and grows between calls; lines come back as spans of
// that buffer, nothing is copied. Every size is bounded.
#pragma once

#include <cstddef>
#include <cstdint>

struct THttpSpan {
    const char* text = nullptr;
    size_t length = 0;

    bool Equals(const char* s) const;       // exact
    bool EqualsNoCase(const char* s) const; // ASCII letters without case
};

class THttpHeadReader {
public:
    // How lines end.
    enum LineEnds {
        // Only CR LF ends a line (requests). A complete line that still holds
        // a CR or LF of its own, or a header line that starts with a blank
        // (an old continuation line), is bad: such heads are read differently
        // by different parsers.
        CRLF_ONLY = 0,
        // LF ends a line and a CR right before it is dropped (answers of
        // lenient peers such as proxies).
        LF_OR_CRLF = 1,
    };
    enum Status {
        HEAD_PARTIAL = 0,        // more bytes are needed
        HEAD_LINE = 1,           // *line is the next line, without its end
        HEAD_END = 2,            // the empty line was passed
        HEAD_TOO_LONG = -1,      // no end within the size limit
        HEAD_TOO_MANY_LINES = -2,
        HEAD_BAD = -3,           // a line breaks the line rules
    };

    THttpHeadReader(size_t max_size, size_t max_lines, LineEnds ends);

    // Starts again with a new head at the start of the buffer.
    void Reset();
    // The next step over data[0, size). size must not shrink between calls,
    // and bytes already seen must not change. After HEAD_END, HeadLength is
    // the length of the head, empty line included; further calls give
    // HEAD_END again. A negative status is also final.
    int Next(const char* data, size_t size, THttpSpan* line);

    size_t HeadLength() const { return state == DONE ? position : 0; }
    // Bytes taken by the lines returned so far.
    size_t Position() const { return position; }
    size_t LineCount() const { return lines; }

private:
    enum State { READING = 0, DONE = 1, FAILED = 2 };
    int Fail(int status);

    size_t maxSize;
    size_t maxLines;
    LineEnds ends;
    State state = READING;
    int failure = 0;
    size_t position = 0;  // start of the line being read
    size_t scanned = 0;   // bytes after position already searched for LF
    size_t lines = 0;
};

// "METHOD SP TARGET SP VERSION": the three parts, each non-empty; false when
// the line does not split so. The version is the rest of the line.
bool THttpSplitRequestLine(const THttpSpan& line, THttpSpan* method, THttpSpan* target,
                           THttpSpan* version);
// The status code of an answer's first line: the up to three digits after
// its first space, ended by a space or the end; -1 when there are none.
int THttpStatusCode(const THttpSpan& line);
// "NAME: VALUE": the name before the first ':' and the value after it with
// blanks trimmed on both sides. A line without ':' is a name with an empty
// value. False when the name is empty or ends with a blank.
bool THttpSplitHeader(const THttpSpan& line, THttpSpan* name, THttpSpan* value);
// A decimal length: digits only (at most 18, so it fits int64_t); false
// for anything else, an empty text included.
bool THttpParseLength(const THttpSpan& text, int64_t* value);
