// One catalog entry read from its element's children.
#include <gtest/gtest.h>

#include <string>

#include "security/CatalogItemReader.h"
#include "smtp/SMTPUnit.h"

namespace gs {
namespace {

// Feeds the inner text of an entry to ReadCatalogItem and checks the TCatalogItem it fills:
// decoded text, switch spellings, and what absent or overlong children leave behind. Each case
// reads into a fresh item, so none depends on another.
TEST(CatalogItemReaderTest, ReadsEveryChild) {
  TCatalogItem item;
  // The switches use three spellings of on, and the line break inside ITEMS must survive because
  // it separates the entries.
  ASSERT_TRUE(ReadCatalogItem("<NAME>Docs</NAME><PASS>p&amp;w</PASS><PATHENABLED>true</PATHENABLED>"
                              "<PATH>/srv/docs/</PATH><RECURSIVE>1</RECURSIVE><PACKAGE>YES</PACKAGE>"
                              "<ITEMS>a|/srv/a.txt\nb|/srv/b.txt</ITEMS><PACKAGENAME>all</PACKAGENAME>",
                              item));
  EXPECT_EQ(item.Name, "Docs");
  EXPECT_EQ(item.Pass, "p&w");
  EXPECT_TRUE(item.PathEnabled);
  EXPECT_EQ(item.Path, "/srv/docs/");
  EXPECT_TRUE(item.Recursive);
  EXPECT_TRUE(item.Package);
  EXPECT_EQ(item.Items, "a|/srv/a.txt\nb|/srv/b.txt");
  EXPECT_EQ(item.PackageName, "all");
}

TEST(CatalogItemReaderTest, ReadsSwitchesAsTheFoundationDoes) {
  // Numbers other than 1, such as 2 and -1, also switch on; an unknown word reads as off, like
  // empty text.
  const struct {
    const char* text;
    bool on;
  } cases[] = {{"Yes", true}, {"2", true}, {"true", true}, {"-1", true},
               {"no", false}, {"0", false}, {"", false},   {"maybe", false}};
  for (const auto& c : cases) {
    TCatalogItem item;
    ReadCatalogItem(std::string("<PACKAGE>") + c.text + "</PACKAGE>", item);
    EXPECT_EQ(item.Package, c.on) << c.text;
  }
}

TEST(CatalogItemReaderTest, MissingChildrenReadEmptyAndShortFieldsAreCut) {
  TCatalogItem item;
  // Values set beforehand show that an absent child clears its field, so a reused item carries
  // nothing over.
  item.Name = "stale";
  item.Package = true;
  const std::string longText(300, 'x');
  ASSERT_TRUE(ReadCatalogItem("<PATH>" + longText + "</PATH><ITEMS>" + longText + "</ITEMS>", item));
  EXPECT_EQ(item.Name, "");
  EXPECT_FALSE(item.Package);
  EXPECT_FALSE(item.PathEnabled);
  // Of 300 characters Path keeps the first 255, while Items keeps them all.
  EXPECT_EQ(item.Path, longText.substr(0, 255));
  EXPECT_EQ(item.Items, longText);
  EXPECT_EQ(item.PackageName, "");
}

}  // namespace
}  // namespace gs
