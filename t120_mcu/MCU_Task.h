// The controller's maintenance tasks on their own thread: delayed release
// of objects, trimming of the media store and saving of "cache.ini".
#pragma once

#include <cstdint>
#include <string>

#include "TTaskManager.h"

enum MCU_TaskId : uint32_t {
    TASK_RELEASE_OBJECT = 1,   // data: an IRefable whose reference is given up
    TASK_CLEAN_MEDIA_STORE = 2,
    TASK_SAVE_CACHE = 3,
};

class MCU_Tasks : public TTaskManager {
public:
    static constexpr uint32_t kFirstCleanMs = 10000;
    static constexpr uint32_t kCleanEveryMs = 3600000;
    static constexpr uint32_t kFirstSaveMs = 300000;
    static constexpr uint32_t kSaveEveryMs = 360000;
    // The stack asked for; the thread raises it to the build's floor.
    static constexpr unsigned long kStackSize = 4096;

    // Starts the thread and posts the first cleaning (when there is a media
    // store) and cache save; 0 when the thread could not be started.
    int StartTasks();

protected:
    void DoTask(uint32_t id, void* data) override;
};

// The size of a recording in 100 KB units from its name: the number after
// the last "~", low 15 bits; -1 when the name has no "~" (still recording).
int64_t MCU_MediaSizeField(const char* name);
// Trims one conference directory of the media store (path ending in "/")
// to storageMB, oldest names first: 1, or 0 when it cannot be listed.
// Recordings still being written are neither counted nor removed; a
// finished recording counts its real size on disk.
int MCU_CleanMediaStore(const std::string& directory, int storageMB);
// Removes a recording and then its thumbnail ("thumb/" + the name up to its
// last space): 1 when the recording was removed.
int MCU_RemoveMediaFile(const std::string& path);
