// RTP and RTCP packets: header parsing against short and forged datagrams,
// building and reading back (here and by oRTP), telephone events, RTCP
// recognition, building and SSRC rewriting, and the voice/silence decision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/FileTestHelpers.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"
#include "voip/DebugUnit.h"
#include "voip/RTLoggerUnit.h"
#include "voip/RTPUnit.h"

#ifdef GS_HAVE_ORTP
#include <arpa/inet.h>
#include <ortp/ortp.h>
#endif

namespace gs {
namespace {

using test::Bytes;

// Both overloads only lend a view into the string. A pointer taken from a temporary is good until
// the end of that statement, so it can go straight into a call but must not be kept.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
int64_t Len(const std::string& s) { return static_cast<int64_t>(s.size()); }

// Reads four bytes in network order, so 07 08 09 0A gives 0x0708090A. The casts to uint8_t stop a
// byte of 0x80 or more from being sign-extended over the higher ones. There is no bounds check: at
// + 3 must lie inside the string.
uint32_t Word(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 | static_cast<uint8_t>(s[at + 1]) << 16 |
         static_cast<uint8_t>(s[at + 2]) << 8 | static_cast<uint8_t>(s[at + 3]);
}

// Version 2, sequence 0x0102, time stamp 0x03040506, SSRC 0x0708090A.
std::string Fixed(int byte0, int byte1) {
  // byte0 packs version, padding, X bit and CSRC count: 0x80 is plain version 2, 0x90 adds the X
  // bit, 0x83 a count of 3. byte1 packs marker and payload type, so 0xE5 is the marker with type
  // 101.
  return Bytes({byte0, byte1, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A});
}

// The cases fail at different depths. Below 12 bytes nothing is stored; when the CSRC list or the
// extension runs short, the fixed fields are already stored but the payload start is not. A count
// of 15, for instance, needs 12 + 60 = 72 bytes and gets 71.
TEST(RTPUnit, ParseRejectsWhatTheDatagramDoesNotHold) {
  struct {
    const char* Name;
    std::string Data;
    bool Result;
    bool FixedSet;  // the fixed fields were read
    // Compared only when parsing succeeds. It is 12 bytes, plus 4 per CSRC, plus 4 and the words
    // of an extension: one CSRC with an empty extension gives 12 + 4 + 4 = 20.
    int32_t PayloadStart;
  } const cases[] = {
      {"11 bytes", Fixed(0x80, 0).substr(0, 11), false, false, 0},
      {"CSRC count 3 in 20 bytes", Fixed(0x83, 0) + std::string(8, 'c'), false, true, 0},
      {"CSRC count 15 in 71 bytes", Fixed(0x8F, 0) + std::string(59, 'c'), false, true, 0},
      {"X bit, 3 of the 4 extension bytes", Fixed(0x90, 0) + Bytes({0xBE, 0xDE, 0}), false, true, 0},
      // A forged length of 65535 words in a short datagram sizes nothing.
      {"X bit, length past the end", Fixed(0x90, 0) + Bytes({0xBE, 0xDE, 0xFF, 0xFF}) + std::string(8, 'x'), false,
       true, 0},
      {"X bit, length 0", Fixed(0x91, 0) + "cccc" + Bytes({0xBE, 0xDE, 0, 0}), true, true, 16 + 4},
      {"CSRC count 2, payload", Fixed(0x82, 0) + std::string(8, 'c') + "pay", true, true, 20},
  };
  for (const auto& c : cases) {
    TRTPDataInfo info;
    // Values no case would produce, set beforehand so that the checks below can tell a field that
    // was written from one left alone.
    info.Header.SSRC = 77;
    info.Header.XList = {1, 2};
    info.PayloadStart = -5;
    EXPECT_EQ(ParseRTPHeader(U8(c.Data), Len(c.Data), info), c.Result) << c.Name;
    if (c.FixedSet) {
      EXPECT_EQ(info.Header.Version, 2) << c.Name;
      EXPECT_EQ(info.Header.Sequence, 0x0102) << c.Name;
      EXPECT_EQ(info.Header.TimeStamp, 0x03040506u) << c.Name;
      EXPECT_EQ(info.Header.SSRC, 0x0708090Au) << c.Name;
    } else {
      EXPECT_EQ(info.Header.SSRC, 77u) << c.Name;
      EXPECT_EQ(info.Header.XList.size(), 2u) << c.Name;
    }
    if (c.Result) {
      EXPECT_EQ(info.PayloadStart, c.PayloadStart) << c.Name;
      // The two stale words must go on success, also for the packet without an X bit; otherwise a
      // reused record would show an extension that its packet lacks.
      EXPECT_TRUE(info.Header.XList.empty()) << c.Name;
    } else {
      EXPECT_EQ(info.PayloadStart, -5) << c.Name;
    }
  }
}

TEST(RTPUnit, BuildThenParseKeepsListsAndExtension) {
  TRTPHeader h;
  h.Version = 2;
  h.Padding = 1;
  h.Extension = 1;
  h.CSRC = 2;
  h.Marker = 1;
  h.Payload = 8;
  // The largest 16-bit sequence number, next to a time stamp and SSRC with their top bits set,
  // shows that no field is narrowed or sign-extended on the way.
  h.Sequence = 65535;
  h.TimeStamp = 0xFFFFFFF0u;
  h.SSRC = 0xDEADBEEFu;
  h.CSRCList = {0x11111111u, 0x22222222u};
  h.XProfile = 0xBEDE;
  h.XList = {0x10203040u, 0x50607080u, 0x90A0B0C0u};
  const std::string wire = BuildRTPHeader(h);
  // 12 fixed bytes, two CSRCs (8), the extension's own header (4) and its three words (12): 36 in
  // all. The later offsets rely on this size, hence ASSERT.
  ASSERT_EQ(wire.size(), 12u + 8 + 4 + 12);
  // The extension in its standard layout: profile, length in words, words.
  EXPECT_EQ(wire.substr(20, 4), Bytes({0xBE, 0xDE, 0x00, 0x03}));

  TRTPDataInfo info;
  ASSERT_TRUE(ParseRTPHeaderString(wire + "payload", info));
  const TRTPHeader& r = info.Header;
  EXPECT_EQ(std::vector<int>({r.Version, r.Padding, r.Extension, r.CSRC, r.Marker, r.Payload}),
            std::vector<int>({2, 1, 1, 2, 1, 8}));
  EXPECT_EQ(r.Sequence, h.Sequence);
  EXPECT_EQ(r.TimeStamp, h.TimeStamp);
  EXPECT_EQ(r.SSRC, h.SSRC);
  EXPECT_EQ(r.CSRCList, h.CSRCList);
  EXPECT_EQ(r.XProfile, h.XProfile);
  EXPECT_EQ(r.XList, h.XList);
  EXPECT_EQ(info.PayloadStart, static_cast<int32_t>(wire.size()));
  int64_t payloadLen = 0;
  // The joined string is a temporary that ends with this statement, so only the length is looked
  // at afterwards: 43 bytes less the 36 of the header leaves 7.
  const uint8_t* payload = GetRTPPayload(U8(wire + "payload"), Len(wire) + 7, info, payloadLen);
  EXPECT_EQ(payloadLen, 7);
  (void)payload;

  // The record copied from a packet is written back byte for byte.
  EXPECT_EQ(BuildRTPHeader(r), wire);

  // A count the list does not fill is padded with zero words, not read past it.
  TRTPHeader short_list;
  short_list.Version = 2;
  short_list.CSRC = 2;
  short_list.CSRCList = {5};
  const std::string padded = BuildRTPHeader(short_list);
  // The CSRC field, not the list, sets the size: 12 + 2 * 4 = 20 although the list holds one
  // entry.
  ASSERT_EQ(padded.size(), 20u);
  EXPECT_EQ(Word(padded, 12), 5u);
  EXPECT_EQ(Word(padded, 16), 0u);
}

#ifdef GS_HAVE_ORTP
// oRTP's own header access reads what we build.
TEST(RTPUnit, ORTPReadsOurHeaders) {
  TRTPHeader h;
  h.Version = 2;
  h.Extension = 1;
  h.CSRC = 3;
  h.Marker = 1;
  h.Payload = 0;
  h.Sequence = 4242;
  h.TimeStamp = 160000;
  h.SSRC = 0x01020304u;
  h.CSRCList = {7, 8, 9};
  h.XProfile = 0x1000;
  h.XList = {0xAABBCCDDu, 0x00000001u};
  const std::string datagram = BuildRTPHeader(h) + std::string(160, '\xFF');

  mblk_t* mp = allocb(datagram.size(), 0);
  std::memcpy(mp->b_wptr, datagram.data(), datagram.size());
  // oRTP measures a message from its read pointer to its write pointer. Without this step the
  // block would count as empty, whatever was copied into it.
  mp->b_wptr += datagram.size();
  EXPECT_EQ(rtp_get_version(mp), 2);
  EXPECT_EQ(rtp_get_extbit(mp), 1);
  EXPECT_EQ(rtp_get_markbit(mp), 1);
  EXPECT_EQ(rtp_get_payload_type(mp), 0);
  // This accessor and the ones for time stamp, SSRC and CSRC hand back the field as it lies in the
  // packet, in network order, so the test converts before comparing.
  EXPECT_EQ(ntohs(rtp_get_seqnumber(mp)), 4242);
  EXPECT_EQ(ntohl(rtp_get_timestamp(mp)), 160000u);
  EXPECT_EQ(ntohl(rtp_get_ssrc(mp)), 0x01020304u);
  ASSERT_EQ(rtp_get_cc(mp), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ntohl(rtp_get_csrc(mp, i)), static_cast<uint32_t>(7 + i));
  uint16_t profile = 0;
  uint8_t* ext = nullptr;
  // The result is the extension's size in bytes, two words being 8. It is asserted because the
  // next lines read 8 bytes through ext.
  ASSERT_EQ(rtp_get_extheader(mp, &profile, &ext), 8);
  EXPECT_EQ(profile, 0x1000);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ext), 8), Bytes({0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 1}));
  unsigned char* payload = nullptr;
  EXPECT_EQ(rtp_get_payload(mp, &payload), 160);
  freemsg(mp);
}
#else
TEST(RTPUnit, ORTPReadsOurHeaders) {
  // On CI a missing library is a failure, so that this cross-check cannot drop out unnoticed; on
  // other machines the test is only skipped. FAIL returns, so the skip is not reached on CI.
  if (test::UnderCI()) FAIL() << "oRTP (libortp-dev) is not installed";
  GTEST_SKIP() << "oRTP (libortp-dev) is not installed";
}
#endif

