// The settings record's fields by name: the table follows the record's own
// layout, every value is checked against its field's type and length, and a
// record set field by field survives its file.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/SettingsFields.h"
#include "db/StructureUnit.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using M = TMailServer;

// Pins the name, offset and size of each table entry to the entry at the same index in M::kLayout,
// so a field added, moved or resized in one place but not the other fails here.
TEST(SettingsFieldsTest, TheTableIsTheRecordsLayout) {
  // Has to stop the test on a mismatch, because the loop indexes the table up to kFieldCount.
  ASSERT_EQ(SettingsFields().size(), M::kFieldCount);
  for (size_t i = 0; i < M::kFieldCount; ++i) {
    const TSettingsField& field = SettingsFields()[i];
    EXPECT_STREQ(field.Name, M::kLayout[i].Name);
    EXPECT_EQ(field.Offset, M::kLayout[i].Offset) << field.Name;
    EXPECT_EQ(field.Size, M::kLayout[i].Size) << field.Name;
    // Compares addresses, not contents: the lookup must return the table's own entry. Two entries
    // sharing a name would fail here too, since one lookup can return only one of them.
    EXPECT_EQ(FindSettingsField(field.Name), &field);
  }
  EXPECT_EQ(FindSettingsField("sipport"), nullptr) << "names are exact";
  EXPECT_EQ(FindSettingsField(""), nullptr);
}

// Each value set by text is what the record's own accessor reads; a refused
// one changes nothing.
TEST(SettingsFieldsTest, ValuesAreCheckedAgainstTypeAndLength) {
  struct TCase {
    const char* Name;
    std::string Text;
    bool Taken;
    // Reads through the typed accessor rather than SettingsFieldText, so a mistake made alike in
    // writing and reading the text can't cancel itself out.
    std::function<std::string(const M&)> Typed;  // the record's own reading, as text
  };
  const auto port = [](const M& m) { return std::to_string(m.Get(M::SIPPort)); };
  const auto tls = [](const M& m) { return std::to_string(m.Get(M::SIPTLSPort)); };
  const auto auth = [](const M& m) { return std::string(m.Get(M::SIPRequireAuthentication) ? "1" : "0"); };
  const auto sender = [](const M& m) { return m.Get(M::ServerSender); };
  const auto separator = [](const M& m) { return std::string(1, m.Get(M::AddressDetailSeparator)); };
  const auto cluster = [](const M& m) { return std::to_string(m.Get(M::ClusterInvalidation)); };
  const auto extra = [](const M& m) { return m.Get(M::HostNameExtra); };
  const auto score = [](const M& m) { return std::to_string(m.Get(M::AntiSpamTresholds).Get(TAntiSpamTresholds::DeleteScore)); };
  const std::string name31(31, 'a'), name32(32, 'a');
  // Rows sit on both sides of a limit where there is one: 65535 is the last SIPPort and 65536 is
  // refused, 31 characters fit ServerSender and 32 do not, and 2147483648 is one past a signed
  // 32-bit integer. SIPTLSPort takes a negative number while SIPPort does not, and -9000000000
  // needs more than 32 bits. For the nested record, z is no hexadecimal digit, and "01" is valid
  // but covers just one byte.
  const TCase cases[] = {
      {"SIPPort", "5070", true, port},
      {"SIPPort", "65535", true, port},
      {"SIPPort", "65536", false, port},
      {"SIPPort", "-1", false, port},
      {"SIPPort", "50x", false, port},
      {"SIPPort", "", false, port},
      {"SIPTLSPort", "-5", true, tls},
      {"SIPTLSPort", "2147483648", false, tls},
      {"SIPRequireAuthentication", "on", true, auth},
      {"SIPRequireAuthentication", "0", true, auth},
      {"SIPRequireAuthentication", "2", false, auth},
      {"ServerSender", name31, true, sender},
      {"ServerSender", name32, false, sender},
      {"AddressDetailSeparator", "+", true, separator},
      {"AddressDetailSeparator", "++", false, separator},
      {"ClusterInvalidation", "-9000000000", true, cluster},
      {"HostNameExtra", ";mx.example.org", true, extra},
      {"AntiSpamTresholds", std::string(56, 'z'), false, score},
      {"AntiSpamTresholds", "01", false, score},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + "=" + c.Text);
    const TSettingsField* field = FindSettingsField(c.Name);
    ASSERT_NE(field, nullptr);
    // A fresh record for each row, so a value taken earlier can't hide a refused one that was
    // written anyway.
    M record;
    record.SetDefaults();
    const M before = record;
    const std::string refusal = SetSettingsFieldText(record, *field, c.Text);
    if (c.Taken) {
      EXPECT_EQ(refusal, "");
      // Booleans are read back in one form, so "on" returns as "1"; other types return the text
      // exactly as given.
      const std::string expected = field->Type == TSettingsFieldType::Boolean ? (c.Text == "0" ? "0" : "1") : c.Text;
      EXPECT_EQ(SettingsFieldText(record, *field), expected);
      EXPECT_EQ(c.Typed(record), expected);
    } else {
      EXPECT_NE(refusal.find(c.Name), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("is not a"), std::string::npos) << refusal;
      EXPECT_TRUE(record == before) << "a refused value changes nothing";
    }
  }

  // A nested record goes as the hexadecimal image of its bytes.
  M record;
  record.SetDefaults();
  TAntiSpamTresholds thresholds;
  // 12.5 is exact in binary, so the comparison at the end needs no tolerance.
  thresholds.Set(TAntiSpamTresholds::DeleteScore, 12.5);
  thresholds.Set(TAntiSpamTresholds::Enabled, true);
  M other;
  other.Set(M::AntiSpamTresholds, thresholds);
  const TSettingsField& field = *FindSettingsField("AntiSpamTresholds");
  const std::string hex = SettingsFieldText(other, field);
  ASSERT_EQ(hex.size(), 2 * TAntiSpamTresholds::kSize);
  EXPECT_EQ(hex.substr(0, 2), "01");
  ASSERT_EQ(SetSettingsFieldText(record, field, hex), "");
  EXPECT_EQ(record.Get(M::AntiSpamTresholds).Get(TAntiSpamTresholds::DeleteScore), 12.5);
}

