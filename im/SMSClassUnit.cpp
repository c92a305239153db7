/*
 * Converts short messages between readable fields and the hex PDU strings a GSM modem exchanges,
 * and drives such a modem with AT commands over a serial port. GetPDU builds the string from the
 * message's fields and SetPDU fills the fields from one; both rest on the alphabet, number and
 * septet helpers above them. In the driver each command is a WriteData followed by a ReadData,
 * which leaves the answer in Response for the checks after it. Initialize opens the port and
 * InitDevice then puts the modem in PDU mode, so both must succeed before messages are sent or
 * listed.
 */
#include "im/SMSClassUnit.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "mime/MimeUnitTimeZone.h"
#include "platform/DateTimeCore.h"

namespace gs {

// The index is the septet code and the value its UTF-16 character. Code 0x1B maps to itself
// because it is the escape, which GSMToText handles before it looks here.
const char16_t GSMAlphabet[128] = {
    u'@',    u'\u00A3', u'$',     u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',
    u'\u00F2', u'\u00E7', u'\n',    u'\u00D8', u'\u00F8', u'\r',    u'\u00C5', u'\u00E5',
    u'\u0394', u'_',     u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',
    u'\u03A3', u'\u0398', u'\u039E', u'\u001B', u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',
    u' ',    u'!',     u'"',     u'#',     u'\u00A4', u'%',     u'&',     u'\'',
    u'(',    u')',     u'*',     u'+',     u',',     u'-',     u'.',     u'/',
    u'0',    u'1',     u'2',     u'3',     u'4',     u'5',     u'6',     u'7',
    u'8',    u'9',     u':',     u';',     u'<',     u'=',     u'>',     u'?',
    u'\u00A1', u'A',     u'B',     u'C',     u'D',     u'E',     u'F',     u'G',
    u'H',    u'I',     u'J',     u'K',     u'L',     u'M',     u'N',     u'O',
    u'P',    u'Q',     u'R',     u'S',     u'T',     u'U',     u'V',     u'W',
    u'X',    u'Y',     u'Z',     u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',
    u'\u00BF', u'a',     u'b',     u'c',     u'd',     u'e',     u'f',     u'g',
    u'h',    u'i',     u'j',     u'k',     u'l',     u'm',     u'n',     u'o',
    u'p',    u'q',     u'r',     u's',     u't',     u'u',     u'v',     u'w',
    u'x',    u'y',     u'z',     u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0',
};

namespace {

// Bits 4 to 6 of an address type give the kind of number: 145 is 0x91, kind 1, and 129 is 0x81,
// kind 0. GetAddressNumber and SetPDU put a plus sign before kind 1 only.
constexpr int kTypeInternational = 145;
constexpr int kTypeUnknown = 129;
constexpr int kAlphabetMask = 12;
constexpr int kAlphabet7Bit = 0;
constexpr int kAlphabet8Bit = 4;
constexpr int kAlphabetUCS2 = 8;
constexpr uint8_t kValidity24Hours = 0xA7;
// The destination address holds at most ten octets of digits.
constexpr size_t kMaxAddressOctets = 10;

// The escape extension: code after 0x1B and the character it stands for.
struct TGSMExtension {
  uint8_t Code;
  char16_t Char;
};
constexpr TGSMExtension kExtensions[] = {
    {0x0A, u'\u000C'}, {0x14, u'^'}, {0x28, u'{'}, {0x29, u'}'}, {0x2F, u'\\'},
    {0x3C, u'['},      {0x3D, u'~'}, {0x3E, u']'}, {0x40, u'|'}, {0x65, u'\u20AC'},
};

// Semi-octets swapped back in pairs: "2143F5" gives "12345F".
std::string SwapPairs(const std::string& s) {
  std::string out = s;
  for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  return out;
}

// Reads a PDU's octets; past the end every octet reads 0.
class TOctetReader {
public:
  // Keeps a reference to the hex string, which must outlive the reader. An odd digit at the end is
  // not counted as an octet.
  explicit TOctetReader(const std::string& hex) : FHex(hex), FCount(hex.size() / 2) {}
  size_t Left() const { return FPos < FCount ? FCount - FPos : 0; }
  size_t Pos() const { return FPos; }
  void Seek(size_t pos) { FPos = pos; }
  void Skip(size_t n) { FPos += n; }
  // The position moves on even past the end, so Left stays 0 and a caller that needs real data has
  // to compare lengths with Left first.
  uint8_t Octet() {
    if (FPos >= FCount) {
      ++FPos;
      return 0;
    }
    const uint8_t v = static_cast<uint8_t>(HexCharValue(FHex[2 * FPos]) * 16 + HexCharValue(FHex[2 * FPos + 1]));
    ++FPos;
    return v;
  }
  // The next n octets as hex digits (upper case, as given) and as bytes.
  std::string Hex(size_t n) {
    // Near the end the result is shorter than n octets, yet the position still advances by the
    // full n.
    const size_t from = std::min(FPos, FCount), to = std::min(FPos + n, FCount);
    FPos += n;
    std::string out = FHex.substr(2 * from, 2 * (to - from));
    for (char& c : out)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  std::string Bytes(size_t n) {
    std::string out;
    for (size_t i = 0; i < n && FPos < FCount; ++i) out += static_cast<char>(Octet());
    return out;
  }

private:
  const std::string& FHex;
  size_t FCount;
  size_t FPos = 0;
};

std::string UTF16BEToUTF8(const std::string& bytes) { return WideToStr(RawToWideString(bytes, true), false); }

}  // namespace

// ---- the alphabet -------------------------------------------------------------

std::string GSMToText(const std::string& codes) {
  // Each input byte is one unpacked septet with its top bit ignored. The bytes 1B 65 take the
  // extension table and give the euro sign, while 65 alone is the letter e.
  std::u16string wide;
  wide.reserve(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(codes[i]) & 0x7F;
    if (c != 0x1B) {
      wide += GSMAlphabet[c];
      continue;
    }
    if (i + 1 >= codes.size()) break;  // an escape at the very end is dropped
    const uint8_t next = static_cast<uint8_t>(codes[++i]) & 0x7F;
    char16_t ch = u'\u001B';  // an unknown extension keeps the escape, drops the code
    for (const auto& e : kExtensions)
      if (e.Code == next) ch = e.Char;
    wide += ch;
  }
  return WideToStr(wide, false);
}

// True when each byte means the same in ASCII and in the GSM table, or is listed in allowed. The
// letter A is 65 in both, but the dollar sign is 36 in ASCII and 2 in GSM, so it passes only
// through allowed. The decoders also use this to skip a conversion that would change nothing.
bool IsGSMCompatible(const std::string& text, const std::string& allowed) {
  for (char c : text) {
    const uint8_t b = static_cast<uint8_t>(c);
    // ESC is no character of its own: in 7-bit text it escapes to the
    // extension table and changes or eats the code after it.
    if (b == 0x1B) return false;
    if (b < 128 && GSMAlphabet[b] == b) continue;
    if (allowed.find(c) != std::string::npos) continue;
    return false;
  }
  return true;
}

int FindGSMCode(char16_t c) {
  for (int i = 0; i < 128; ++i)
    if (GSMAlphabet[i] == c) return i;
  return -1;
}

// Replaces byte for byte, so the length stays the same: the dollar sign becomes 2, the underscore
// 0x11 and the at sign 0. The result can therefore hold NUL bytes and must not be handled as a C
// string. Bytes without a GSM code stay as they are.
std::string TextToGSM(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (b >= 128 || GSMAlphabet[b] == b) continue;
    const int code = FindGSMCode(b);
    if (code >= 0) c = static_cast<char>(code);
  }
  return out;
}

// ---- numbers --------------------------------------------------------------------

std::string TGSMSMSClass::FormatNumber(const std::string& number) {
  std::string out;
  for (char c : number)
    if (c == '+' || (c >= '0' && c <= '9')) out += c;
  return out;
}

std::string TGSMSMSClass::ExpandIntNumber(const std::string& number) {
  if (!number.empty() && number[0] == '+') return "00" + number.substr(1);
  return number;
}

// Brings numbers to a comparable form by keeping only their last maxNumberLen characters. With 9,
// "+49 170-1234567" becomes "00491701234567" and then "701234567". A negative limit keeps the
// whole number, and 0 gives an empty string.
std::string TGSMSMSClass::NormalizeNumber(const std::string& number, int32_t maxNumberLen) {
  std::string out = ExpandIntNumber(FormatNumber(number));
  if (maxNumberLen >= 0 && out.size() >= static_cast<size_t>(maxNumberLen))
    out = out.substr(out.size() - static_cast<size_t>(maxNumberLen));
  return out;
}

// For "+12345" the type is 145, addrLen is 5 and the address is "2143F5": the F fills the last
// octet and is not counted in the length. An empty number leaves addrLen and addrType untouched,
// so the caller must set them beforehand, as GetPDU does.
void TGSMSMSClass::GetNumberAddress(const std::string& number, std::string& address, intptr_t& addrLen,
                                    int32_t& addrType) {
  address.clear();
  if (number.empty()) return;
  std::string n = number;
  if (n.size() >= 3 && n.compare(0, 2, "00") == 0) n = "+" + n.substr(2);
  if (n[0] == '+') {
    n.erase(0, 1);
    addrType = kTypeInternational;
  } else {
    addrType = kTypeUnknown;
  }
  addrLen = static_cast<intptr_t>(n.size());
  if (n.size() % 2) n += 'F';
  address = SwapPairs(n);
}

std::string TGSMSMSClass::GetAddressNumber(const std::string& address, intptr_t addrLen, int32_t addrType) {
  // Kind 5 is a sender name packed in septets instead of digits. Its length still counts half
  // octets of 4 bits, so a length of 7 is 28 bits, or 4 characters.
  const int kind = (addrType >> 4) & 7;
  if (kind == 5) {
    const std::string text = GetOctetsTo7bit(HexToStr(address, 2), addrLen * 4 / 7);
    return IsGSMCompatible(text, "") ? text : GSMToText(text);
  }
  std::string out = SwapPairs(address);
  // Cutting to the digit count removes the F that fills up an odd number.
  if (addrLen >= 0 && out.size() > static_cast<size_t>(addrLen)) out.resize(static_cast<size_t>(addrLen));
  if (kind == 1) out = "+" + out;
  return out;
}

// ---- septets --------------------------------------------------------------------

std::string TGSMSMSClass::Get7BitToOctets(const std::string& msg) {
  std::string out;
  out.reserve((msg.size() * 7 + 7) / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : msg) {
    acc |= static_cast<uint32_t>(static_cast<uint8_t>(c) & 0x7F) << bits;
    bits += 7;
    while (bits >= 8) {
      out += static_cast<char>(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out += static_cast<char>(acc & 0xFF);
  return out;
}

// The reverse of Get7BitToOctets. The septet count in len is needed because octets alone are
// ambiguous: 7 characters fill 7 octets, which unpack to 8 septets, and the extra zero would read
// as an at sign. A negative len keeps them all.
std::string TGSMSMSClass::GetOctetsTo7bit(const std::string& msg, intptr_t len) {
  std::string out;
  out.reserve(msg.size() * 8 / 7 + 1);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < msg.size(); ++i) {
    acc |= static_cast<uint32_t>(static_cast<uint8_t>(msg[i])) << bits;
    bits += 8;
    while (bits >= 7) {
      out += static_cast<char>(acc & 0x7F);
      acc >>= 7;
      bits -= 7;
    }
  }
  if (len >= 0 && out.size() > static_cast<size_t>(len)) out.resize(static_cast<size_t>(len));
  return out;
}

// ---- time stamps ------------------------------------------------------------------

TDateTime TGSMSMSClass::GetTimeStamp(const std::string& stamp) {
  // Each octet holds two decimal digits, units first.
  auto field = [&](size_t k) {
    // A digit pair missing from a short stamp reads as 0. A missing month or day then fails the
    // date check below, and the current local time is returned.
    if (2 * k + 1 >= stamp.size()) return 0;
    return HexCharValue(stamp[2 * k + 1]) * 10 + HexCharValue(stamp[2 * k]);
  };
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(2000 + field(0), field(1), field(2), date) ||
      !TryEncodeTime(field(3), field(4), field(5), 0, time))
    return NowLocal();
  int quarters = 0;
  if (stamp.size() >= 14) {
    // The seventh octet is the zone in quarter hours, units first, with the sign in the high bit
    // of the tens digit. "80" is 8 quarters, or two hours ahead of UTC; "4A" is minus 24 quarters,
    // six hours behind. Without this octet the zone counts as UTC.
    const uint8_t tens = HexCharValue(stamp[13]);
    quarters = (tens & 7) * 10 + HexCharValue(stamp[12]);
    if (tens & 8) quarters = -quarters;
  }
  // The stamp is the centre's local time with its zone (local - UTC); the
  // instant goes to our local time by the rules in force at that instant, so
  // a centre in our own zone keeps its stamp, summer time or not.
  TDateTime stamped = ComposeDateTime(date, time) - quarters * 15.0 / 1440.0;
  UTCDateTimeToLocal(stamped);
  return stamped;
}

// ---- the message ---------------------------------------------------------------------

void TGSMSMSClass::ResetData() {
  // SMSC is not reset here; SetPDU sets or clears it itself. The encoding goes back to 8-bit data,
  // so a caller that wants 7-bit text has to set DCS afterwards.
  Number.clear();
  UDH.clear();
  Data.clear();
  PID = 0;
  DCS = kAlphabet8Bit;
  MessageType = TSMSType::smstSubmit;
  UDHI = false;
  TimeStamp = 0;
}

// Building the string can change the object: a non-empty UDH switches UDHI on, and Data with a
// byte of 128 or more turns a 7-bit DCS into UCS-2. An empty result means that the number is too
// long.
std::string TGSMSMSClass::GetPDU() {
  std::string address;
  intptr_t addrLen = 0;
  int32_t addrType = kTypeUnknown;
  GetNumberAddress(Number, address, addrLen, addrType);
  // A longer number would have its length octet wrap and read back as
  // another number, or as no message at all.
  if (address.size() > 2 * kMaxAddressOctets) return std::string();

  uint8_t first = MessageType == TSMSType::smstSubmit ? 0x11 : 0x04;
  if (!UDH.empty()) {
    first |= 0x40;
    UDHI = true;
  }
  if ((DCS & kAlphabetMask) == kAlphabet7Bit) {
    for (char c : Data)
      if (static_cast<uint8_t>(c) >= 128) {
        DCS |= kAlphabetUCS2;
        break;
      }
  }
  // UDH is kept without its length octet, which is put in front here, so h counts one more than
  // UDH holds.
  const std::string header = UDHI ? std::string(1, static_cast<char>(UDH.size())) + UDH : std::string();
  const size_t h = header.size();

  size_t udl = 0;
  std::string ud;
  switch (DCS & kAlphabetMask) {
    case kAlphabet7Bit: {
      std::string text = Data;
      if (!IsGSMCompatible(text, "") && IsGSMCompatible(text, "$@_")) text = TextToGSM(text);
      // The text has to start on a septet boundary after the header, so zero septets reserve the
      // room. A header of 6 octets is 48 bits and needs 7 septets, or 49 bits, leaving one fill
      // bit. The real header is written over the zeros after packing.
      if (UDHI) text.insert(0, h + 1 + (h - 1) / 7, '\0');
      // For 7-bit text the length field counts septets, including those covering the header; the
      // other alphabets count octets.
      udl = text.size();
      ud = Get7BitToOctets(text);
      ud.replace(0, std::min(h, ud.size()), header.substr(0, std::min(h, ud.size())));
      break;
    }
    case kAlphabet8Bit:
      ud = header + Data;
      udl = ud.size();
      break;
    case kAlphabetUCS2: {
      std::string text = Data;
      // Each NUL becomes one two-octet unit, so an odd header gets a fill octet: 7 octets reserve
      // 4 units, or 8 octets. SetPDU skips that octet when it reads the message.
      if (UDHI) text.insert(0, (h + 1) / 2, '\0');
      ud = WideToUCS2Bytes(UTF8ToUTF16(text), true);
      ud.replace(0, std::min(h, ud.size()), header.substr(0, std::min(h, ud.size())));
      udl = ud.size();
      break;
    }
    default:  // reserved alphabet: no user data
      break;
  }

  std::string pdu = "00";
  pdu += IntToHexEven(first);
  pdu += "00";
  pdu += IntToHexEven(addrLen & 0xFF);
  pdu += IntToHexEven(addrType & 0xFF);
  pdu += address;
  pdu += IntToHexEven(PID & 0xFF);
  pdu += IntToHexEven(DCS & 0xFF);
  pdu += IntToHexEven(kValidity24Hours);
  pdu += IntToHexEven(static_cast<int64_t>(udl & 0xFF));
  pdu += StrToHex(ud);
  return pdu;
}

// On false the fields read so far stay filled, so the object must not be used as a message then.
bool TGSMSMSClass::SetPDU(const std::string& pdu) {
  ResetData();
  TOctetReader in(pdu);

  const size_t smscLen = in.Octet();
  if (smscLen > in.Left()) return false;
  if (smscLen == 0) {
    SMSC.clear();
  } else {
    const int type = in.Octet();
    // The centre's length counts octets including the type, hence the minus one. It does not tell
    // whether the digit count is odd, so the F at the end has to be looked for; Hex gives upper
    // case, which makes that comparison sufficient.
    std::string digits = SwapPairs(in.Hex(smscLen - 1));
    if (!digits.empty() && digits.back() == 'F') digits.pop_back();
    SMSC = (((type >> 4) & 7) == 1 ? "+" : "") + digits;
  }

  const uint8_t first = in.Octet();
  switch (first & 3) {
    case 0: MessageType = TSMSType::smstDeliver; break;
    case 1: MessageType = TSMSType::smstSubmit; break;
    default: MessageType = TSMSType::smstUnknown; break;
  }
  UDHI = (first & 0x40) != 0;
  const int vpf = (first >> 3) & 3;
  // A submit carries a message reference octet here, which GetPDU writes as 00.
  if (MessageType == TSMSType::smstSubmit) in.Skip(1);

  const size_t addrLen = in.Octet();
  const int addrType = in.Octet();
  // The length counts digits, so 11 digits take 6 octets.
  const size_t addrOctets = (addrLen + 1) / 2;
  if (addrOctets > in.Left()) return false;
  Number = GetAddressNumber(in.Hex(addrOctets), static_cast<intptr_t>(addrLen), addrType);

  PID = in.Octet();
  DCS = in.Octet();
  // The validity period is passed over without being kept. The first octet 0x11 that GetPDU writes
  // for a submit gives vpf 2, a single octet.
  if (vpf == 2) in.Skip(1);
  else if (vpf != 0) in.Skip(7);
  if (MessageType == TSMSType::smstDeliver) TimeStamp = GetTimeStamp(in.Hex(7));

  const size_t udl = in.Octet();
  const size_t udStart = in.Pos();
  const int alphabet = DCS & kAlphabetMask;
  // The octets the user data length claims.
  const size_t udOctets = alphabet == kAlphabet7Bit ? (udl * 7 + 7) / 8 : udl;
  if (alphabet != kAlphabetMask && udOctets > in.Left()) return false;

  size_t h = 0;
  if (UDHI) {
    h = in.Octet();
    // The header and its length octet must fit in the user data, or the text would be cut from
    // octets that do not belong to it.
    if (h + 1 > udOctets || h > in.Left()) return false;
    UDH = in.Bytes(h);
    // Septets are counted from the start of the user data, header included, so reading starts over
    // there and the header's septets are erased after unpacking.
    if (alphabet == kAlphabet7Bit) in.Seek(udStart);
    else if (alphabet == kAlphabetUCS2 && h % 2 == 0) in.Skip(1);
  }
  const size_t consumed = in.Pos() - udStart;
  // The comparison guards the unsigned subtraction: skipping the UCS-2 fill octet after a header
  // that ends the user data puts consumed one above udOctets.
  const std::string rest = in.Bytes(udOctets > consumed ? udOctets - consumed : 0);

  switch (alphabet) {
    case kAlphabet7Bit: {
      std::string text = GetOctetsTo7bit(rest, static_cast<intptr_t>(udl));
      if (UDHI) text.erase(0, std::min(text.size(), h + 2 + h / 7));
      Data = IsGSMCompatible(text, "") ? text : GSMToText(text);
      break;
    }
    case kAlphabet8Bit: Data = rest; break;
    case kAlphabetUCS2: Data = UTF16BEToUTF8(rest); break;
    default: break;
  }
  return true;
}

// Looks only at the last five octets of UDH for the element that ties the parts of a long message
// together. For 00 03 2A 02 01, Pos is 1, Len 3, Ref 42, DataLen 2 (the number of parts) and Index
// 1. On false, sar is left with its defaults.
bool TGSMSMSClass::ParseUDHSAR(TSMSSAR& sar) const {
  sar = TSMSSAR{};
  if (UDH.size() <= 4) return false;
  const size_t p = UDH.size() - 4;  // 1-based position of the element identifier
  if (UDH[p - 1] != 0) return false;
  sar.Pos = static_cast<intptr_t>(p);
  sar.Len = static_cast<uint8_t>(UDH[p]);
  sar.Ref = static_cast<uint8_t>(UDH[p + 1]);
  sar.DataLen = static_cast<uint8_t>(UDH[p + 2]);
  sar.Index = static_cast<uint8_t>(UDH[p + 3]);
  return true;
}

}  // namespace gs

// ---- the modem driver ------------------------------------------------------------------

namespace gs {

namespace {

constexpr const char* kOK = "\r\nOK\r\n";
// The two numbered errors stop at the colon because their number varies.
constexpr const char* kFinalCodes[] = {"\r\nOK\r\n", "\r\nERROR\r\n", "\r\n+CMS ERROR:", "\r\n+CME ERROR:"};
constexpr const char* kCMEError = "\r\n+CME ERROR:";
constexpr const char* kPINCommand = "AT+CPIN=";
constexpr size_t kReadChunk = 2048;
constexpr size_t kReadCap = 262144;

bool IsBlankOrControl(char c) { return static_cast<uint8_t>(c) <= 32; }

std::string TrimmedLine(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlankOrControl(s[b])) ++b;
  while (e > b && IsBlankOrControl(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The text before the first line feed, trimmed, as a log line shows it.
std::string FirstLine(const std::string& s) { return TrimmedLine(s.substr(0, s.find('\n'))); }

// Trimming also removes the carriage returns, and blank lines are left out, so SMSListing can
// count on a message's data being the line right after its heading.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t lf = text.find('\n', from);
    std::string line = TrimmedLine(text.substr(from, lf == std::string::npos ? std::string::npos : lf - from));
    if (!line.empty()) out.push_back(std::move(line));
    if (lf == std::string::npos) break;
    from = lf + 1;
  }
  return out;
}

}  // namespace

bool SMSAnswerComplete(const std::string& text) {
  // Waiting for a line feed at the end keeps an error answer from being taken as complete before
  // its number has arrived.
  if (text.empty() || text.back() != '\n') return false;
  for (const char* code : kFinalCodes)
    if (text.find(code) != std::string::npos) return true;
  return false;
}

// Each message is a "+CMGL:" line followed by its PDU line. A heading "+CMGL: 3,1,,24" gives index
// "3" and the entry PDU + ";3". Without a final OK the result is false and both lists are empty.
bool SMSListing(const std::string& response, std::vector<std::string>& list, std::vector<std::string>& indices) {
  list.clear();
  indices.clear();
  const size_t p = response.find(kOK);
  if (p == std::string::npos) return false;
  const std::vector<std::string> lines = Lines(response.substr(0, p));
  // Sized for two lines per message. Other lines in the answer can make this larger than the
  // number of messages found, and the entries left over stay empty strings.
  list.assign(lines.size() / 2, std::string());
  for (size_t i = 0; i + 1 < lines.size() && indices.size() < list.size(); ++i) {
    const std::string& line = lines[i];
    const size_t space = line.find(' ');
    if (line.substr(0, space) != "+CMGL:") continue;
    std::string idx = space == std::string::npos ? std::string() : line.substr(space + 1);
    idx = idx.substr(0, idx.find(' '));
    idx = idx.substr(0, idx.find(','));
    list[indices.size()] = lines[i + 1] + ";" + idx;
    indices.push_back(idx);
  }
  return true;
}

// The port is closed first, because Finalize may still log; lines held back at that point are
// dropped.
TSMSClass::~TSMSClass() {
  Finalize();
  FlushLogStack(false);
}

void TSMSClass::Pause(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void TSMSClass::Log(const std::string& line) {
  if (!LogFunction) return;
  if (LogStack) LogStack->push_back(line);
  else LogFunction(line, LogData, 0);
}

void TSMSClass::FlushLogStack(bool replay) {
  if (!LogStack) return;
  // The held lines are moved out first, so that Log finds no stack and passes them to LogFunction
  // instead of appending to the list being walked.
  const std::unique_ptr<std::vector<std::string>> held = std::move(LogStack);
  if (replay)
    for (const std::string& line : *held) Log(line);
}

// Only opens and configures the port. DeviceOK stays false until InitDevice has had an answer from
// the modem.
void TSMSClass::Initialize() {
  Initialized = false;
  DeviceOK = false;
  if (!FPort.Open(SerialDevicePath(Device))) {
    Log("Device " + Device + " open error");
    return;
  }
  Log("Device " + Device + " opened");
  Initialized = FPort.Configure();
}

void TSMSClass::Finalize() {
  if (!FPort.IsOpen()) return;
  Log("Device closed");
  FPort.Close();
  Pause(1000);
}

void TSMSClass::Flush() { FPort.PurgeInput(); }

bool TSMSClass::WriteData(const std::string& data, bool fFlush) {
  // Discards input left from an earlier command, so that it is not read as the answer to this one.
  if (fFlush) Flush();
  const bool ok = FPort.Write(data);
  // The SIM PIN never reaches the log.
  std::string shown = FirstLine(data);
  if (shown.compare(0, std::strlen(kPINCommand), kPINCommand) == 0) shown = std::string(kPINCommand) + "****";
  Log(">>> " + shown + " [" + std::to_string(data.size()) + "]");
  return ok;
}

// Reads until the port gives no further byte, a final result code is complete, dataCount bytes are
// in (0 sets no such limit) or the buffer reaches its cap. TimeOut is set only when nothing came
// at all; a partial answer is still returned.
std::string TSMSClass::ReadData(int32_t dataCount) {
  std::string buffer;
  buffer.reserve(kReadChunk);
  char byte = 0;
  for (;;) {
    if (buffer.size() == buffer.capacity()) {
      if (buffer.size() >= kReadCap) break;
      buffer.reserve(buffer.size() + kReadChunk);
    }
    if (!FPort.ReadByte(byte, ReadTimeout)) break;
    buffer += byte;
    if (byte == '\n' && SMSAnswerComplete(buffer)) break;
    if (dataCount > 0 && buffer.size() >= static_cast<size_t>(dataCount)) break;
  }
  Response = buffer;
  TimeOut = buffer.empty();
  Log("<<< " + FirstLine(buffer) + " [" + std::to_string(buffer.size()) + "]");
  return buffer;
}

std::string TSMSClass::KeepDialDigits(const std::string& number) { return TGSMSMSClass::FormatNumber(number); }

void TSMSClass::SetServiceCentre(const std::string& number, int type) {
  WriteData("AT+CSCA=\"" + KeepDialDigits(number) + "\"," + std::to_string(type) + "\r", true);
  ReadData(0);
}

void TSMSClass::SetPDUMode() {
  WriteData("AT+CMGF=0\r", true);
  ReadData(0);
}

// The SIM is chosen first and the device's own memory second, so a modem that refuses the second
// stays on the SIM. Neither answer is examined.
void TSMSClass::SelectStorage() {
  WriteData("AT+CPMS=\"SM\",\"SM\",\"SM\"\r", true);
  ReadData(0);
  WriteData("AT+CPMS=\"ME\",\"ME\",\"ME\"\r", true);
  ReadData(0);
}

void TSMSClass::SendInitCommands() {
  for (const std::string& line : Lines(ATInit)) {
    WriteData(line + "\r", true);
    ReadData(0);
  }
}

// DeviceOK tells only that the modem answers, while the result also requires PDU mode. Refused
// centre numbers, storage choices or ATInit lines do not make it false.
bool TSMSClass::InitDevice() {
  WriteData("AT\r", true);
  ReadData(0);
  DeviceOK = Contains(kOK);
  if (!DeviceOK) {
    // Ends a message prompt the device may still be waiting in.
    WriteData("\x1A\r", true);
    Pause(1000);
    WriteData("AT\r", true);
    ReadData(0);
    DeviceOK = Contains(kOK);
  }
  if (DeviceOK) {
    // Turns the echo off, so that later answers do not begin with the command itself.
    WriteData("ATE0\r", true);
    ReadData(0);
  }
  bool ok = DeviceOK;
  if (ok && !PIN.empty()) {
    WriteData("AT+CPIN?\r", true);
    ReadData(0);
    // The PIN is sent only when the modem asks for it. Its answer is not judged here, and the
    // pauses give the SIM time to become ready for the next commands.
    if (Contains("CPIN: SIM PIN")) {
      WriteData(kPINCommand + PIN + "\r", true);
      Pause(2000);
      ReadData(0);
      Pause(4000);
    }
  }
  if (ok && !SMSCenter.empty()) {
    const int type = SMSCenter[0] == '+' ? kTypeInternational : kTypeUnknown;
    SetServiceCentre(SMSCenter, type);
    if (Contains(kCMEError)) {
      Pause(4000);
      SetServiceCentre(SMSCenter, type);
    }
  }
  if (ok) {
    Pause(1000);
    // Required, since messages are sent and parsed only as PDU strings; one retry is made after a
    // pause.
    SetPDUMode();
    ok = Contains(kOK);
    if (!ok) {
      Pause(2000);
      SetPDUMode();
      ok = Contains(kOK);
    }
  }
  if (ok) {
    SelectStorage();
    if (!ATInit.empty()) SendInitCommands();
  }
  Log(ok ? "Device initialized" : "Device initialization error");
  return ok;
}

bool TSMSClass::SMSReady() {
  WriteData("AT+CSMS=0\r", true);
  ReadData(0);
  return Contains(kOK);
}

// A non-empty pdu is sent as it is and gsmSMS is ignored. It must begin with "00", as GetPDU's
// strings do, because the announced length leaves out just that one octet: 28 hex digits are
// announced as 13.
bool TSMSClass::SendSMS(TGSMSMSClass& gsmSMS, const std::string& pdu) {
  const std::string text = pdu.empty() ? gsmSMS.GetPDU() : pdu;
  if (text.empty()) return false;
  // Octets after the service-centre length octet.
  const intptr_t n = static_cast<intptr_t>(text.size() / 2) - 1;
  WriteData("AT+CMGS=" + std::to_string(n) + "\r", true);
  // The modem answers with a prompt of four characters and no result code, so the read ends by
  // count instead of waiting for the timeout.
  ReadData(4);
  WriteData(text + "\x1A", true);
  ReadData(0);
  // Handing the message to the network can outlast one read timeout, so a silent modem gets a
  // second wait.
  if (Response.empty()) ReadData(0);
  const bool ok = Contains(kOK);
  if (Response.empty()) WriteData("\x1A\r", true);
  return ok;
}

bool TSMSClass::DeleteSMS(int32_t index) {
  WriteData("AT+CMGD=" + std::to_string(index) + "\r", true);
  ReadData(0);
  return Contains(kOK);
}

// With fDelete the messages are gone from the modem when this returns, so the caller holds the
// only copy in list. Failed deletions do not change the result.
bool TSMSClass::ReadSMS(std::vector<std::string>& list, bool fDelete) {
  list.clear();
  // Log lines are held back during the poll and shown only if it found a message, which keeps
  // empty polls out of the log.
  if (!LogStack) LogStack = std::make_unique<std::vector<std::string>>();
  bool result = false;
  std::vector<std::string> indices;
  try {
    WriteData("AT+CMGL=4\r", true);
    ReadData(0);
    // The answer must be parsed before any deletion, because each DeleteSMS overwrites Response.
    result = SMSListing(Response, list, indices);
    if (fDelete)
      for (const std::string& idx : indices) DeleteSMS(static_cast<int32_t>(AnsiToInt(idx)));
  } catch (const std::exception&) {
    // A failed poll is only a poll that found nothing more.
  }
  FlushLogStack(!indices.empty());
  return result;
}

}  // namespace gs
