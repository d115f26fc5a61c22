// What the conference control PDU tests share: a table of wire vectors per
// PDU family, checked both ways, and a registry list check.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "GCC_Record.h"
#include "t120/t122/pdu_test_util.h"

// One PDU: how to build it (from buffers the test keeps), its bytes, and
// what its fields must be once read back.
template <class Family, class Data>
struct PduVector {
    const char* name;
    uint32_t type;
    std::function<std::unique_ptr<Family>(Data&)> build;
    Bytes wire;
    std::function<void(const Family&)> check;
    bool open_ended = false; // the body runs to the end: longer prefixes decode
};

// Each vector's PDU encodes to its bytes, and to nothing shorter.
template <class Family, class Data>
void ExpectVectorsEncode(const std::vector<PduVector<Family, Data>>& vectors)
{
    Data d;
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        auto pdu = v.build(d);
        EXPECT_EQ(v.type, pdu->GetChoice());
        ExpectEncodesTo(*pdu, v.wire);
        ExpectEncodeFailsWithoutRoom(*pdu, v.name);
    }
}

// Each vector's bytes read back into its fields, re-encode to themselves,
// are passed on as the received buffer, and no reference is kept after.
template <class Family, class Data>
void ExpectVectorsRead(const std::vector<PduVector<Family, Data>>& vectors)
{
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        TPduBuffer* source = nullptr;
        auto pdu = ReadFamilyBytes<Family>(v.wire, &source);
        ASSERT_TRUE(pdu);
        EXPECT_EQ(v.type, pdu->GetChoice());
        v.check(*pdu);
        EXPECT_EQ(v.wire, EncodeBytes(*pdu));
        BufferPtr out(pdu->EncodeX());
        EXPECT_EQ(source, out.get());
        out.reset();
        pdu.reset();
        EXPECT_EQ(1, RefCount(source));
        source->ReleaseRef();
    }
}

// Every proper prefix of every closed vector is refused.
template <class Family, class Data>
void ExpectVectorTruncationsRefused(const std::vector<PduVector<Family, Data>>& vectors)
{
    for (const auto& v : vectors) {
        if (v.open_ended)
            ExpectRefusedWithoutReference<Family>(Bytes());
        else
            ExpectEveryTruncationRefused<Family>(v.name, v.wire);
    }
}

inline void ExpectRegistry(const GCC_Registry_Pkt& list, const GCC_Registry& only)
{
    ASSERT_EQ(1u, list.GetRegistryCount());
    GCC_Registry e = list.GetRegistry(0);
    EXPECT_EQ(only.type, e.type);
    EXPECT_EQ(only.key, e.key);
    EXPECT_EQ(only.value, e.value);
}
