// The top node's admission rule and the reply user data it hands back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "GCC_Record.h"
#include "MCU_Controller.h"
#include "TBuffer.h"
#include "TRef.h"

namespace {

rp<TBuffer> UserData(const uint8_t* bytes, uint32_t n)
{
    return rp<TBuffer>(TPlainBuffer::New(bytes, n));
}

TEST(Admission, RuleTable)
{
    uint16_t one = 1, two = 2;
    uint8_t b1[2], b2[2], shortData[1] = {1};
    std::memcpy(b1, &one, 2);
    std::memcpy(b2, &two, 2);
    rp<TBuffer> first1 = UserData(b1, 2), first2 = UserData(b2, 2), tooShort = UserData(shortData, 1);
    const uint32_t admin = 0x2ffffff;
    struct {
        int create, flag;
        uint32_t kind;
        TBuffer* data;
        uint32_t rights, needed;
        int result;
    } cases[] = {
        {0, 0, CONF_KIND_MEETING, nullptr, 0, 0, 0},                                 // a join is never refused
        {1, 1, CONF_KIND_MEETING, nullptr, 0, 0, 0},                                 // nor a server below
        {1, 0, CONF_KIND_MEETING, first2.Get(), 0, 0, MCU_RESULT_ADMISSION_REFUSED}, // meeting without 1
        {1, 0, CONF_KIND_MEETING, first1.Get(), 0, 0, 0},
        {1, 0, CONF_KIND_MEETING, tooShort.Get(), 0, 0, MCU_RESULT_ADMISSION_REFUSED},
        {1, 0, CONF_KIND_MEETING, nullptr, 0, 0, MCU_RESULT_ADMISSION_REFUSED},
        {1, 0, 0, nullptr, 0, 0, 0},                                       // a new name has kind 0
        {1, 0, 0, nullptr, 0, 0x1000000, MCU_RESULT_ADMISSION_REFUSED},    // right missing
        {1, 0, 0, nullptr, 0x1000001, 0x1000000, 0},                       // right held
        {1, 0, 0, nullptr, admin, admin, 0},                               // the administrator
        {1, 0, 0, nullptr, 0x1000001, admin, MCU_RESULT_ADMISSION_REFUSED}, // part of the mask
        {0, 0, 0, nullptr, 0, admin, 0},                                   // joins need no right
    };
    int i = 0;
    for (auto& c : cases)
        EXPECT_EQ(MCU_AdmissionCheck(c.create, c.flag, c.kind, c.data, c.rights, c.needed), c.result) << "case " << i++;
}

TEST(Admission, ReplyHoldsAddressNulAndOne)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1503);
    inet_pton(AF_INET, "10.1.2.3", &a.sin_addr);
    rp<TBuffer> reply(MCU_AdmissionReply(&a, int(sizeof a)));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->Size(), 11u);
    EXPECT_EQ(std::memcmp(reply->Data(), "10.1.2.3\0", 9), 0);
    uint16_t v;
    std::memcpy(&v, reply->Data() + 9, 2);
    EXPECT_EQ(v, 1);

    // The longest dotted address still fits with its three trailing bytes.
    inet_pton(AF_INET, "255.255.255.255", &a.sin_addr);
    rp<TBuffer> wide(MCU_AdmissionReply(&a, int(sizeof a)));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->Size(), 18u);

    // No address: an empty text, the NUL and the value.
    rp<TBuffer> none(MCU_AdmissionReply(nullptr, 0));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Size(), 3u);
}

} // namespace
