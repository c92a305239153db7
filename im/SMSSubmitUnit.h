// Unit SMSSubmitUnit: every text message the server sends starts here as a
// submission request, a list of name=value pairs joined by "&" (number,
// text, sender, ...). The submitter is checked against the SMS users and
// accounts, the gateway named is checked, the outgoing copies are made, the
// text goes to the sender's phone when that phone sends SMS itself, and
// otherwise it is split into parts, each encoded as a PDU and queued as one
// queue file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gs {

inline constexpr const char* kSMSOutboxGateway = "Outbox";

enum class TSMSEncoding : uint8_t { se7Bit, se8Bit, seUCS2 };

// The DCS bits each encoding adds.
inline constexpr int32_t kSMSDCS8Bit = 4;
inline constexpr int32_t kSMSDCSUCS2 = 8;
inline constexpr int32_t kSMSDCSAlphabetMask = 12;
// The one-byte part count of the concatenation element.
inline constexpr size_t kSMSMaxParts = 255;

struct TSMSSplit {
  std::vector<std::string> Parts;  // UTF-8 text, or raw bytes for 8-bit
  TSMSEncoding Encoding = TSMSEncoding::se7Bit;
};

// Cuts Text into the parts to send with UDH (the request's user data header,
// without its length byte). Binary: Text is 8-bit data. MaxMsgs: the most
// parts to send (0: no limit; 1: never split). No parts when the header
// leaves no room or the text needs more parts than the concatenation
// element can count.
TSMSSplit SplitMessage(const std::string& Text, const std::string& UDH, bool Binary, int32_t MaxMsgs);

// The reply address element for Number; "" when the number is too long for
// an address field.
std::string ReplyAddressElement(const std::string& Number);

// Handles one request; true when it was queued or handed to the sender's
// phone. Internal: made by the server itself (exempt from the
// require-authentication setting). FromServer: handed on by the SMS service
// from the server's own "SMSHTTP" request, which vouches for its user; only
// such a request or an Internal one may say "authenticated".
bool SubmitSMSRequest(const std::string& Params, bool Internal, bool FromServer = false);

}  // namespace gs
