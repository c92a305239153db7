// The SIP, IM and SMS services' holders in the started library: no unit
// makes them, so a process that is none of those services finds nothing;
// a service's start and stop calls make and free them.
#include <gtest/gtest.h>

#include "im/IMService.h"
#include "im/SMSService.h"
#include "voip/SIPService.h"

namespace gs {
namespace {

TEST(ServiceHoldersLoadedTest, OnlyAServiceMakesItsHolder) {
  EXPECT_EQ(SIPService(), nullptr);
  EXPECT_EQ(IMService(), nullptr);
  EXPECT_EQ(SMSService(), nullptr);
  EXPECT_FALSE(SIPPassThrough());

  TSIPService* sip = StartSIPService();
  TIMService* im = StartIMService();
  TSMSService* sms = StartSMSService();
  ASSERT_TRUE(sip && im && sms);
  sip->SIPPassThrough = true;
  EXPECT_TRUE(SIPPassThrough());
  EXPECT_EQ(IMService(), im);
  EXPECT_EQ(SMSService(), sms);
  StopSIPService();
  StopIMService();
  StopSMSService();
  EXPECT_FALSE(SIPPassThrough());
  EXPECT_EQ(IMService(), nullptr);
  EXPECT_EQ(SMSService(), nullptr);
}

}  // namespace
}  // namespace gs
