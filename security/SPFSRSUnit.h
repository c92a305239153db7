// Unit SPFSRSUnit: the envelope-sender forms of forwarded mail (SRS0 and
// SRS1 addresses with a base32 day stamp and a 16-digit MD5 hash), their
// reversal for bounces, and the BATV tag ("prvs=") stripped from a sender.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// Widths of the parsed fields (longer text is cut).
inline constexpr size_t kSRSLocalPartWidth = 63;
inline constexpr size_t kSRSDomainWidth = 127;
inline constexpr size_t kSRSTimeStampWidth = 15;
inline constexpr size_t kSRSHashWidth = 63;
// The age of a day stamp that a bounce may still carry, by default.
inline constexpr int32_t kSRSDefaultMaxAgeDays = 21;

struct SRSAddressParts {
  bool IsSRS0 = false;
  // Plain address: its local part; SRS address: that of the sender it stands for.
  std::string LocalPart;
  // The domain after "@" (for an SRS address, the forwarder's that issued the SRS0 form).
  std::string Domain;
  std::string SenderDomain;
  std::string TimeStamp;
  std::string Hash;
  // SRS1: the first forwarder's domain.
  std::string FirstForwarder;
};

// Longer than four characters, "SRS" in any case, then "0" or "1", then "=", "+" or "-".
bool IsSRSAddress(const std::string& Address);
// Fills Parts (also for a plain address); True for an SRS address.
bool ParseSRSAddress(const std::string& Address, SRSAddressParts& Parts);
// A plain address becomes SRS0, SRS0 becomes SRS1 (no new hash), SRS1 keeps
// its local part; the result is bracketed.
std::string SRSForward(const std::string& Secret, const std::string& Address, const std::string& ForwarderDomain);
// The address an SRS address stands for, bracketed; with Recursive, a
// result that is again an SRS address is reversed once more. Checks nothing:
// SRSVerifiedReverse is the form for addresses from outside.
std::string SRSReverseAddress(const std::string& Address, bool Recursive);
// True for a "prvs=" tagged address; Plain gets the bracketed, lower-case
// address behind the tag. The tag is not checked.
bool BATVOriginalAddress(const std::string& Address, std::string& Plain);
// The first 16 lower-case hex digits of the MD5 of Secret, the stamp (upper
// case), Domain, LocalPartAndForwarder and Secret.
std::string SRSHash(const std::string& Secret, const std::string& DayStamp, const std::string& Domain,
                    const std::string& LocalPartAndForwarder);

// Two base32 characters for a day number of 0 to 1023; '' otherwise.
std::string SRSTimeStamp(int64_t Day);
// Today's day number modulo 1024 (whole days since 1970-01-01 UTC).
int64_t SRSToday();
// The day number of a stamp (either case); -1 when it is not two base32 characters.
int64_t SRSStampDay(const std::string& Stamp);

// The reversal of an address arriving from outside: its hash must be ours
// under Secret (compared in constant time) and its stamp at most MaxAgeDays
// old on day Today; an SRS1 address is checked through the SRS0 hash it
// carries, so only a chain that began here comes back. A second level is
// reversed only when it passes the same checks. '' when the address fails.
std::string SRSVerifiedReverse(const std::string& Secret, const std::string& Address, int32_t MaxAgeDays,
                               int64_t Today);

}  // namespace gs
