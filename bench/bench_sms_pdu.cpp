// The SMS PDU codec beside libgammu on the same 10,000 mixed messages: plain
// 7-bit text, text with "@", "$" and "_" (their GSM codes), UCS-2 text, 8-bit
// data and parts of concatenated messages. Building: our SMS-SUBMIT hex text
// from a UTF-8 message against gammu's submit frame made from the same UTF-8
// text and written as hex. Parsing: the SMS-DELIVER hex texts gammu makes of
// the same messages, read by both sides back to UTF-8 text.
extern "C" {
#include <gammu/gammu.h>
}

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "im/SMSClassUnit.h"

namespace {

constexpr size_t kMessages = 10000;

struct TMessage {
  std::string Number;
  std::string Text;  // UTF-8 for text, raw bytes for 8-bit data
  int32_t DCS = 0;
  std::string UDH;  // without its length octet
};

uint32_t gSeed = 12345;
uint32_t Next() {
  gSeed = gSeed * 1103515245u + 12345u;
  return gSeed >> 8;
}

std::string Words(size_t count) {
  static const char* const kWords[] = {"meeting", "at", "ten", "call", "me", "back", "Hello", "room",
                                       "42",      "ok", "see", "you", "soon", "invoice", "sent", "today"};
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (i) s += ' ';
    s += kWords[Next() % std::size(kWords)];
  }
  return s;
}

