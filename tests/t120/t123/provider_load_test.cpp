// The transport provider without its network library: a program whose own
// directory holds no libnetsvc.so (and no system copy to fall back on).
// Kept apart from the other provider tests, which load the library into the
// process (a loaded library is found again by its plain name).
#include <gtest/gtest.h>

#include <cstdlib>

#include "TS_Interface.h"

namespace {

class NullSink : public TS_Provider_Sink {
public:
    virtual ~NullSink() = default;
    void on_ts_connect_indication(TS_Transport_SAP*, TBuffer*) override {}
    void on_event(int, void*) override {}
};

TEST(TransportProviderLoad, MissingNetworkLibraryIsNotFound)
{
    // The program path the loader looks beside.
    ASSERT_EQ(setenv("T120_FILE", "/nonexistent-t120-dir/program", 1), 0);
    NullSink sink;
    TS_Provider_SAP* out = reinterpret_cast<TS_Provider_SAP*>(0x1);
    EXPECT_EQ(create_ts_provider(&out, &sink, nullptr), T120_RESULT_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    unsetenv("T120_FILE");
}

} // namespace
