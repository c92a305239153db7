#include "platform/DataFields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gs {
namespace {

class TNamedField : public TField {
public:
  using TField::TField;
  std::string AsString() const override { return FieldName(); }
};

// What a search of the whole list answers: the one field of that name
// (ASCII case ignored), none, or several.
int32_t ScannedIndexOf(const std::vector<std::string>& names, const std::string& name) {
  auto lower = [](std::string s) {
    for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
  };
  auto same = [&](const std::string& a, const std::string& b) { return lower(a) == lower(b); };
  int32_t found = TFields::kNoField;
  for (size_t i = 0; i < names.size(); ++i)
    if (same(names[i], name)) found = found == TFields::kNoField ? static_cast<int32_t>(i) : TFields::kSharedName;
  return found;
}

// The name table answers as the search would: for a wide list of account
// columns with case variants, a name that two fields share, names that
// differ only in bits the hash folds together ('_' and DEL, '@' and '`',
// non-ASCII letters), names longer than a hashed word, and the empty name;
// and again after the list grows or is cleared.
TEST(DataFieldsTest, NameTableAnswersAsASearchOfTheList) {
  const std::string del = std::string("A") + '\x7f' + "B";
  std::vector<std::string> names = {"U_Type",    "U_ID",          "U_Alias",     "U_Domain", "U_Name",
                                    "U_Mailbox", "U_MailboxPath", "u_mailbox",   "a@b",      del,
                                    "\xc4x",     "\xe4x",         "SingleValue", "",         "U_DontShowMessagesSize"};
  for (int i = 0; i < 40; ++i) names.push_back("C" + std::to_string(i));
  const std::vector<std::string> asked = {"U_TYPE",
                                          "u_id",
                                          "U_Mailbox",
                                          "U_MAILBOX",
                                          "U_MailboxPat",
                                          "a`b",
                                          "A_B",
                                          "a_b",
                                          "\xc4X",
                                          "\xe4x",
                                          "\xc4x",
                                          "",
                                          "c39",
                                          "C40",
                                          "singlevalue",
                                          "U_DontShowMessagesSize",
                                          "U_DontShowMessagesSizE",
                                          "U_Nothing"};
  TFields fields;
  auto check = [&](const char* when) {
    for (const std::string& name : names) EXPECT_EQ(fields.UniqueIndexOf(name), ScannedIndexOf(names, name)) << when;
    for (const std::string& name : asked)
      EXPECT_EQ(fields.UniqueIndexOf(name), ScannedIndexOf(names, name)) << when << " " << name;
  };
  for (const std::string& name : names) fields.Add(std::make_unique<TNamedField>(name));
  ASSERT_EQ(fields.UniqueIndexOf("U_Mailbox"), TFields::kSharedName);
  ASSERT_EQ(fields.UniqueIndexOf(del), 9);
  check("built");
  // A field added after a lookup: "C40" is found, "U_Type" becomes shared.
  for (const char* name : {"C40", "u_type"}) {
    names.push_back(name);
    fields.Add(std::make_unique<TNamedField>(name));
  }
  check("grown");
  fields.Clear();
  names.clear();
  check("cleared");
  EXPECT_EQ(fields.UniqueIndexOf("U_ID"), TFields::kNoField);
  names = {"only"};
  fields.Add(std::make_unique<TNamedField>("only"));
  check("one");
}

}  // namespace
}  // namespace gs
