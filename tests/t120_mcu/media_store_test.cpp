// The maintenance tasks: trimming a conference's media directory and the
// delayed release of objects on the task thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "MCU_Task.h"
#include "TRef.h"
#include "base/test_util.h"

using t120test::TempDir;

namespace {

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

TEST(MediaStore, SizeFieldFromTheName)
{
    struct {
        const char* name;
        int64_t field;
    } cases[] = {
        {"2024-03-05 14_07_09 64-AbCd~3000.flv", 3000},
        {"2024-03-05 14_07_09 64-AbCd.flv", -1},                // still recording
        {"a~b~12.flv", 12},                                     // the last "~" counts
        {"x~.flv", 0},
        {"x~32768.flv", 0},                                     // duration bits only
        {"x~" "98307.flv", 3},                                  // (3 << 15) | 3
        {"x~99999999999999999999999999.flv", 0x7fff},           // saturates, no overflow
    };
    for (auto& c : cases)
        EXPECT_EQ(MCU_MediaSizeField(c.name), c.field) << c.name;
}

class MediaDir : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(0, mkdir(dir.File("thumb").c_str(), 0775));
        base = dir.path() + "/";
    }
    void Recording(const std::string& name, off_t size = 1)
    {
        dir.Write(name, "");
        ASSERT_EQ(0, truncate(dir.File(name).c_str(), size)); // sparse
    }
    TempDir dir;
    std::string base;
};

TEST_F(MediaDir, OldestGoUntilTheStoreFits)
{
    // 3000 + 4000 + 5000 units = 1200 MB against 1000: only the oldest goes.
    Recording("2024-01-01 10_00_00 64-A~3000.flv");
    Recording("2024-01-02 10_00_00 64-A~4000.flv");
    Recording("2024-01-03 10_00_00 64-A~5000.flv");
    dir.Write("thumb/2024-01-01 10_00_00", "jpg");
    dir.Write("thumb/2024-01-02 10_00_00", "jpg");
    EXPECT_EQ(1, MCU_CleanMediaStore(base, 1000));
    EXPECT_FALSE(Exists(dir.File("2024-01-01 10_00_00 64-A~3000.flv")));
    EXPECT_FALSE(Exists(dir.File("thumb/2024-01-01 10_00_00")));
    EXPECT_TRUE(Exists(dir.File("2024-01-02 10_00_00 64-A~4000.flv")));
    EXPECT_TRUE(Exists(dir.File("thumb/2024-01-02 10_00_00")));
    EXPECT_TRUE(Exists(dir.File("2024-01-03 10_00_00 64-A~5000.flv")));
    // Now 900 MB: nothing more.
    EXPECT_EQ(1, MCU_CleanMediaStore(base, 1000));
    EXPECT_TRUE(Exists(dir.File("2024-01-02 10_00_00 64-A~4000.flv")));
}

TEST_F(MediaDir, RecordingBeingWrittenIsNeverRemoved)
{
    // Oldest by name but without its size field: it is still being written.
    Recording("2024-01-01 10_00_00 64-A.flv", 300 * 102400);
    Recording("2024-01-02 10_00_00 64-A~5000.flv");
    Recording("2024-01-03 10_00_00 64-A~5000.flv");
    EXPECT_EQ(1, MCU_CleanMediaStore(base, 600));
    EXPECT_TRUE(Exists(dir.File("2024-01-01 10_00_00 64-A.flv")));
    EXPECT_FALSE(Exists(dir.File("2024-01-02 10_00_00 64-A~5000.flv")));
    EXPECT_TRUE(Exists(dir.File("2024-01-03 10_00_00 64-A~5000.flv")));
}

TEST_F(MediaDir, SizeBeyondTheNamesFifteenBitsCounts)
{
    // 4 GB: the name's 15 bits wrap to 8 units (0.8 MB); the file is larger.
    const off_t big = off_t(4096) * 1024 * 1024;
    const uint64_t units = (uint64_t(big) + 102399) / 102400;
    Recording("2024-01-01 10_00_00 64-A~" + std::to_string(units & 0x7fff) + ".flv", big);
    Recording("2024-01-02 10_00_00 64-A~10.flv");
    EXPECT_EQ(1, MCU_CleanMediaStore(base, 1024));
    EXPECT_FALSE(Exists(dir.File("2024-01-01 10_00_00 64-A~" + std::to_string(units & 0x7fff) + ".flv")));
    EXPECT_TRUE(Exists(dir.File("2024-01-02 10_00_00 64-A~10.flv")));
}

TEST_F(MediaDir, MissingDirectoryIsReported)
{
    EXPECT_EQ(0, MCU_CleanMediaStore(base + "nothing/", 1));
}

struct Counted : IRefable {
    std::atomic<int> refs{1};
    void AddRef() override { refs++; }
    void ReleaseRef() override { refs--; }
};

TEST(Tasks, QueuedReleaseRunsWhenTheThreadDrains)
{
    Counted object;
    MCU_Tasks tasks;
    ASSERT_EQ(1, tasks.Start(0, MCU_Tasks::kStackSize)); // below the floor: raised, not refused
    ASSERT_EQ(1, tasks.PostTask(&object, TASK_RELEASE_OBJECT, 60000));
    ASSERT_EQ(1, tasks.PostTask(nullptr, TASK_SAVE_CACHE, 60000)); // no cache: nothing to save
    tasks.Stop(1);
    EXPECT_EQ(0, object.refs.load());
    EXPECT_EQ(0, tasks.PostTask(&object, TASK_RELEASE_OBJECT, 0)); // no re-posting after the stop
}

} // namespace