TEST(RTPUnit, PayloadTypeAndRTCPRecognition) {
  // A single byte ends before the payload type, which is reported as -1.
  EXPECT_EQ(GetRTPPayloadType(U8(std::string("\x80")), 1), -1);
  EXPECT_EQ(GetRTPPayloadType(U8(Bytes({0x80, 0xE5})), 2), 101);

  std::string marked = Bytes({0x80, 0x80});
  // Only the low seven bits change: 0x80 with type 8 becomes 0x88, the marker staying set. A
  // one-byte packet has no such field and is left as it was.
  SetRTPPayloadType(U8(marked), 2, 8);
  EXPECT_EQ(marked, Bytes({0x80, 0x88}));
  std::string plain = Bytes({0x80, 0x00});
  SetRTPPayloadType(U8(plain), 2, 8);
  EXPECT_EQ(plain, Bytes({0x80, 0x08}));
  std::string one = Bytes({0x80});
  SetRTPPayloadType(U8(one), 1, 8);
  EXPECT_EQ(one, Bytes({0x80}));

  struct {
    int Byte0, Byte1;
    // The cases sit on the edges of the accepted ranges: 206 is in and 207 out, 76 is in while 71
    // and 77 are out. First bytes 0x40 and 0xC0 carry versions 1 and 3, which are refused even
    // with type 200.
    bool RTCP;
  } const cases[] = {{0x80, 200, true}, {0x80, 72, true},  {0x80, 76, true},  {0x80, 206, true},
                     {0x80, 207, false}, {0x80, 77, false}, {0x80, 71, false}, {0x40, 200, false},
                     {0xC0, 200, false}, {0x81, 201, true}};
  for (const auto& c : cases) {
    const std::string d = Bytes({c.Byte0, c.Byte1, 0, 0});
    EXPECT_EQ(IsRTCPPacket(U8(d), 4), c.RTCP) << c.Byte0 << " " << c.Byte1;
  }
  EXPECT_FALSE(IsRTCPPacket(U8(Bytes({0x80})), 1));
}

