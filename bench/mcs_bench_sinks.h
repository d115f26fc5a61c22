// A user sink for the MCS benchmarks that ignores everything; benchmarks
// override what they count.
#pragma once

#include "MCS_Interface.h"

// Answers the user callbacks with 0 and keeps no state, so a benchmark's sink implements only the
// events it measures.
struct QuietUserSink : MCS_User_Sink {
    virtual ~QuietUserSink() = default;
    int on_channel_join_confirm(MCS_User_SAP*, int, unsigned) override { return 0; }
    int on_node_detach_indication(int, unsigned) override { return 0; }
    int on_send_data_indication(unsigned, unsigned, TBuffer*, int) override { return 0; }
    int on_token_grab_confirm(unsigned, int) override { return 0; }
    int on_token_inhibit_confirm(unsigned, int) override { return 0; }
    int on_token_give_confirm(unsigned, int) override { return 0; }
    int on_token_give_indication(unsigned, unsigned) override { return 0; }
    int on_token_please_indication(unsigned, unsigned) override { return 0; }
    int on_token_release_confirm(unsigned, int) override { return 0; }
    int on_token_test_confirm(unsigned, MCS::TokenStatus) override { return 0; }
    // Counting does nothing, so releasing a reference never deletes the sink: whoever declares it
    // owns it and must keep it alive until its user is detached.
    void AddRef() override {}
    void ReleaseRef() override {}
};
