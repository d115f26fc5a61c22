// A stream writer whose output goes to a file it opens and owns. Closing
// flushes the writer, which patches what it must (the FLV duration).
#pragma once

#include <cstdint>
#include <cstdio>

#include "TDebug.h"

template <class Writer>
class MediaFileWriter : public Writer {
public:
    MediaFileWriter() : m_file(nullptr), m_ownFile(0) {}
    ~MediaFileWriter() override { Close(); }

    // Closes any open file and opens path for writing (truncated): 1 done,
    // 0 when it cannot be opened.
    int Open(const char* path)
    {
        Close();
        m_file = path ? std::fopen(path, "wb") : nullptr;
        if (!m_file) {
            T_LOGE("Can't open %s", TDebugSafeText(path ? path : "").c_str());
            return 0;
        }
        m_ownFile = 1;
        return 1;
    }

    void Close()
    {
        if (!m_file)
            return;
        this->Flush(m_file);
        if (m_ownFile)
            std::fclose(m_file);
        m_file = nullptr;
        m_ownFile = 0;
    }

    FILE* GetFilePointer() const { return m_file; }

    int OnOutputData(const void* part1, uint32_t length1, const void* part2, uint32_t length2) override
    {
        if (!m_file)
            return -1;
        if (length1 && std::fwrite(part1, 1, length1, m_file) != length1) {
            T_LOGE("write file error");
            return -1;
        }
        if (part2 && length2 && std::fwrite(part2, 1, length2, m_file) != length2) {
            T_LOGE("write file error2");
            return -1;
        }
        return 0;
    }

    MediaFileWriter(const MediaFileWriter&) = delete;
    MediaFileWriter& operator=(const MediaFileWriter&) = delete;

private:
    FILE* m_file;
    int m_ownFile;
};
