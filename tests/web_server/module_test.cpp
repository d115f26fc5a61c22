// Module registration: web-module libraries and objects by extension,
// database modules by name.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "WS_Provider.h"

namespace {

const char kLib[] = "libws_testmod.so";

// The test library as this program sees it: the same loaded copy as the
// provider's, so its record of calls is shared.
class TestLibrary {
public:
    // A failed load leaves all three members null. The constructor reports nothing itself, so
    // SetUp has to check them before the first use.
    TestLibrary()
    {
        const std::string path = std::string(T120_BINARY_DIR) + "/bin/" + kLib;
        handle = dlopen(path.c_str(), RTLD_NOW);
        if (handle) {
            calls = reinterpret_cast<const char* (*)()>(dlsym(handle, "testmod_calls"));
            reset = reinterpret_cast<void (*)(int)>(dlsym(handle, "testmod_reset"));
        }
    }
    // dlclose gives up only this object's reference; the library stays mapped while the provider
    // still holds its own.
    ~TestLibrary()
    {
        if (handle)
            dlclose(handle);
    }
    // Copies the text into a std::string, because the library's pointer does not survive later
    // calls.
    std::string Calls() { return calls(); }

    void* handle = nullptr;
    const char* (*calls)() = nullptr;
    void (*reset)(int) = nullptr;
};

class Modules : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failure here leaves sap null, and gtest still runs TearDown, which is why that checks
        // sap first.
        ASSERT_TRUE(lib.handle && lib.calls && lib.reset);
        // Empties the record and lets registration succeed, whatever an earlier test in this
        // process left behind.
        lib.reset(0);
        ASSERT_EQ(WS_CreateProvider(&sap, nullptr), 0);
        provider = static_cast<WS_Provider*>(sap);
    }
    void TearDown() override
    {
        if (sap)
            sap->Destroy();
    }

    // Being a member, it is destroyed after TearDown, so the library handle outlasts the provider
    // destroyed there.
    TestLibrary lib;
    WS_Prvoider_SAP* sap = nullptr;
    WS_Provider* provider = nullptr;
};

// Records command numbers without a separator: "13" is command 1 followed by command 3. Unlike the
// library it counts its main calls apart, and the test picks its answer and its refusal per
// object.
class ObjectModule : public IWebModule {
public:
    int CGI_Main(IRequest*, IResponse*) override
    {
        ++mains;
        return answer;
    }
    int CGI_Config(int command, void* data, int) override
    {
        calls += std::to_string(command);
        // This option word is what later makes PreHandle run the object.
        if (command == WS_MODULE_OPTIONS)
            *static_cast<int*>(data) = 1;
        return command == WS_MODULE_REGISTER ? refuse : 0;
    }
    int refuse = 0;
    int answer = 1;
    int mains = 0;
    std::string calls;
};

TEST_F(Modules, LibrariesAreLoadedReplacedAndClosed)
{
    ASSERT_EQ(sap->AddModule("swf", kLib), 0);
    // Registration sends command 1 first and then 3, which fetches the option word; the 7 checked
    // below comes from the second.
    EXPECT_EQ(lib.Calls(), "config1;config3;");
    WS_Module* m = provider->GetWebModules().GetModule("SWF", false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetOption(), 7);
    // The extension is looked up without case.
    EXPECT_EQ(provider->GetWebModules().Handle("Swf", nullptr, nullptr), 0);
    // With no module for the extension, Handle answers 1, which differs from the module's own 0
    // for null arguments.
    EXPECT_EQ(provider->GetWebModules().Handle("vrl", nullptr, nullptr), 1);
    // A second library for the same extension replaces the first.
    ASSERT_EQ(sap->AddModule("swf", kLib), 0);
    // Read left to right: the first registration, the "Swf" call, command 2 to the old module,
    // then 1 and 3 to its replacement. The old one is closed before the new one is asked anything.
    EXPECT_EQ(lib.Calls(), "config1;config3;main;config2;config1;config3;");
    EXPECT_EQ(provider->GetWebModules().GetCount(), 1u);

    // Refusals leave nothing registered.
    lib.reset(1);
    // The library loads but answers 1 to the register command. The failures after it come from a
    // missing entry point, a missing file and a null extension, and all give the same 2.
    EXPECT_EQ(sap->AddModule("flv", kLib), 2);
    EXPECT_EQ(sap->AddModule("ts", "libnetsvc.so"), 2);  // no CGI_Main
    EXPECT_EQ(sap->AddModule("m3u8", "no-such-library.so"), 2);
    EXPECT_EQ(sap->AddModule(nullptr, kLib), 2);
    EXPECT_EQ(provider->GetWebModules().GetCount(), 1u);

    lib.reset(0);
    sap->Destroy();
    // Keeps TearDown from destroying the provider a second time.
    sap = nullptr;
    // The reset above emptied the record, so the one entry left is the close sent to the swf
    // module by Destroy.
    EXPECT_EQ(lib.Calls(), "config2;");
}

