// The MCS connect PDUs: wire vectors, the family reader, and refusal of
// every malformed body.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MCS_Connect_Pdu.h"
#include "t120/t122/pdu_test_util.h"

namespace {

// The response vector ORs 2 << 4 into this, giving 0x100020, which the wire shows low byte first
// as 20 00 10 00.
constexpr uint32_t kTopNodeId = 0x100000;

// With keep set, the caller also gets the received buffer and one reference to it, which it must
// release itself. Without keep, only the decoded PDU comes back, or null when the bytes are
// refused.
std::unique_ptr<MCS_Connect_Pdu> ReadBytes(const Bytes& bytes, TPduBuffer** keep = nullptr)
{
    return ReadFamilyBytes<MCS_Connect_Pdu>(bytes, keep);
}

// One PDU in two forms, fields and bytes, so the same entry drives the encoding test, the decoding
// test and both failure tests.
struct Vector {
    const char* name;
    uint32_t type;
    // Makes the PDU from its setters. Builders that leave the argument unnamed carry no user data,
    // so their wire form has a zero user-data length or no such field.
    std::function<std::unique_ptr<MCS_Connect_Pdu>(TBuffer* user_data)> build;
    // The whole PDU with its leading type byte, so the first byte must agree with type: 105 is
    // 0x69.
    Bytes wire;
    // Checks the fields of a decoded PDU.
    std::function<void(const MCS_Connect_Pdu&)> check;
};

// The wire strings spell these bytes out again and the tests pass the length 3 by hand, so a
// change here has to be made in those places too.
const Bytes kUserData = Hex("01 02 03");

// Selector lengths are big-endian and count the closing NUL, while the user-data length and the
// other 32-bit fields are little-endian. The vectors mix both orders, so swapping one shows up as
// wrong bytes.
std::vector<Vector> Vectors()
{
    return {
        {"request from a terminal", 105,
         [](TBuffer*) {
             auto p = std::make_unique<MCS_Connect_Pdu_Request_X>();
             EXPECT_EQ(1, p->SetCallingDomain("a"));
             // Four letters plus the NUL give the length 00 00 00 05 on the wire.
             EXPECT_EQ(1, p->SetCalledDomain("conf"));
             p->SetUpward(1);
             p->SetNodeType(4);
             return std::unique_ptr<MCS_Connect_Pdu>(std::move(p));
         },
         Hex("69, 00 00 00 02, 61 00, 00 00 00 05, 63 6F 6E 66 00, 01, 00 00 00 00, 04 00 00 00"),
         [](const MCS_Connect_Pdu& pdu) {
             // A cast to a reference throws if the reader made another class, so each checker also
             // tests the type that was built.
             auto& p = dynamic_cast<const MCS_Connect_Pdu_Request_X&>(pdu);
             EXPECT_EQ(0, p.GetCallingDomain().Compare("a"));
             EXPECT_EQ(0, p.GetCalledDomain().Compare("conf"));
             EXPECT_EQ(1u, p.GetUpward());
             EXPECT_EQ(4u, p.GetNodeType());
             // A user-data length of zero reads back as no buffer at all, not as an empty one.
             EXPECT_EQ(nullptr, p.GetUserData());
         }},
        {"response with user data", 106,
         [](TBuffer* user_data) {
             auto p = std::make_unique<MCS_Connect_Pdu_Response_X>();
             p->SetResult(0);
             p->SetCalledConnectId(0);
             // The node id comes after the user data, so it is read correctly only if the
             // user-data length was honoured.
             p->SetNodeId(kTopNodeId | (2 << 4));
             EXPECT_EQ(1, p->Ref(user_data));
             return std::unique_ptr<MCS_Connect_Pdu>(std::move(p));
         },
         Hex("6A, 00 00 00 00, 00 00 00 00, 03 00 00 00, 01 02 03, 20 00 10 00"),
         [](const MCS_Connect_Pdu& pdu) {
             auto& p = dynamic_cast<const MCS_Connect_Pdu_Response_X&>(pdu);
             EXPECT_EQ(0, p.GetResult());
             EXPECT_EQ(0u, p.GetCalledConnectId());
             EXPECT_EQ(kTopNodeId | (2 << 4), p.GetNodeId());
             EXPECT_EQ(kUserData, ToBytes(p.GetUserData()));
         }},
        {"initial with user data", 101,
         [](TBuffer* user_data) {
             // Same layout as the 105 request up to the user data, but nothing follows it: there
             // is no node type.
             auto p = std::make_unique<MCS_Connect_Pdu_Initial>();
             EXPECT_EQ(1, p->SetCallingDomain("up"));
             EXPECT_EQ(1, p->SetCalledDomain("c"));
             p->SetUpward(0);
             EXPECT_EQ(1, p->Ref(user_data));
             return std::unique_ptr<MCS_Connect_Pdu>(std::move(p));
         },
         Hex("65, 00 00 00 03, 75 70 00, 00 00 00 02, 63 00, 00, 03 00 00 00, 01 02 03"),
         [](const MCS_Connect_Pdu& pdu) {
             auto& p = dynamic_cast<const MCS_Connect_Pdu_Initial&>(pdu);
             EXPECT_EQ(0, p.GetCallingDomain().Compare("up"));
             EXPECT_EQ(0, p.GetCalledDomain().Compare("c"));
             EXPECT_EQ(0u, p.GetUpward());
             EXPECT_EQ(kUserData, ToBytes(p.GetUserData()));
         }},
        {"response refusing", 102,
         [](TBuffer*) {
             auto p = std::make_unique<MCS_Connect_Pdu_Response>();
             // A negative result travels as two's complement, FF FF FF FF. The connect id has four
             // different bytes, so a wrong byte order cannot pass unnoticed.
             p->SetResult(-1);
             p->SetCalledConnectId(0x01020304);
             return std::unique_ptr<MCS_Connect_Pdu>(std::move(p));
         },
         Hex("66, FF FF FF FF, 04 03 02 01, 00 00 00 00"),
         [](const MCS_Connect_Pdu& pdu) {
             auto& p = dynamic_cast<const MCS_Connect_Pdu_Response&>(pdu);
             EXPECT_EQ(-1, p.GetResult());
             EXPECT_EQ(0x01020304u, p.GetCalledConnectId());
             EXPECT_EQ(nullptr, p.GetUserData());
         }},
        {"additional", 103,
         [](TBuffer*) {
             auto p = std::make_unique<MCS_Connect_Pdu_Addtional>();
             // This type has neither selectors nor user data: just a 32-bit value, low byte first,
             // and one more byte.
             p->SetValue(0xA1B2C3D4);
             p->SetByteValue(0x7F);
             return std::unique_ptr<MCS_Connect_Pdu>(std::move(p));
         },
         Hex("67, D4 C3 B2 A1, 7F"),
         [](const MCS_Connect_Pdu& pdu) {
             auto& p = dynamic_cast<const MCS_Connect_Pdu_Addtional&>(pdu);
             EXPECT_EQ(0xA1B2C3D4u, p.GetValue());
             EXPECT_EQ(0x7Fu, p.GetByteValue());
         }},
        {"result", 104,
         [](TBuffer*) {
             auto p = std::make_unique<MCS_Connect_Pdu_Result>();
             // The value is above 0x7F, so reading the byte as signed would fail the comparison
             // with 0xFE.
             p->SetByteValue(0xFE);
             return std::unique_ptr<MCS_Connect_Pdu>(std::move(p));
         },
         Hex("68, FE"),
         [](const MCS_Connect_Pdu& pdu) {
             EXPECT_EQ(0xFEu, dynamic_cast<const MCS_Connect_Pdu_Result&>(pdu).GetByteValue());
         }},
    };
}

TEST(MCSConnectPdu, EncodeGivesTheWireBytes)
{
    // One buffer serves every builder, and it stays alive until all the PDUs that refer to it are
    // gone.
    BufferPtr user_data(TPlainBuffer::New(kUserData.data(), 3));
    for (const Vector& v : Vectors()) {
        SCOPED_TRACE(v.name);
        auto pdu = v.build(user_data.get());
        EXPECT_EQ(v.type, pdu->GetChoice());
        ExpectEncodesTo(*pdu, v.wire);
    }
}

TEST(MCSConnectPdu, ReadGivesTheFieldsBack)
{
    for (const Vector& v : Vectors()) {
        SCOPED_TRACE(v.name);
        TPduBuffer* source = nullptr;
        auto pdu = ReadBytes(v.wire, &source);
        ASSERT_TRUE(pdu);
        EXPECT_EQ(v.type, pdu->GetChoice());
        // The PDU remembers the buffer it was read from, which is what lets EncodeX pass the
        // received bytes on.
        EXPECT_EQ(source, pdu->GetSourceBuffer());
        v.check(*pdu);
        // This encodes from the decoded fields, so a field that was read wrongly changes the
        // bytes.
        EXPECT_EQ(v.wire, EncodeBytes(*pdu));
        // The PDU must go before the count is checked, because it holds a reference to the source,
        // and so does its user-data window.
        pdu.reset();
        EXPECT_EQ(1, RefCount(source)); // deleting the PDU gives back its reference
        source->ReleaseRef();
    }
}

TEST(MCSConnectPdu, ReceivedFieldsPointIntoTheReceivedBuffer)
{
    TPduBuffer* source = nullptr;
    auto pdu = ReadBytes(Hex("69 00000002 6100 00000005 636F6E6600 01 03000000 010203 04000000"),
                         &source);
    ASSERT_TRUE(pdu);
    auto& req = dynamic_cast<MCS_Connect_Pdu_Request_X&>(*pdu);
    // The type byte and the four length bytes come first, so the calling selector starts at 5. Its
    // two bytes and the next length put the called selector at 11.
    EXPECT_EQ(source->Data() + 5, req.GetCallingDomain().Data());
    EXPECT_EQ(source->Data() + 11, req.GetCalledDomain().Data());
    // The selector does not own its text, so it is valid only while the PDU keeps the received
    // buffer alive.
    EXPECT_FALSE(req.GetCalledDomain().IsOwned());
    // The called selector ends at 16, the upward byte is there, and the user-data length fills 17
    // to 20.
    EXPECT_EQ(source->Data() + 21, req.GetUserData()->Data());
    EXPECT_STREQ("conf", static_cast<const char*>(req.GetCalledDomain()));

    // Passing it on sends the received bytes, whatever the fields say now.
    req.SetNodeType(1);
    req.SetCalledDomain("changed");
    BufferPtr out(req.EncodeX());
    EXPECT_EQ(source, out.get());
    EXPECT_EQ(4, RefCount(source)); // ours, the PDU, its user-data window, out
    out.reset();
    pdu.reset();
    EXPECT_EQ(1, RefCount(source));
    source->ReleaseRef();
}

TEST(MCSConnectPdu, DecodeWithoutSourceCopies)
{
    // Decode takes the body only: the type byte has already been consumed by the family reader, so
    // these bytes begin with the calling selector's length.
    Bytes wire = Hex("00000002 6100 00000002 6200 01 01000000 09 02000000");
    TByteStream stream(wire.data(), static_cast<uint32_t>(wire.size()));
    MCS_Connect_Pdu_Request_X req;
    ASSERT_EQ(1, req.Decode(stream));
    // With no source buffer to hold on to, the fields must own their bytes. The pointer
    // comparisons with offsets 4 and 17 of the input show that they do not point into it.
    EXPECT_TRUE(req.GetCallingDomain().IsOwned());
    EXPECT_NE(wire.data() + 4, req.GetCallingDomain().Data());
    EXPECT_EQ(Hex("09"), ToBytes(req.GetUserData()));
    EXPECT_NE(wire.data() + 17, req.GetUserData()->Data());
    EXPECT_EQ(2u, req.GetNodeType());
}

// None of these PDUs has an optional tail, so every prefix shorter than the full wire form lacks a
// needed byte.
TEST(MCSConnectPdu, EveryTruncationIsRefused)
{
    for (const Vector& v : Vectors())
        ExpectEveryTruncationRefused<MCS_Connect_Pdu>(v.name, v.wire);
}

TEST(MCSConnectPdu, LengthsPastTheEndAreRefused)
{
    // 105 with user data: L1 at 1, L2 at 5 + L1, U at 10 + L1 + L2.
    const Bytes req = Hex("69 00000002 6100 00000005 636F6E6600 01 03000000 010203 04000000");
    // 106 with user data: U at 9.
    const Bytes rsp = Hex("6A 00000000 00000000 03000000 010203 20001000");
    // Each row names one length field and its byte order, which the patch must follow: 24 written
    // the wrong way round would be read as 0x18000000.
    struct Field {
        const char* name;
        const Bytes* pdu;
        size_t offset;
        bool big_endian;
    } fields[] = {
        {"calling selector", &req, 1, true},
        {"called selector", &req, 7, true},
        {"request user data", &req, 17, false},
        {"response user data", &rsp, 9, false},
    };
    for (const Field& f : fields) {
        // The number of bytes behind the length field. For the calling selector that is 28 - 1 - 4
        // = 23, so 24 is the first length tried.
        uint32_t rest = static_cast<uint32_t>(f.pdu->size() - f.offset - 4);
        // The large values sit at the sign boundary and near the 32-bit limit, where a sum could
        // wrap and look small: 0xFFFFFFFC + 4 is 0.
        for (uint32_t len : {rest + 1, rest + 100, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFCu,
                             0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << f.name << " length " << len);
            EXPECT_FALSE(ReadBytes(Patch32(*f.pdu, f.offset, len, f.big_endian)));
        }
    }
}

// A selector needs a length of at least 1 and a NUL as its last byte. An empty text is therefore
// one NUL with length 1, and length 0 is refused.
TEST(MCSConnectPdu, SelectorsMustBeTexts)
{
    struct Case {
        const char* name;
        Bytes wire;
        bool ok;
    } cases[] = {
        {"valid", Hex("69 00000002 6100 00000002 6200 01 00000000 04000000"), true},
        {"empty calling selector", Hex("69 00000000 00000002 6200 01 00000000 04000000"), false},
        {"empty called selector", Hex("69 00000002 6100 00000000 01 00000000 04000000"), false},
        {"calling without NUL", Hex("69 00000002 6161 00000002 6200 01 00000000 04000000"), false},
        {"called without NUL", Hex("69 00000002 6100 00000002 6262 01 00000000 04000000"), false},
        {"101 called without NUL", Hex("65 00000002 6100 00000001 62 01 00000000"), false},
        {"called is only a NUL", Hex("69 00000002 6100 00000001 00 01 00000000 04000000"), true},
        {"NUL inside is fine", Hex("69 00000004 61006200 00000002 6200 01 00000000 04000000"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pdu = ReadBytes(c.wire);
        EXPECT_EQ(c.ok, pdu != nullptr);
    }
}

TEST(MCSConnectPdu, ReaderTableAndTrailingBytes)
{
    // Bytes after the last field are ignored.
    auto req = ReadBytes(Hex("69 00000002 6100 00000002 6200 01 00000000 04000000 ffff"));
    ASSERT_TRUE(req);
    EXPECT_EQ(4u, dynamic_cast<MCS_Connect_Pdu_Request_X&>(*req).GetNodeType());
    // A 105 that ends after its user data has no node type: refused; the
    // same bytes as a 101 decode.
    EXPECT_FALSE(ReadBytes(Hex("69 00000002 6100 00000002 6200 01 00000000")));
    auto initial = ReadBytes(Hex("65 00000002 6100 00000002 6200 01 00000000"));
    ASSERT_TRUE(initial);
    EXPECT_EQ(101u, initial->GetChoice());
    // The shorter 101 must not come back as the 105 class, whose node type was never in the bytes.
    EXPECT_EQ(nullptr, dynamic_cast<MCS_Connect_Pdu_Request_X*>(initial.get()));

    // The family's types are 101 to 106, so 100 and 107 are the nearest values on either side.
    for (int type : {0, 26, 100, 107, 200, 255}) {
        SCOPED_TRACE(type);
        ExpectRefusedWithoutReference<MCS_Connect_Pdu>(
            Bytes{static_cast<uint8_t>(type), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    }
    EXPECT_EQ(nullptr, MCS_Connect_Pdu::Read(nullptr));
}

TEST(MCSConnectPdu, DomainParametersAddNoBytes)
{
    MCS_Domain_Parameters p;
    // There is room for four bytes, so an offset of 0 afterwards means that nothing was written or
    // read, not that the stream was full.
    Bytes room(4);
    TByteStream stream(room.data(), 4);
    EXPECT_EQ(1, p.Encode(stream));
    EXPECT_EQ(1, p.Decode(stream));
    EXPECT_EQ(0u, stream.Offset());
    EXPECT_EQ(0u, p.GetEncodedLength());

    MCS_Connect_Pdu_Request_X req;
    req.SetCallingDomain("ab");
    req.SetCalledDomain("xyz");
    // Type byte, "ab" and "xyz" each with a NUL and a length, the upward byte, an empty user-data
    // length and the node type: 25 bytes.
    EXPECT_EQ(1u + (4 + 3) + (4 + 4) + 1 + 4 + 4, req.GetEncodedLength());
    MCS_Connect_Pdu_Response_X rsp;
    // Type byte, result and connect id, an empty user-data length and the node id: 17 bytes.
    EXPECT_EQ(1u + 8 + 4 + 4, rsp.GetEncodedLength());
}

TEST(MCSConnectPdu, EncodeFailsWithoutRoom)
{
    BufferPtr user_data(TPlainBuffer::New(kUserData.data(), 3));
    // The temporary PDU lives until the helper returns, and the shared user data outlives it.
    for (const Vector& v : Vectors())
        ExpectEncodeFailsWithoutRoom(*v.build(user_data.get()), v.name);
}

} // namespace
