// Sender rewriting: the address forms, a forward and back through two
// forwarders, the checks on addresses that come back from outside, BATV tags,
// and SRS0 addresses written by Debian's srs program.
#include <gtest/gtest.h>

#include <string>

#include "platform/ProcessSpawn.h"
#include "security/SPFSRSUnit.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// The secret behind most of the hashes here. SRSForward wraps a sender into an SRS0 address and an
// SRS0 address into an SRS1, ParseSRSAddress splits either one into its fields, and
// SRSReverseAddress unwraps it without looking at the hash. SRSVerifiedReverse unwraps too, but
// first wants a hash made with the given secret and a stamp no older than the given number of
// days. It takes today's day as an argument, so a test can fix the date.
constexpr char kSecret[] = "s3cret";

// A leading "<" is skipped, the letters match in either case, and the fifth character must be "=",
// "+" or "-". "SRS0=" passes with nothing behind it, so a true result doesn't promise that the
// address has its fields.
TEST(SPFSRSUnitTest, RecognisesSRSAddressesByTheirFirstFiveCharacters) {
  const struct {
    const char* address;
    bool srs;
  } cases[] = {
      {"srs0=hash=AA=d=l@f", true}, {"SRS1+x=y@z", true},  {"Srs0-a@b", true},       {"<SRS0=h=AA=d=l@f>", true},
      {"SRS2=hash@f", false},       {"SRS0.hash@f", false}, {"SRS0", false},         {"SRS0=", true},
      {"user@example.com", false},  {"", false},           {"XRS0=h=AA=d=l@f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSRSAddress(c.address), c.srs) << c.address;
}

// A stamp holds ten bits, five to a character, in the alphabet A-Z then 2-7: 33 = 1 * 32 + 1 gives
// "BB" and 1023 = 31 * 32 + 31 gives "77". A day outside 0 to 1023 is not wrapped but gives an
// empty stamp, so the caller has to reduce it first.
TEST(SPFSRSUnitTest, DayStampsAreTwoBase32Characters) {
  EXPECT_EQ(SRSTimeStamp(0), "AA");
  EXPECT_EQ(SRSTimeStamp(33), "BB");
  EXPECT_EQ(SRSTimeStamp(1023), "77");
  EXPECT_EQ(SRSTimeStamp(1024), "");
  EXPECT_EQ(SRSTimeStamp(-1), "");
  for (int64_t day : {0, 33, 500, 1023}) EXPECT_EQ(SRSStampDay(SRSTimeStamp(day)), day);
  // Reading back ignores case. "1" is not in the alphabet and three characters are one too many;
  // both give -1, which can't be mistaken for day 0.
  EXPECT_EQ(SRSStampDay("bb"), 33);
  EXPECT_EQ(SRSStampDay("A1"), -1);
  EXPECT_EQ(SRSStampDay("AAA"), -1);
}

TEST(SPFSRSUnitTest, ForwardsThroughTwoForwardersAndReversesBack) {
  const std::string stamp = SRSTimeStamp(SRSToday());
  // The hash covers the stamp, the sender's domain and the local part joined to the first
  // forwarder's domain, so a change to one of them needs a new hash.
  const std::string hash = SRSHash(kSecret, stamp, "example.com", "alice@fwd.example");
  ASSERT_EQ(hash.size(), 16u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string srs0 = SRSForward(kSecret, "<alice@example.com>", "fwd.example");
  EXPECT_EQ(srs0, "<SRS0+" + hash + "=" + stamp + "=example.com=alice@fwd.example>");
  // The second forwarder has another secret, yet the hash in the SRS1 address is still the first
  // one's: SRS1 copies it and adds the first forwarder's domain.
  const std::string srs1 = SRSForward("other", srs0, "next.example");
  EXPECT_EQ(srs1, "<SRS1+fwd.example=" + hash + "=" + stamp + "=example.com=alice@next.example>");
  // An SRS1 address keeps its local part through a third forwarder.
  EXPECT_EQ(SRSForward(kSecret, srs1, "third.example"),
            "<SRS1+fwd.example=" + hash + "=" + stamp + "=example.com=alice@third.example>");

  // With true the SRS1 goes straight back to the sender; with false it goes back one hop, to the
  // SRS0 address at the first forwarder.
  EXPECT_EQ(SRSReverseAddress(srs1, true), "<alice@example.com>");
  EXPECT_EQ(SRSReverseAddress(srs1, false), "<SRS0+" + hash + "=" + stamp + "=example.com=alice@fwd.example>");
  EXPECT_EQ(SRSReverseAddress(srs0, false), "<alice@example.com>");

  const int64_t today = SRSToday();
  EXPECT_EQ(SRSVerifiedReverse(kSecret, srs0, 21, today), "<alice@example.com>");
  // This passes although "other" made the SRS1, because the hash inside belongs to fwd.example and
  // was made with kSecret.
  EXPECT_EQ(SRSVerifiedReverse(kSecret, srs1, 21, today), "<alice@example.com>");
}

TEST(SPFSRSUnitTest, ParsesTheFieldsAndCutsThemToTheirWidths) {
  SRSAddressParts p;
  // The local part runs up to the "@", so the "=" in "bob=x" stays in it and starts no further
  // field.
  EXPECT_TRUE(ParseSRSAddress("SRS1-first.example=h4sh=BX=sender.example=bob=x@last.example", p));
  EXPECT_FALSE(p.IsSRS0);
  EXPECT_EQ(p.FirstForwarder, "first.example");
  EXPECT_EQ(p.Hash, "h4sh");
  EXPECT_EQ(p.TimeStamp, "BX");
  EXPECT_EQ(p.SenderDomain, "sender.example");
  EXPECT_EQ(p.LocalPart, "bob=x");
  EXPECT_EQ(p.Domain, "last.example");

  // A plain address returns false but still fills the local part and domain.
  EXPECT_FALSE(ParseSRSAddress("plain@example.com", p));
  EXPECT_EQ(p.LocalPart, "plain");
  EXPECT_EQ(p.Domain, "example.com");

  const std::string longDomain(200, 'd'), longLocal(100, 'l');
  // Fields that are too long are cut, not refused: the call still returns true.
  EXPECT_TRUE(ParseSRSAddress("SRS0=" + std::string(80, 'h') + "=" + std::string(20, 't') + "=" + longDomain + "=" +
                                  longLocal + "@" + longDomain,
                              p));
  EXPECT_EQ(p.Hash.size(), kSRSHashWidth);
  EXPECT_EQ(p.TimeStamp.size(), kSRSTimeStampWidth);
  EXPECT_EQ(p.SenderDomain.size(), kSRSDomainWidth);
  EXPECT_EQ(p.LocalPart.size(), kSRSLocalPartWidth);
  EXPECT_EQ(p.Domain.size(), kSRSDomainWidth);
}

TEST(SPFSRSUnitTest, AddressesFromOutsideComeBackOnlyWithOurHashAndAFreshStamp) {
  // Day 700 leaves room on both sides: the stamps from 22 days before to 2 days after stay within
  // 0 to 1023.
  const int64_t today = 700;
  const std::string stamp = SRSTimeStamp(today);
  // Builds the address by hand, because SRSForward stamps with the current day and this test needs
  // stamps of its own choosing.
  const auto srs0 = [&](const std::string& secret, const std::string& s) {
    return "SRS0=" + SRSHash(secret, s, "example.com", "alice@fwd.example") + "=" + s + "=example.com=alice@fwd.example";
  };
  EXPECT_EQ(SRSVerifiedReverse(kSecret, srs0(kSecret, stamp), 21, today), "<alice@example.com>");
  // The hash in upper case and the stamp in lower case still match (mail systems fold case).
  std::string folded = srs0(kSecret, stamp);
  // Positions 5 to 20 are the 16 characters of the hash, right after "SRS0=".
  for (size_t i = 5; i < 21; ++i) folded[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(folded[i])));
  EXPECT_EQ(SRSVerifiedReverse(kSecret, folded, 21, today), "<alice@example.com>");

  // The old, future and malformed stamps come with a hash that is right for them, so the stamp
  // check alone has to refuse them.
  const struct {
    const char* what;
    std::string address;
  } refused[] = {
      {"another secret's hash", srs0("guess", stamp)},
      {"a changed sender", "SRS0=" + SRSHash(kSecret, stamp, "example.com", "alice@fwd.example") + "=" + stamp +
                               "=example.com=mallory@fwd.example"},
      {"a stamp 22 days old", srs0(kSecret, SRSTimeStamp(today - 22))},
      {"a stamp from the future", srs0(kSecret, SRSTimeStamp(today + 2))},
      {"a stamp that is no stamp", "SRS0=" + SRSHash(kSecret, "1!", "example.com", "alice@fwd.example") +
                                       "=1!=example.com=alice@fwd.example"},
      {"an SRS1 of a chain begun elsewhere", "SRS1+fwd.example=" + SRSHash("theirs", stamp, "example.com",
                                                                           "alice@fwd.example") +
                                                 "=" + stamp + "=example.com=alice@next.example"},
      {"a plain address", "alice@example.com"},
  };
  for (const auto& r : refused) EXPECT_EQ(SRSVerifiedReverse(kSecret, r.address, 21, today), "") << r.what;
  // 21 days old is still inside the window, also across the stamp's wrap.
  EXPECT_EQ(SRSVerifiedReverse(kSecret, srs0(kSecret, SRSTimeStamp(today - 21)), 21, today), "<alice@example.com>");
  // The age is counted modulo 1024: from day 1020 to day 3 is 7 days, not -1017.
  EXPECT_EQ(SRSVerifiedReverse(kSecret, srs0(kSecret, SRSTimeStamp(1020)), 21, 3), "<alice@example.com>");
}

TEST(SPFSRSUnitTest, StripsBATVTagsOfNineAndTenCharacters) {
  const struct {
    const char* address;
    bool tagged;
    const char* plain;
  } cases[] = {
      {"<prvs=0123456789=Bob@Example.COM>", true, "<bob@example.com>"},
      {"PRVS=012345678=bob@example.com", true, "<bob@example.com>"},
      {"prvs=01234567=bob@example.com", false, ""},
      {"prvs=0123456789=", false, ""},
      {"bob@example.com", false, ""},
  };
  for (const auto& c : cases) {
    // The old value shows that a failed call empties the output instead of leaving it alone.
    std::string plain = "stale";
    EXPECT_EQ(BATVOriginalAddress(c.address, plain), c.tagged) << c.address;
    EXPECT_EQ(plain, c.plain) << c.address;
  }
}

TEST(SPFSRSUnitTest, ReadsTheFieldsOfAddressesThatTheSrsProgramWrites) {
  const std::string srs = test::FindTool("srs");
  // On a developer's machine a missing program skips the test; under CI it fails, so the check
  // can't drop out unnoticed.
  if (srs.empty()) {
    if (test::UnderCI()) FAIL() << "the srs program (Debian srs) is missing";
    GTEST_SKIP() << "the srs program (Debian srs) is missing";
  }
  for (const char* separator : {"=", "+", "-"}) {
    std::string out;
    ASSERT_EQ(RunProgram({srs, "--secret=abc", "--separator=" + std::string(separator), "--forward",
                          "--alias=fwd.example.net", "carol@sender.example"},
                         &out, 60000),
              0)
        << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    SRSAddressParts p;
    ASSERT_TRUE(ParseSRSAddress(out, p)) << out;
    EXPECT_TRUE(p.IsSRS0);
    EXPECT_EQ(p.TimeStamp, SRSTimeStamp(SRSToday())) << out;
    EXPECT_EQ(p.SenderDomain, "sender.example");
    EXPECT_EQ(p.LocalPart, "carol");
    EXPECT_EQ(p.Domain, "fwd.example.net");
    EXPECT_FALSE(p.Hash.empty());
    // The plain reverse ignores the hash and works, while the verified one refuses the same
    // address even with the same secret "abc".
    EXPECT_EQ(SRSReverseAddress(out, false), "<carol@sender.example>");
    // Its hash is not ours.
    EXPECT_EQ(SRSVerifiedReverse("abc", out, 21, SRSToday()), "");
  }
}

}  // namespace
}  // namespace gs
