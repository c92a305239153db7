// Unit AntiSpamUnit: the antispam score as the server shows it: the score
// held within its configured maximum and the breakdown text of the checks
// that scored a message ("SpamAssassin=5.20,Bypass=M").
#pragma once

#include <cstdint>
#include <string>

namespace gs {

struct TSMTPConnection;

// Breakdown texts are short strings.
inline constexpr size_t kSpamReasonTextMax = 255;

// The maximum score (ContentSecuritySettings().MaxSpamScore) when Score is
// above it, 0 when Score is negative, else Score; all in hundredths.
int32_t ClampSpamScore(int32_t Score);

// The breakdown of Reason (spam reason bits) and Bypass (bypass reason
// bits) for the message (Recipient -1) or one recipient (0-based): one item
// a reason, ","-separated, cut at 255 bytes.
void SpamReasonText(std::string& Text, uint16_t Reason, const TSMTPConnection& Connection, uint16_t Bypass,
                    int32_t Recipient);

}  // namespace gs
