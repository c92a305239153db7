// Unit SMSGatewayTypes: the records of the SMS gateway: one gateway's
// settings and one queued message part.
#pragma once

#include <cstdint>
#include <string>

#include "platform/VclBase.h"

namespace gs {

enum TSMSGatewayType : uint8_t { smsgtGSM = 0, smsgtHTTP = 1 };

namespace SMSGatewayTypes {
// What a queued part holds; a PDU is all there is.
enum TSMSType : uint8_t { tsmsPDU = 0 };
}  // namespace SMSGatewayTypes

struct TSMSGatewayStruct {
  std::string ID;  // compared exactly
  bool Disabled = false;
  TSMSGatewayType Type_ = smsgtGSM;
  std::string Desc;
  std::string COMURL;  // the modem's device, or the HTTP request's template
  std::string ATInit;
  std::string SMSCenter;
  std::string PIN;
  std::string FromRewrite;
  std::string ClientCert;
};

struct TSMSStruct {
  SMSGatewayTypes::TSMSType Type_ = SMSGatewayTypes::tsmsPDU;
  std::string Data;  // SMS-SUBMIT PDU, hexadecimal
  std::string Number;
  std::string Sender;     // notices go here; empty: none
  std::string MultiData;  // the whole text of a split message
  TDateTime Time = 0;     // submitted
  int32_t Warning = 0;    // delay notices sent
  std::string MsgID;
  std::string AuthID;
  std::string Name;
  int32_t SeqNum = 0;  // 0: a single part; else from 1
  std::string UID;     // shared by the parts of one message
  std::string _FileName;  // the queue file while handled; not stored
};

}  // namespace gs