TEST(RTPUnit, TelephoneEvents) {
  // Event 5, end of event, volume 10, duration 800, marker set.
  TRTPTelephoneEvent e;
  // 16 bytes are the header and four event bytes. 0x8A is the end bit 0x80 with volume 10 and the
  // reserved bit 0x40 clear; 0x03 0x20 is 3 * 256 + 32 = 800.
  ASSERT_TRUE(ParseTelephoneEvent(U8(Fixed(0x80, 0xE5) + Bytes({5, 0x8A, 0x03, 0x20})), 16, e));
  EXPECT_EQ(e.Event, 5);
  EXPECT_TRUE(e.EndOfEvent);
  EXPECT_FALSE(e.Reserved);
  EXPECT_EQ(e.Volume, 10);
  EXPECT_EQ(e.Duration, 800u);
  EXPECT_TRUE(e.Marker);
  EXPECT_EQ(e.Key, '5');

  struct {
    const char* Name;
    std::string Data;
  } const refused[] = {
      {"3 payload bytes", Fixed(0x80, 101) + Bytes({1, 0, 0})},
      {"payload type 100", Fixed(0x80, 100) + Bytes({1, 0, 0, 0})},
      {"header runs short", Fixed(0x81, 101) + Bytes({1, 0, 0})},
  };
  // Type 100 is refused although its four event bytes are all there. In the last case one CSRC
  // moves the payload to offset 16, but the datagram has only 15 bytes.
  for (const auto& c : refused) EXPECT_FALSE(ParseTelephoneEvent(U8(c.Data), Len(c.Data), e)) << c.Name;

  const std::string keys = "0123456789*#ABCD";
  // The event code is the index into the key string, so 10 is '*' and 15 is 'D'. Codes from 16 up
  // have no key and give NUL.
  for (int code = 0; code < 16; ++code) EXPECT_EQ(TelephoneEventToChar(static_cast<uint8_t>(code)), keys[code]);
  for (int code : {16, 100, 255}) EXPECT_EQ(TelephoneEventToChar(static_cast<uint8_t>(code)), '\0') << code;
}