std::vector<TMessage> MakeMessages() {
  std::vector<TMessage> messages;
  messages.reserve(kMessages);
  for (size_t i = 0; i < kMessages; ++i) {
    TMessage m;
    m.Number = (i % 3 == 0 ? "+49" : "0") + std::to_string(1700000000 + Next() % 99999999);
    switch (i % 5) {
      case 0:
        m.Text = Words(4 + Next() % 20);
        break;
      case 1:
        m.Text = Words(3 + Next() % 10) + " @ 5$ user_name";
        break;
      case 2:  // Cyrillic, Czech and a euro sign: UCS-2
        m.Text = Words(2 + Next() % 6) + " \xD0\x9F\xD1\x80\xD0\xB8 \xC5\x98\xC3\xAD \xE2\x82\xAC";
        m.DCS = 8;
        break;
      case 3: {  // 8-bit data
        const size_t n = 10 + Next() % 120;
        for (size_t k = 0; k < n; ++k) m.Text += static_cast<char>(Next() & 0xFF);
        m.DCS = 4;
        break;
      }
      default: {  // one part of a concatenated text
        m.Text = Words(5 + Next() % 15);
        const uint8_t parts = static_cast<uint8_t>(2 + Next() % 3);
        const char udh[] = {0x00, 0x03, static_cast<char>(Next() & 0xFF), static_cast<char>(parts),
                            static_cast<char>(1 + Next() % parts)};
        m.UDH.assign(udh, sizeof udh);
        break;
      }
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

const std::vector<TMessage>& Messages() {
  static const std::vector<TMessage> messages = MakeMessages();
  return messages;
}

// ---- our side ----------------------------------------------------------------

std::string OurSubmit(const TMessage& m) {
  gs::TGSMSMSClass sms;
  sms.Number = m.Number;
  sms.Data = m.Text;
  sms.DCS = m.DCS;
  sms.UDH = m.UDH;
  return sms.GetPDU();
}

// ---- gammu's side ------------------------------------------------------------

void FillGammu(const TMessage& m, GSM_SMSMessageType type, GSM_SMSMessage& sms) {
  GSM_SetDefaultSMSData(&sms);
  sms.PDU = type;
  sms.Class = -1;
  sms.SMSC.Validity.Format = SMS_Validity_RelativeFormat;
  sms.SMSC.Validity.Relative = SMS_VALID_1_Day;
  if (type == SMS_Deliver) {
    DecodeUTF8(sms.SMSC.Number, "+4912345678", 11);
    sms.DateTime.Year = 2026;
    sms.DateTime.Month = 12;
    sms.DateTime.Day = 15;
    sms.DateTime.Hour = 10;
    sms.DateTime.Minute = 30;
    sms.DateTime.Second = 5;
    sms.DateTime.Timezone = 3600;
  }
  DecodeUTF8(sms.Number, m.Number.data(), m.Number.size());
  if (m.DCS == 4) {
    sms.Coding = SMS_Coding_8bit;
    std::memcpy(sms.Text, m.Text.data(), m.Text.size());
    sms.Length = static_cast<int>(m.Text.size());
  } else {
    sms.Coding = m.DCS == 8 ? SMS_Coding_Unicode_No_Compression : SMS_Coding_Default_No_Compression;
    DecodeUTF8(sms.Text, m.Text.data(), m.Text.size());
  }
  if (!m.UDH.empty()) {
    sms.UDH.Type = UDH_UserUDH;
    sms.UDH.Text[0] = static_cast<unsigned char>(m.UDH.size());
    std::memcpy(sms.UDH.Text + 1, m.UDH.data(), m.UDH.size());
    sms.UDH.Length = static_cast<int>(m.UDH.size() + 1);
  }
}

// Gammu's PDU of the message as hex, from the same UTF-8 input ours takes.
// gammu encodes into its phone frame, whose layout gives where each field
// lies; the PDU is those fields in order, as gammu's own AT driver puts them.
std::string GammuFrame(const TMessage& m, GSM_SMSMessageType type) {
  GSM_SMSMessage sms;
  FillGammu(m, type, sms);
  const GSM_SMSMessageLayout& layout = type == SMS_Deliver ? PHONE_SMSDeliver : PHONE_SMSSubmit;
  unsigned char frame[400] = {};
  int length = 0;
  if (GSM_EncodeSMSFrame(GSM_GetGlobalDebug(), &sms, frame, layout, &length, TRUE) != ERR_NONE) return {};
  unsigned char pdu[400];
  size_t n = 0;
  const auto put = [&](const unsigned char* from, size_t count) {
    std::memcpy(pdu + n, from, count);
    n += count;
  };
  // No centre of our own: one zero octet, so that the modem uses its own
  // (gammu's frame holds an empty number of type 81 there).
  if (sms.SMSC.Number[0] == 0 && sms.SMSC.Number[1] == 0)
    pdu[n++] = 0;
  else
    put(frame + layout.SMSCNumber, frame[layout.SMSCNumber] + 1u);
  put(frame + layout.firstbyte, 1);
  if (type == SMS_Submit) put(frame + layout.TPMR, 1);
  put(frame + layout.Number, (frame[layout.Number] + 1u) / 2 + 2);
  put(frame + layout.TPPID, 1);
  put(frame + layout.TPDCS, 1);
  if (type == SMS_Deliver)
    put(frame + layout.DateTime, 7);
  else
    put(frame + layout.TPVP, 1);
  put(frame + layout.TPUDL, 1);
  put(frame + layout.Text, static_cast<size_t>(length) - layout.Text);
  std::string hex(n * 2 + 1, '\0');
  EncodeHexBin(hex.data(), pdu, n);
  hex.resize(n * 2);
  return hex;
}

// Gammu's reading of a hex PDU with its service centre: the number and text
// (UTF-8, or the raw bytes of 8-bit data).
bool GammuRead(const std::string& hex, std::string& number, std::string& text) {
  unsigned char frame[400];
  if (hex.size() / 2 > sizeof frame) return false;
  if (!DecodeHexBin(frame, reinterpret_cast<const unsigned char*>(hex.data()), hex.size())) return false;
  GSM_SMSMessage sms;
  if (GSM_DecodePDUFrame(GSM_GetGlobalDebug(), &sms, frame, hex.size() / 2, nullptr, TRUE) != ERR_NONE) return false;
  char utf8[2 * GSM_MAX_SMS_LENGTH * 4 + 4];
  EncodeUTF8(utf8, sms.Number);
  number = utf8;
  if (sms.Coding == SMS_Coding_8bit) {
    text.assign(reinterpret_cast<const char*>(sms.Text), static_cast<size_t>(sms.Length));
  } else {
    EncodeUTF8(utf8, sms.Text);
    text = utf8;
  }
  return true;
}

const std::vector<std::string>& DeliverPDUs() {
  static const std::vector<std::string> pdus = [] {
    std::vector<std::string> v;
    for (const auto& m : Messages()) v.push_back(GammuFrame(m, SMS_Deliver));
    return v;
  }();
  return pdus;
}

// Both sides must build the same submit PDUs and read the deliver PDUs to the
// messages they were made of.
bool Agree() {
  GSM_InitLocales(nullptr);
  const auto& messages = Messages();
  const auto& deliver = DeliverPDUs();
  for (size_t i = 0; i < messages.size(); ++i) {
    const TMessage& m = messages[i];
    const std::string ours = OurSubmit(m);
    const std::string theirs = GammuFrame(m, SMS_Submit);
    std::string number, text;
    if (!GammuRead(ours, number, text) || number != m.Number || text != m.Text) {
      std::fprintf(stderr, "message %zu: gammu reads our submit PDU %s otherwise\n", i, ours.c_str());
      return false;
    }
    if (ours != theirs) {
      std::fprintf(stderr, "message %zu: submit PDUs differ (ours %s, gammu's %s)\n", i, ours.c_str(),
                   theirs.c_str());
      return false;
    }
    gs::TGSMSMSClass sms;
    if (!sms.SetPDU(deliver[i]) || sms.Number != m.Number || sms.Data != m.Text || sms.UDH != m.UDH) {
      std::fprintf(stderr, "message %zu: we read gammu's deliver PDU %s otherwise\n", i, deliver[i].c_str());
      return false;
    }
  }
  return true;
}

void BM_GetPDU(benchmark::State& state) {
  const auto& messages = Messages();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& m : messages) bytes += OurSubmit(m).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["hex_bytes"] = static_cast<double>(bytes);
}

void BM_gammu_EncodeSMSFrame(benchmark::State& state) {
  const auto& messages = Messages();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& m : messages) bytes += GammuFrame(m, SMS_Submit).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["hex_bytes"] = static_cast<double>(bytes);
}

void BM_SetPDU(benchmark::State& state) {
  const auto& pdus = DeliverPDUs();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& pdu : pdus) {
      gs::TGSMSMSClass sms;
      sms.SetPDU(pdu);
      bytes += sms.Number.size() + sms.Data.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_gammu_DecodePDUFrame(benchmark::State& state) {
  const auto& pdus = DeliverPDUs();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    std::string number, text;
    for (const auto& pdu : pdus) {
      GammuRead(pdu, number, text);
      bytes += number.size() + text.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_GetPDU)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_gammu_EncodeSMSFrame)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly();
BENCHMARK(BM_SetPDU)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(9)->ReportAggregatesOnly();
BENCHMARK(BM_gammu_DecodePDUFrame)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
