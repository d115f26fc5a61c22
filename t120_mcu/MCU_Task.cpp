/*
 * Does periodic upkeep on a task thread: it trims the recordings in each conference directory to a
 * storage limit, saves the cache and gives up object references posted to it. StartTasks posts the
 * first run of each periodic task and DoTask posts the next when a run ends, so each chain keeps
 * itself going while the thread is in its running state. _media_dir must be set before StartTasks,
 * or no cleaning is scheduled.
 */
#include "MCU_Task.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MCU_Config.h"
#include "MCU_Controller.h"
#include "TDebug.h"
#include "TPlatform.h"
#include "TRef.h"

namespace {

constexpr uint64_t kSizeUnit = 102400;

struct Listing : IEnumDirectory {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    int OnFileFound(const char* name, int isDirectory) override
    {
        (isDirectory ? dirs : files).emplace_back(name);
        return 0;
    }
};

} // namespace

int64_t MCU_MediaSizeField(const char* name)
{
    const char* tilde = name ? std::strrchr(name, '~') : nullptr;
    if (!tilde)
        return -1;
    // The digits alone; a run too long for 64 bits saturates, which the mask
    // then reads like any other value.
    uint64_t v = 0;
    for (const char* p = tilde + 1; *p >= '0' && *p <= '9'; p++)
        v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + uint64_t(*p - '0');
    // A name ending in "~40000" yields 7232, and a "~" without digits yields 0, which still marks
    // the recording as finished.
    return int64_t(v & 0x7fff);
}

int MCU_RemoveMediaFile(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t space = path.rfind(' ');
    if (slash != std::string::npos && space != std::string::npos && space > slash + 1) {
        // "m/a b~5" leads to "m/thumb/a". The thumbnail goes first because its name comes from the
        // recording's; with the recording gone, no later cleaning would find it.
        const std::string thumb = path.substr(0, slash + 1) + "thumb/" + path.substr(slash + 1, space - slash - 1);
        // A thumbnail that cannot be removed keeps its recording too.
        if (access(thumb.c_str(), R_OK) == 0 && unlink(thumb.c_str()) != 0)
            return 0;
    }
    return unlink(path.c_str()) == 0 ? 1 : 0;
}

int MCU_CleanMediaStore(const std::string& directory, int storageMB)
{
    Listing list;
    if (TEnumDirectory(directory.c_str(), &list) != 0)
        return 0;
    struct Entry {
        std::string name;
        uint64_t units;
    };
    std::vector<Entry> finished;
    uint64_t total = 0;
    for (std::string& name : list.files) {
        const int64_t field = MCU_MediaSizeField(name.c_str());
        // Without its final size field the recording is still being written.
        if (field < 0)
            continue;
        // The name keeps only 15 bits of the size (3.2 GB); the file itself
        // knows better.
        uint64_t units = uint64_t(field);
        struct stat st;
        // Sizes round up, so 102401 bytes count as 2 units; if stat fails, the name's field
        // stands.
        if (stat((directory + name).c_str(), &st) == 0 && st.st_size > 0)
            units = std::max(units, (uint64_t(st.st_size) + kSizeUnit - 1) / kSizeUnit);
        total += units;
        finished.push_back({std::move(name), units});
    }
    std::sort(finished.begin(), finished.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    const uint64_t limit = storageMB > 0 ? uint64_t(storageMB) : 0;
    // Ten units count as one MB and the division rounds down: with a limit of 1, 19 units stay and
    // 20 start removal. A file that cannot be removed stays in the total, so the next name is
    // tried.
    for (size_t i = 0; i < finished.size() && total / 10 > limit; i++) {
        if (MCU_RemoveMediaFile(directory + finished[i].name))
            total -= finished[i].units;
    }
    return 1;
}

int MCU_Tasks::StartTasks()
{
    if (!Start(0, kStackSize))
        return 0;
    if (!_media_dir.IsEmpty())
        PostTask(nullptr, TASK_CLEAN_MEDIA_STORE, kFirstCleanMs);
    PostTask(nullptr, TASK_SAVE_CACHE, kFirstSaveMs);
    return 1;
}

void MCU_Tasks::DoTask(uint32_t id, void* data)
{
    T_LOGV("DoTask, id=%u", id);
    // Handled before the state check, so references still queued at shutdown are not leaked.
    if (id == TASK_RELEASE_OBJECT) {
        if (data)
            static_cast<IRefable*>(data)->ReleaseRef();
        return;
    }
    // While the thread drains at shutdown only the releases run.
    if (GetState() != kRunning)
        return;
    if (id == TASK_CLEAN_MEDIA_STORE) {
        const int storage = _options.GetOption(MCU_Opt::kStorageSize, MCU_Opt::kDefaultStorageSize);
        if (storage > 0 && !_media_dir.IsEmpty()) {
            std::string dir(_media_dir.Data());
            if (!dir.empty() && dir.back() != '/')
                dir += '/';
            // The limit applies to each subdirectory separately, not to the store as a whole.
            Listing list;
            if (TEnumDirectory(dir.c_str(), &list) == 0)
                for (const std::string& d : list.dirs)
                    MCU_CleanMediaStore(dir + d + "/", storage);
        }
        // Posted even when the limit is 0, so the option is looked up again next time.
        PostTask(nullptr, TASK_CLEAN_MEDIA_STORE, kCleanEveryMs);
    } else if (id == TASK_SAVE_CACHE) {
        if (_cache_mgr)
            _cache_mgr->Save();
        PostTask(nullptr, TASK_SAVE_CACHE, kSaveEveryMs);
    }
}