TEST_F(Modules, ObjectsRegisterOrRefuse)
{
    // Both objects live on the stack and the provider calls ok again while it closes, so the
    // provider has to be destroyed before this function returns.
    ObjectModule ok, no;
    no.refuse = 1;
    ok.answer = 3;
    EXPECT_EQ(sap->AddModule("vrl", &ok), 0);
    // Objects report failure as -1, where the library form of AddModule gives 2.
    EXPECT_EQ(sap->AddModule("log", &no), -1);
    EXPECT_EQ(sap->AddModule("ws", static_cast<IWebModule*>(nullptr)), -1);
    EXPECT_EQ(ok.calls, "13");
    // A refused object is asked nothing more: no option query now, and no close command later.
    EXPECT_EQ(no.calls, "1");
    EXPECT_EQ(provider->GetWebModules().Handle("VRL", nullptr, nullptr), 3);
    EXPECT_EQ(provider->GetWebModules().Handle("log", nullptr, nullptr), 1);
    // Option word 1: the pre-handler runs it.
    EXPECT_EQ(provider->GetWebModules().PreHandle(nullptr, nullptr), 3);
    // One run came from Handle and one from PreHandle.
    EXPECT_EQ(ok.mains, 2);
    sap->Destroy();
    sap = nullptr;
    EXPECT_EQ(ok.calls, "132");
}

TEST_F(Modules, DatabaseModuleGivesItsConnectFunction)
{
    // Starts non-null, so that a value left untouched would be noticed; the same trick is used for
    // db and for the failing call below.
    void* connect = reinterpret_cast<void*>(1);
    ASSERT_EQ(sap->AddDbModule("sqlite", kLib, &connect), 0);
    // Equal addresses show that the provider and this test share one loaded copy.
    EXPECT_EQ(connect, dlsym(lib.handle, "WDB_Connect"));
    IWebDatabase* db = reinterpret_cast<IWebDatabase*>(1);
    EXPECT_EQ(reinterpret_cast<WDB_Connect_Func>(connect)(nullptr, 0, "/r/db/t120.db", nullptr, nullptr, &db), 9);
    EXPECT_EQ(db, nullptr);
    // The module name is matched without case. An unknown name gives 3 and reaches no library, so
    // it adds nothing to the record.
    EXPECT_EQ(provider->GetDbModules().Connect("SQLITE", "t", 2, "f", nullptr, nullptr, &db), 9);
    EXPECT_EQ(provider->GetDbModules().Connect("other", "t", 2, "f", nullptr, nullptr, &db), 3);
    EXPECT_EQ(lib.Calls(), "connect::0:/r/db/t120.db;connect:t:2:f;");

    connect = reinterpret_cast<void*>(1);
    EXPECT_EQ(sap->AddDbModule("none", "libnetsvc.so", &connect), 2);
    EXPECT_EQ(connect, nullptr);
    EXPECT_EQ(provider->GetDbModules().GetCount(), 1u);
}

TEST(ConnectParameter, KeysAtTheStartOrAfterASemicolon)
{
    // Room for seven characters and the NUL, which is why the ten-digit value below comes back as
    // "0123456" with length 7.
    char out[8];
    // The "xuser" row shows that a key counts only at the start or right after a semicolon, so the
    // answer is 2 and not 1. A key without "=" and an absent key both give an empty text and
    // length 0.
    struct {
        const char* text;
        const char* key;
        const char* value;
        int length;
    } cases[] = {
        {"file=a.db;user=bob", "FILE", "a.db", 4},
        {"file=a.db;user=bob", "user", "bob", 3},
        {"xuser=1;user=2", "user", "2", 1},
        {"user", "user", "", 0},
        {"key=0123456789", "key", "0123456", 7},
        {"", "key", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WS_DbModuleMgr::GetConnectParameter(c.text, c.key, out, sizeof out), c.length) << c.text;
        EXPECT_STREQ(out, c.value) << c.text;
    }
}

} // namespace