TEST(RTPUnit, SilenceDecision) {
  // A frame of 160 samples alternating between two values.
  auto frame = [](int16_t a, int16_t b) {
    TRTPPacket p;
    p.DataSize = 160;
    for (int i = 0; i < 160; ++i) p.Data[i] = i % 2 ? b : a;
    return p;
  };
  struct {
    const char* Name;
    int16_t A, B;
    double Amplification;
    TSilenceState State;
    // The mean square before amplification: 120 and 160 give (14400 + 25600) / 2 = 20000.
    // Amplification enters the decision squared, 10000 * 1.5 * 1.5 = 22500, yet GetEnergy still
    // reports 10000.
    double Energy;
  } const cases[] = {
      // Energy exactly 20000 or 10000: the crossings decide.
      {"20000, no crossings", 120, 160, 1, ssVoice, 20000},
      {"20000, every sample crosses", 120, -160, 1, ssSilence, 20000},
      {"10000, no crossings", 100, 100, 1, ssVoice, 10000},
      {"10000, every sample crosses", 100, -100, 1, ssSilence, 10000},
      // Beyond the limits the energy alone decides (amplified 1.5 and 0.9).
      {"22500", 100, -100, 1.5, ssVoice, 10000},
      {"8100", 100, 100, 0.9, ssSilence, 10000},
  };
  for (const auto& c : cases) {
    TRTPPacket p = frame(c.A, c.B);
    p.DetectSilence(c.Amplification);
    EXPECT_EQ(p.SilenceState, c.State) << c.Name;
    EXPECT_DOUBLE_EQ(p.GetEnergy(), c.Energy) << c.Name;
  }

  // Crossings on frames of runs, zeros and sign changes, counted as the
  // rule reads them against the sign remembered from the sample before.
  uint32_t seed = 5;
  for (int round = 0; round < 20; ++round) {
    TRTPPacket p;
    p.DataSize = 100 + round * 3;
    for (int i = 0; i < p.DataSize; ++i) {
      seed = seed * 1103515245 + 12345;
      const int pick = static_cast<int>((seed >> 16) % 7);
      // Picks 0 and 1 give zero, 2 and 3 give -1800 and -2700, and 4 to 6 give 4400 to 6600, so
      // zeros, runs of one sign and sign changes all turn up.
      p.Data[i] = static_cast<int16_t>(pick < 2 ? 0 : pick < 4 ? -(pick * 900) : pick * 1100);
    }
    int32_t crossings = 0;
    auto sign = [](int16_t s) { return s > 0 ? 1 : s < 0 ? -1 : 0; };
    const int32_t n = std::min<int32_t>(p.DataSize, 160);
    // A sample counts when it is zero or its sign differs from the one before; last is updated
    // before i moves on. For 0, 0, 4400, 4400 the second and third samples count and the fourth
    // does not, which makes 2.
    for (int i = 1, last = sign(p.Data[0]); i < n; last = sign(p.Data[i]), ++i)
      crossings += sign(p.Data[i]) == 0 || sign(p.Data[i]) != last;
    double energy = 0;
    // Each sample is divided by n before it is multiplied. The comparison below is exact, so
    // summing first and dividing once could fail through rounding alone.
    for (int i = 0; i < n; ++i) energy += (static_cast<double>(p.Data[i]) / n) * p.Data[i];
    p.DetectSilence(1);
    EXPECT_EQ(p.ZeroCrossing, static_cast<double>(crossings) / n) << round;
    EXPECT_EQ(p.Energy, energy) << round;
  }

  TRTPPacket zero = frame(0, 0);
  zero.DetectSilence(1);
  EXPECT_EQ(zero.Energy, 0);
  // Each of the 159 samples after the first is zero and therefore counts as a crossing.
  EXPECT_DOUBLE_EQ(zero.ZeroCrossing, 159.0 / 160);
  EXPECT_EQ(zero.SilenceState, ssSilence);

  // Only the first 160 samples count.
  TRTPPacket longer = frame(100, 100);
  longer.DataSize = 256;
  // Loud samples behind the limit: if even one were included, the energy would move away from 100
  // * 100 = 10000.
  for (int i = 160; i < 256; ++i) longer.Data[i] = 30000;
  longer.DetectSilence(1);
  EXPECT_DOUBLE_EQ(longer.Energy, 10000);

  // No samples: energy 0, no crossings, silence, and no division by zero.
  for (int32_t size : {0, -3}) {
    TRTPPacket empty;
    empty.DataSize = size;
    // Non-zero samples, so that reading any of them despite the size would show up in the energy.
    empty.Data.fill(1000);
    empty.DetectSilence(1);
    EXPECT_EQ(empty.Energy, 0) << size;
    EXPECT_EQ(empty.ZeroCrossing, 0) << size;
    EXPECT_EQ(empty.SilenceState, ssSilence) << size;
  }

  TRTPPacket fresh;
  EXPECT_EQ(fresh.SilenceState, ssUnknown);
  EXPECT_EQ(fresh.Info.Header.Version, 0);
  fresh.DataSize = 200;
  // SetVal also stops at 160 samples: with a DataSize of 200, index 159 is set and index 160 keeps
  // its zero.
  fresh.SetVal(-5);
  EXPECT_EQ(fresh.Data[159], -5);
  EXPECT_EQ(fresh.Data[160], 0);
}

