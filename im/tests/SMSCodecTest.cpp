// The SMS PDU codec: numbers and addresses, septet packing, the alphabet,
// SUBMIT and DELIVER PDUs, the concatenation element, refused lengths, and
// both directions checked against python3-gammu.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "im/SMSClassUnit.h"
#include "im/tests/SMSOracle.h"
#include "platform/ProcessSpawn.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ZoneFixture.h"

namespace gs {
namespace {

using test::RunOracle;

// Two hex digits make one octet, so "00032A0301" gives the five octets of a concatenation element.
std::string Octets(const std::string& hex) { return HexToStr(hex, 2); }

TEST(SMSCodec, NumbersToAddresses) {
  struct {
    const char* Number;
    const char* Address;
    intptr_t Len;
    // 129 is 0x81, a number of unknown type, and 145 is 0x91, an international one.
    int32_t Type;
  } const cases[] = {
      {"12345", "2143F5", 5, 129},
      {"+123", "21F3", 3, 145},
      {"0012", "21", 2, 145},
      {"00", "00", 2, 129},
  };
  // Digits are swapped in pairs and an odd count is filled up with F, so "12345" becomes 21 43 F5
  // while Len stays 5. A leading "+" or "00" is cut and gives type 145; "00" with nothing after it
  // stays a plain number.
  for (const auto& c : cases) {
    std::string address;
    intptr_t len = -1;
    int32_t type = -1;
    TGSMSMSClass::GetNumberAddress(c.Number, address, len, type);
    EXPECT_EQ(address, c.Address) << c.Number;
    EXPECT_EQ(len, c.Len) << c.Number;
    EXPECT_EQ(type, c.Type) << c.Number;
  }
  // An empty number clears the address but leaves length and type as the caller had them, which
  // the odd starting values make visible.
  std::string address = "x";
  intptr_t len = 7;
  int32_t type = 9;
  TGSMSMSClass::GetNumberAddress("", address, len, type);
  EXPECT_EQ(address, "");
  EXPECT_EQ(len, 7);
  EXPECT_EQ(type, 9);

  EXPECT_EQ(TGSMSMSClass::GetAddressNumber("2143F5", 5, 0x81), "12345");
  EXPECT_EQ(TGSMSMSClass::GetAddressNumber("2143F5", 5, 0x91), "+12345");
  // A limit of 4 keeps the last four digits. With -1 the whole number stays and its "+" becomes
  // "00"; a number shorter than the limit comes back unchanged.
  EXPECT_EQ(NormalizeNumber("+1 (2) 3-45", 4), "2345");
  EXPECT_EQ(NormalizeNumber("+1 (2) 3-45", -1), "0012345");
  EXPECT_EQ(NormalizeNumber("12", 4), "12");
}

TEST(SMSCodec, SeptetPacking) {
  // Characters are packed seven bits each, lowest first: "h" is 68, and the low bit of "e" (65)
  // fills its top bit, which makes E8.
  EXPECT_EQ(StrToHex(TGSMSMSClass::Get7BitToOctets("hello")), "E8329BFD06");
  EXPECT_EQ(TGSMSMSClass::GetOctetsTo7bit(Octets("E8329BFD06"), 5), "hello");
  // Eight characters fill seven octets exactly, and come back whole.
  const std::string eight = "abcdefgh";
  // Seven characters need seven octets too (49 bits), so the reader has to be told the septet
  // count; the octets alone cannot tell seven from eight.
  EXPECT_EQ(TGSMSMSClass::Get7BitToOctets(eight).size(), 7u);
  EXPECT_EQ(TGSMSMSClass::GetOctetsTo7bit(TGSMSMSClass::Get7BitToOctets(eight), 8), eight);
  std::string all;
  for (int i = 0; i < 128; ++i) all += static_cast<char>(i);
  EXPECT_EQ(TGSMSMSClass::GetOctetsTo7bit(TGSMSMSClass::Get7BitToOctets(all), 128), all);
}

TEST(SMSCodec, Alphabet) {
  EXPECT_EQ(GSMToText("\x1B\x65"), "\xE2\x82\xAC");
  // An escape pair outside the extension table loses its second code and keeps the escape, while
  // an escape at the very end is dropped. The literals are split because "\x41B" would be read as
  // one hex escape.
  EXPECT_EQ(GSMToText("\x1B\x41" "B"), "\x1B" "B");
  EXPECT_EQ(GSMToText("a\x1B"), "a");
  // The explicit length is needed because the first code is 00, which would otherwise end the
  // string.
  EXPECT_EQ(GSMToText(std::string("\x00\x02\x09\x11", 4)), "@$\xC3\xA7_");
  EXPECT_TRUE(IsGSMCompatible("Hello, world!\r\n", ""));
  EXPECT_FALSE(IsGSMCompatible("a$b", ""));
  // The second argument lists characters to accept in addition, here the "$" refused just above.
  EXPECT_TRUE(IsGSMCompatible("a$b", "$"));
  EXPECT_EQ(TextToGSM("a@b$_["), std::string("a\x00" "b\x02\x11[", 6));
  EXPECT_EQ(FindGSMCode(u'\u0394'), 0x10);
  EXPECT_EQ(FindGSMCode(u'['), -1);
}

// A new object for each call matters, since GetPDU changes DCS and UDHI in the object it works on.
// A refused number gives an empty string.
std::string Submit(const std::string& number, const std::string& data, int32_t dcs, const std::string& udh = "") {
  TGSMSMSClass sms;
  sms.Number = number;
  sms.Data = data;
  sms.DCS = dcs;
  sms.UDH = udh;
  return sms.GetPDU();
}

TEST(SMSCodec, SubmitPDUs) {
  // In order: 00 no service centre, 11 SUBMIT with relative validity, 00 reference, 05 81 2143F5
  // address, 00 protocol, 00 coding, A7 validity, 05 septets, then the packed text.
  EXPECT_EQ(Submit("12345", "hello", 0), "00110005812143F50000A705E8329BFD06");
  // "@" and "$" go as their GSM codes; with "[" the text goes as it stands.
  EXPECT_EQ(Submit("1", "@$", 0), "0011000181F10000A7020001");
  // Unconverted, "@" is 40 and "[" is 5B, which pack to C0 2D; converted, "@" would have been 00.
  EXPECT_EQ(Submit("1", "@[", 0), "0011000181F10000A702C02D");

  TGSMSMSClass sms;
  sms.Number = "+4930";
  sms.Data = "\xC3\xA9t\xC3\xA9";  // UTF-8 text switches to UCS-2
  sms.DCS = 0;
  // The length octet counts octets in UCS-2, so three characters give 06, not 03.
  EXPECT_EQ(sms.GetPDU(), "001100049194030008A70600E9007400E9");
  EXPECT_EQ(sms.DCS, 8);

  // A header makes UDHI and fills the septets it occupies.
  sms = TGSMSMSClass();
  sms.Number = "1";
  sms.Data = "hi";
  sms.DCS = 0;
  // UDH leaves out its own length octet. With that octet the header takes 6 octets or 48 bits, so
  // one fill bit follows and the text starts after seven septets.
  sms.UDH = Octets("00032A0301");
  const std::string pdu = sms.GetPDU();
  EXPECT_TRUE(sms.UDHI);
  // 51 is the usual 11 with the header flag 40 added.
  EXPECT_EQ(pdu.substr(0, 4), "0051");
  TGSMSMSClass back;
  ASSERT_TRUE(back.SetPDU(pdu));
  EXPECT_EQ(back.Data, "hi");
  EXPECT_EQ(back.UDH, sms.UDH);
}

// The address field holds twenty digits; a longer number is refused rather
// than sent with a length octet that reads back as another number.
TEST(SMSCodec, SubmitRefusesNumbersPastTheAddressField) {
  const std::string twenty(20, '7');
  const std::string pdu = Submit("+" + twenty, "hi", 0);
  TGSMSMSClass back;
  ASSERT_TRUE(back.SetPDU(pdu));
  EXPECT_EQ(back.Number, "+" + twenty);
  EXPECT_EQ(Submit(twenty + "7", "hi", 0), "");
  EXPECT_EQ(Submit("00" + twenty + "7", "hi", 0), "");
  // 256 digits would wrap to 00 in a one-octet length.
  EXPECT_EQ(Submit(std::string(256, '1'), "hi", 0), "");
}

// Time stamps are converted to local time, so these tests choose the zone instead of taking the
// machine's.
class SMSCodecZone : public test::ZoneTest {};

TEST_F(SMSCodecZone, DeliverPDUAndTimeStamps) {
  UseZone("UTC");
  TGSMSMSClass sms;
  // A PDU with service centre length 00 must clear a value left from earlier use.
  sms.SMSC = "old";
  ASSERT_TRUE(sms.SetPDU("0004058121" "43F50000" "21404131628080" "05E8329BFD06"));
  EXPECT_EQ(sms.MessageType, TSMSType::smstDeliver);
  EXPECT_EQ(sms.Number, "12345");
  EXPECT_EQ(sms.DCS, 0);
  EXPECT_EQ(sms.Data, "hello");
  EXPECT_EQ(sms.SMSC, "");
  // 13:26:08 at +2 hours is 11:26:08 UTC.
  EXPECT_NEAR(sms.TimeStamp, At(2012, 4, 14, 11, 26, 8), 1e-6);
  // The zone octet counts quarter hours with swapped digits, and bit 3 is the sign: 4A is minus 24
  // quarters, so 13:26:08 at -6 hours is 19:26:08 UTC.
  EXPECT_NEAR(TGSMSMSClass::GetTimeStamp("2140413162804A"), At(2012, 4, 14, 19, 26, 8), 1e-6);
  // Same zone as the server, in summer and in winter: the stamp as it stands.
  UseZone("Europe/Berlin");
  EXPECT_NEAR(TGSMSMSClass::GetTimeStamp("21404131628080"), At(2012, 4, 14, 13, 26, 8), 1e-6);
  EXPECT_NEAR(TGSMSMSClass::GetTimeStamp("21104131628040"), At(2012, 1, 14, 13, 26, 8), 1e-6);
  // An impossible month gives the present time.
  const TDateTime now = NowLocal();
  // The tolerance is one minute because the clock runs on between the two readings.
  EXPECT_NEAR(TGSMSMSClass::GetTimeStamp("21314131628080"), now, 1.0 / 1440);
}

TEST(SMSCodec, ConcatenationElement) {
  TGSMSMSClass sms;
  // Element 00, three octets long: reference 2A (42), three parts, part 1.
  sms.UDH = Octets("00032A0301");
  TSMSSAR sar;
  ASSERT_TRUE(sms.ParseUDHSAR(sar));
  EXPECT_EQ(sar.Len, 3);
  EXPECT_EQ(sar.Ref, 42);
  EXPECT_EQ(sar.DataLen, 3);
  EXPECT_EQ(sar.Index, 1);
  EXPECT_EQ(sar.Pos, 1);
  // Without the leading 00 no such element is found, and the failed parse also clears the 42 read
  // before.
  sms.UDH = Octets("032A0301");
  EXPECT_FALSE(sms.ParseUDHSAR(sar));
  EXPECT_EQ(sar.Ref, 0);
  sms.UDH = Octets("0804000102FF");  // a 16-bit reference element is not this one
  EXPECT_FALSE(sms.ParseUDHSAR(sar));
}

TEST(SMSCodec, AlphanumericOriginator) {
  TGSMSMSClass sms;
  // Type D0 marks a name packed in septets. Its length 0D counts half octets: 13 of them hold 52
  // bits, enough for seven characters.
  ASSERT_TRUE(sms.SetPDU("00040DD053F41B2EA3E1010000422092329585000161"));
  EXPECT_EQ(sms.Number, "Shop24x");
  EXPECT_EQ(sms.Data, "a");
}

// Each length field claiming more octets than the PDU holds is refused.
TEST(SMSCodec, ForgedLengthsRefused) {
  const char* const refused[] = {
      "09914477",                                             // service centre information
      "00040F812143F5",                                       // originator address
      "0004058121" "43F50000" "21404131628080" "0AE8329BFD06",  // 7-bit user data
      "0004058121" "43F50004" "21404131628080" "0501020304",    // 8-bit user data
      "0044058121" "43F50004" "21404131628080" "0306000102",    // header beyond the user data
      "0044058121" "43F50000" "21404131628080" "020900",        // header beyond the 7-bit data
  };
  // For example, 0F claims 15 digits or eight octets where three follow, and 0A claims ten septets
  // or nine octets where five follow.
  for (const char* pdu : refused) {
    TGSMSMSClass sms;
    EXPECT_FALSE(sms.SetPDU(pdu)) << pdu;
  }
  // A PDU that merely stops early reads empty fields.
  TGSMSMSClass sms;
  EXPECT_TRUE(sms.SetPDU("000405812143F5"));
  EXPECT_EQ(sms.Number, "12345");
  EXPECT_EQ(sms.Data, "");
  EXPECT_TRUE(sms.SetPDU("zz"));
}

// ---- python3-gammu as the second opinion ------------------------------------

TEST(SMSCodecOracle, OurSubmitPDUsDecodeThere) {
  GS_REQUIRE_GAMMU();
  struct {
    const char* Number;
    std::string Data;
    int32_t DCS;
    std::string UDH;
    const char* Text;  // as the peer reads it (UTF-8)
    int Class;
  } const cases[] = {
      {"+491701234567", "Hello, world!", 0, "", "Hello, world!", -1},
      {"12345", "a@b$c_", 0x11, "", "a@b$c_", 1},
      {"004930", "\xC3\xBC" "ber \xE2\x82\xAC \xF0\x9F\x98\x80", 0, "", "\xC3\xBC" "ber \xE2\x82\xAC \xF0\x9F\x98\x80", -1},
      {"5551234", "part two of three", 0, Octets("00032A0302"), "part two of three", -1},
      {"5551234", "\xD0\x9F\xD1\x80", 8, Octets("00032A0303"), "\xD0\x9F\xD1\x80", -1},
      {"777", std::string("\x00\xFF\x10", 3), 0x16, Octets("00030F0201"), "", 2},
  };
  std::vector<std::string> pdus;
  for (const auto& c : cases) pdus.push_back(Submit(c.Number, c.Data, c.DCS, c.UDH));
  // All PDUs go to the peer in one run, and rows are matched to cases by position.
  const auto rows = RunOracle([&] {
    std::vector<std::string> a = {"decode"};
    a.insert(a.end(), pdus.begin(), pdus.end());
    return a;
  }());
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = rows[i];
    ASSERT_EQ(r.size(), 8u) << pdus[i];
    // A leading "00" was sent as the international type, so the peer reports "+".
    EXPECT_EQ(r[0], TGSMSMSClass::FormatNumber(std::string(c.Number).starts_with("00")
                                                   ? "+" + std::string(c.Number).substr(2)
                                                   : c.Number))
        << pdus[i];
    // Coding bits of 4 mean 8-bit data, compared as raw octets; 0x16 is such a case.
    EXPECT_EQ(r[1], StrToHex((c.DCS & 12) == 4 ? c.Data : std::string(c.Text))) << pdus[i];
    EXPECT_EQ(std::stoi(r[2]), c.Class) << pdus[i];
    if (c.UDH.empty()) {
      EXPECT_EQ(r[4], "") << pdus[i];
    } else {
      // The peer's header starts with the length octet that UDH leaves out.
      EXPECT_EQ(r[4], StrToHex(std::string(1, static_cast<char>(c.UDH.size())) + c.UDH)) << pdus[i];
      EXPECT_EQ(std::stoi(r[5]), static_cast<uint8_t>(c.UDH[2])) << pdus[i];
      EXPECT_EQ(std::stoi(r[6]), static_cast<uint8_t>(c.UDH[3])) << pdus[i];
      EXPECT_EQ(std::stoi(r[7]), static_cast<uint8_t>(c.UDH[4])) << pdus[i];
    }
  }
}

TEST(SMSCodecOracle, TheirDeliverPDUsDecodeHere) {
  GS_REQUIRE_GAMMU();
  const auto rows = RunOracle({"encode"});
  // Without a minimum, an empty answer would pass the loop unchecked.
  ASSERT_GE(rows.size(), 8u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 4u);
    TGSMSMSClass sms;
    ASSERT_TRUE(sms.SetPDU(r[0])) << r[0];
    EXPECT_EQ(sms.MessageType, TSMSType::smstDeliver) << r[0];
    EXPECT_EQ(sms.SMSC, "+4912345678") << r[0];
    EXPECT_EQ(sms.Number, r[1]) << r[0];
    EXPECT_EQ(StrToHex(sms.Data), r[2]) << r[0];
    EXPECT_EQ(sms.UDHI, !r[3].empty()) << r[0];
    if (!r[3].empty()) {
      EXPECT_EQ(StrToHex(sms.UDH), r[3].substr(2)) << r[0];
      TSMSSAR sar;
      EXPECT_TRUE(sms.ParseUDHSAR(sar)) << r[0];
      // The length octet comes first here, so the reference is at index 3, not 2 as in UDH.
      EXPECT_EQ(sar.Ref, static_cast<uint8_t>(Octets(r[3])[3])) << r[0];
    }
  }
}

}  // namespace
}  // namespace gs
