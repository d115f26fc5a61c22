// Reads a whole file, plain or an enciphered data-file container, for TInI
// and TStringImpl::FromFile.
#pragma once

#include <cstdint>
#include <cstdio>

struct TDataFileText {
    char* data = nullptr;     // malloc'ed, blockSize bytes, NUL after the text
    uint32_t length = 0;      // bytes of text
    uint32_t blockSize = 0;   // file size + 2
    uint32_t sum = 0;         // a container's computed checksum
    uint32_t storedSum = 0;   // and the one its header holds
};

// Reads from the current position to the end. Returns the TFileLoadState;
// on failure out->data is NULL.
int TReadDataFile(FILE* f, TDataFileText* out);