TEST(RTPUnit, LongPayloadIsCutToTheSampleStoreOnceLogged) {
  test::TempDir logs;
  test::TScopedSettings settings;
  settings->LogTexts[lxLogPath] = logs.Path() + "/";
  TDebugStruct record;
  record.FileName = "rt.log";
  record.Init = true;
  {
    TRTLogger logger(&record);
    // The former logger is kept and put back before this block ends, since the logger installed
    // here is a local that dies with the block. The log file is read only after that.
    TRTLogger* before = SetRTLogger(&logger);
    TG711Codec codec;
    const std::string payload(300, '\xFF');  // µ-law zero
    TRTPPacket p;
    // Filled with 7 so that the zero later found at index 255 must come from decoding.
    p.Data.fill(7);
    bool logged = false;
    // The result says whether the payload was cut, here from 300 bytes to 256 samples. The flag
    // goes in false and comes out true; passing it in again as true keeps the second cut from
    // adding another log line.
    EXPECT_TRUE(p.DecodePayload(codec, U8(payload), Len(payload), logged));
    EXPECT_TRUE(logged);
    EXPECT_EQ(p.DataSize, 256);
    EXPECT_EQ(p.Data[255], 0);
    EXPECT_TRUE(p.DecodePayload(codec, U8(payload), Len(payload), logged));
    // A payload that fits is taken whole.
    EXPECT_FALSE(p.DecodePayload(codec, U8(payload), 160, logged));
    EXPECT_EQ(p.DataSize, 160);
    SetRTLogger(before);
  }
  const std::string text = test::Get(logs / "rt.log");
  size_t count = 0;
  for (size_t at = text.find("cut to 256"); at != std::string::npos; at = text.find("cut to 256", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << text;
}

TEST(RTCPClass, GenerateAndFIR) {
  // 0x84 is version 2 with format 4, and 0xCE is type 206. The length counts 32-bit words less
  // one: 20 bytes are 5 words, so 4. The media SSRC 2 appears twice, in the common part and in the
  // request entry, followed by sequence number 7.
  EXPECT_EQ(TRTCPClass::GenerateFIR(1, 2, 7), Bytes({0x84, 0xCE, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 7,
                                                     0, 0, 0}));
  TRTCPHeader h;
  h.Version = 2;
  h.FMT = 1;
  h.PacketType = 206;
  h.Length = 999;  // ignored
  h.SSRC = 0x0A0B0C0Du;
  h.FB = Bytes({0, 0, 0, 9});
  // The length is worked out from the content: 4 header bytes, 4 of SSRC, 4 of FB and 8 of payload
  // make 5 words, written as 4.
  const std::string packet = TRTCPClass::Generate(h, "12345678");
  EXPECT_EQ(packet, Bytes({0x81, 206, 0, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 9}) + "12345678");
}

// A compound datagram: a sender report with one report block, a full intra
// request, a receiver report and a picture loss indication.
std::string Compound() {
  // The packets start at offsets 0, 52, 72 and 104, being 52, 20, 32 and 12 bytes long. The tests
  // below address fields by these offsets, so a change of size here must be carried over to them.
  std::string d;
  d += Bytes({0x81, 200, 0, 12}) + Bytes({0, 0, 0, 1}) + std::string(20, 's');  // SR, sender info
  d += Bytes({0, 0, 0, 0x21}) + std::string(20, 'b');                            // report block
  d += TRTCPClass::GenerateFIR(2, 0x22, 3);
  d += Bytes({0x81, 201, 0, 7}) + Bytes({0, 0, 0, 3}) + Bytes({0, 0, 0, 0x23}) + std::string(20, 'r');
  d += Bytes({0x81, 206, 0, 2}) + Bytes({0, 0, 0, 4}) + Bytes({0, 0, 0, 0x24});
  return d;
}

TEST(RTCPClass, ParsePatchesSSRCFields) {
  std::string d = Compound();
  // The last two arguments are the new sender SSRC and the new media SSRC; 0 leaves that kind of
  // field alone. This call changes media fields only, the one with 9 and 0 changes senders only.
  ASSERT_TRUE(TRTCPClass::Parse(U8(d), Len(d), 0, 5));
  // Only the media source fields, with 5; senders and the receiver report's
  // block keep theirs.
  EXPECT_EQ(Word(d, 4), 1u);
  EXPECT_EQ(Word(d, 28), 5u);
  EXPECT_EQ(Word(d, 52 + 4), 2u);
  EXPECT_EQ(Word(d, 52 + 8), 5u);
  // The request names its media source a second time inside its entry, and both places must change
  // together.
  EXPECT_EQ(Word(d, 52 + 12), 5u);
  EXPECT_EQ(Word(d, 72 + 4), 3u);
  EXPECT_EQ(Word(d, 72 + 8), 0x23u);
  EXPECT_EQ(Word(d, 104 + 4), 4u);
  EXPECT_EQ(Word(d, 104 + 8), 5u);

  std::string s = Compound();
  ASSERT_TRUE(TRTCPClass::Parse(U8(s), Len(s), 9, 0));
  for (size_t at : {0u, 52u, 72u, 104u}) EXPECT_EQ(Word(s, at + 4), 9u) << at;
  EXPECT_EQ(Word(s, 28), 0x21u);

  // Not RTCP: false, nothing written.
  std::string rtp = Fixed(0x80, 0) + "payload!";
  const std::string before = rtp;
  EXPECT_FALSE(TRTCPClass::Parse(U8(rtp), Len(rtp), 9, 9));
  EXPECT_EQ(rtp, before);
}

TEST(RTCPClass, ParseKeepsPatchesInsideTheirPacket) {
  // A sender report without report blocks (28 bytes): its first block's
  // place is the next packet's header, which must stay as it is.
  const std::string sdes = Bytes({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 1, 'x', 0});
  // Length 6 means 7 words, or 28 bytes, which is just where the SSRC of a first report block
  // would lie if there were one.
  std::string d = Bytes({0x80, 200, 0, 6}) + Bytes({0, 0, 0, 1}) + std::string(20, 's') + sdes;
  ASSERT_TRUE(TRTCPClass::Parse(U8(d), Len(d), 0, 5));
  EXPECT_EQ(d.substr(28), sdes);

  // A datagram cut inside its last packet: nothing is written past its end.
  std::string cut = TRTCPClass::GenerateFIR(1, 2, 7).substr(0, 14);
  ASSERT_TRUE(TRTCPClass::Parse(U8(cut), Len(cut), 0, 5));
  EXPECT_EQ(Word(cut, 8), 5u);
  EXPECT_EQ(cut.substr(12), Bytes({0, 0}));

  // Length fields of 0 and garbage after a valid packet end the walk.
  std::string tail = TRTCPClass::GenerateFIR(1, 2, 7) + Bytes({0x80, 200, 0, 0, 0xEE, 0xEE});
  ASSERT_TRUE(TRTCPClass::Parse(U8(tail), Len(tail), 6, 0));
  EXPECT_EQ(Word(tail, 4), 6u);
  EXPECT_EQ(tail.substr(20), Bytes({0x80, 200, 0, 0, 0xEE, 0xEE}));
}

}  // namespace
}  // namespace gs
