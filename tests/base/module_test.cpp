#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "TModule.h"
#include "TPlatform.h"
#include "base/test_util.h"

namespace {

namespace fs = std::filesystem;

const char* kLib = "libt120_testmod.so"; // built beside the test programs
using AnswerFn = int (*)();

using t120test::ProgramPathOverride;
using t120test::TempDir;

TEST(TModuleTest, LoadsFromProgramDirectoryAndLooksUpSymbols)
{
    ProgramPathOverride o(nullptr);
    TModule m;
    EXPECT_FALSE(m.IsLoaded());
    EXPECT_EQ(m.GetProcAddress("t120_testmod_answer"), nullptr); // nothing loaded
    // The test directory is not on the library search path, so only the
    // program-directory lookup can find the library.
    ASSERT_NE(m.Load(kLib), 0) << "is " << kLib << " built beside the test program?";
    auto fn = reinterpret_cast<AnswerFn>(m.GetProcAddress("t120_testmod_answer"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(m.GetProcAddress("t120_testmod_missing"), nullptr);
    EXPECT_EQ(m.GetProcAddress("t120_testmod_hidden"), nullptr); // not exported
    m.Unload();
    EXPECT_FALSE(m.IsLoaded());
    EXPECT_EQ(m.GetProcAddress("t120_testmod_answer"), nullptr);

    TModule n;
    auto fn2 = reinterpret_cast<AnswerFn>(n.LoadAndGetProcAddress(kLib, "t120_testmod_answer"));
    ASSERT_NE(fn2, nullptr);
    EXPECT_EQ(fn2(), 42);
    EXPECT_EQ(n.LoadAndGetProcAddress(kLib, "t120_testmod_missing"), nullptr);
    EXPECT_EQ(n.LoadAndGetProcAddress("libt120_no_such_module.so", "t120_testmod_answer"), nullptr);
    EXPECT_FALSE(n.IsLoaded()); // a failed load leaves nothing held
}

TEST(TModuleTest, FallsBackToPlainNameAndFailsWithoutProgramPath)
{
    {
        ProgramPathOverride o(nullptr);
        TModule m;
        // Not beside the program: the system's search finds it.
        EXPECT_NE(m.Load("libz.so.1"), 0);
        EXPECT_NE(m.GetProcAddress("zlibVersion"), nullptr);
    }
    {
        // Program path without a directory: no program directory, no tries.
        ProgramPathOverride o("no-directory-here");
        TModule m;
        EXPECT_EQ(m.Load("libz.so.1"), 0);
        EXPECT_EQ(m.Load(kLib), 0);
    }
}

TEST(TModuleTest, ProgramDirectoryComesBeforeTheSearchPath)
{
    // A directory holding a copy of the test library under a name the
    // system's search also knows: the copy must win.
    TempDir tmp("t120_module_");
    ASSERT_FALSE(tmp.path().empty());
    fs::path dir = tmp.path();
    ProgramPathOverride none(nullptr);
    char self[1024];
    ASSERT_GT(TGetFilePathName(self, sizeof(self), kLib), 0u);
    fs::copy_file(self, dir / "libz.so.1", fs::copy_options::overwrite_existing);
    {
        ProgramPathOverride o((dir / "prog").c_str());
        TModule m;
        ASSERT_NE(m.Load("libz.so.1"), 0);
        EXPECT_NE(m.GetProcAddress("t120_testmod_answer"), nullptr) << "the system library was loaded instead";
    }
}

} // namespace