// A value unlike the default for every field, by its type.
std::string OtherValue(const M& defaults, const TSettingsField& field, size_t index) {
  using T = TSettingsFieldType;
  switch (field.Type) {
    case T::Boolean: return SettingsFieldText(defaults, field) == "1" ? "0" : "1";
    case T::Character: return "x";
    case T::Double: return "2.5";
    case T::ShortString:
    case T::ZText: return std::string(field.Name).substr(0, field.Capacity);
    case T::Raw: {
      std::string hex;
      // Two digits per byte, the first shifting with the byte and the field: index 3 and size 2
      // give "3a4a".
      for (size_t i = 0; i < field.Size; ++i) hex += "0123456789abcdef"[(i + index) % 16], hex += 'a';
      return hex;
    }
    default: {
      // Small enough for a byte; never the default (5060, 10000, 100, ...).
      const std::string value = std::to_string(index % 100 + 1);
      // The number runs from 1 to 100, so 101 can't collide: index 99 gives "100", or "101" if the
      // default is already "100".
      return value == SettingsFieldText(defaults, field) ? "101" : value;
    }
  }
}

TEST(SettingsFieldsTest, ARecordWrittenAndReadAgainIsEqualFieldByField) {
  test::TempDir temp;
  const std::string file = temp / "settings.cfg";
  M defaults;
  defaults.SetDefaults();
  M written = defaults;
  size_t index = 0;
  for (const TSettingsField& field : SettingsFields()) {
    const std::string value = OtherValue(defaults, field, index++);
    ASSERT_EQ(SetSettingsFieldText(written, field, value), "") << field.Name;
    // A field left at its default would prove nothing, as losing its value on the way through the
    // file could go unnoticed.
    ASSERT_NE(SettingsFieldText(written, field), SettingsFieldText(defaults, field)) << field.Name;
  }
  ASSERT_TRUE(SaveScrambledRecords(file, written.Bytes(), M::kSize));
  // Loading fills the shared record behind MailServer(), which the checks below compare with the
  // one written.
  ASSERT_EQ(LoadMailServerFile(file), TSettingsFileResult::Loaded);
  // Field by field first, so that a failure names the field; the whole-record comparison follows.
  for (const TSettingsField& field : SettingsFields())
    EXPECT_EQ(SettingsFieldText(MailServer(), field), SettingsFieldText(written, field)) << field.Name;
  EXPECT_TRUE(MailServer() == written);
  // The shared record outlives this test, so it goes back to the defaults for whatever runs next
  // in the process.
  MailServer().SetDefaults();
}

}  // namespace
}  // namespace gs
