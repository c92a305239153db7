// Versit request parameters: keys found by their field (never inside a
// value or a longer name), values read and replaced, the 255-character cut,
// the data type of a selector or of XML data, and the UID handling before
// an item write with the lookup run on SQLite.
#include <gtest/gtest.h>

#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GWVersitParams.h"
#include "groupware/records/tests/GroupwareAPIRecorder.h"
#include "groupware/records/tests/ItemTableFixture.h"
#include "testsupport/DBTestSupport.h"

namespace gs {
namespace {

TEST(GWVersitParamsTest, KeysAreFoundByTheirField) {
  struct Case {
    const char* Params;
    const char* Key;
    int32_t Position;
  } cases[] = {
      {"eas=2;MATCHUID", kMatchUIDKey, 6},
      {"eas=2;matchuid", kMatchUIDKey, 6},
      {"", kMatchUIDKey, 0},
      {"MATCHUID", kMatchUIDKey, 0},                   // the selector is never a key
      {";MATCHUIDX", kMatchUIDKey, 0},                  // a longer name is another key
      {";FILTER=A;SETUID=x", kSetUIDKey, 10},           // a flag is found as a value key of its name
      {";SETUID", kSetUIDValueKey, 0},                  // a value key needs its "="
      {";FILTER=X%3BMATCHUID;VERIFY", kMatchUIDKey, 0},  // text inside a value
      {";PARAMS=EvnFlags%3D1;;CIDFILE=/tmp/a", kCIDFileKey, 22},
  };
  for (const Case& c : cases) EXPECT_EQ(FindParamKey(c.Params, c.Key), c.Position) << c.Params << " " << c.Key;
  EXPECT_TRUE(HasVerifyParam(";FILTER=X%3BMATCHUID;VERIFY"));
  EXPECT_FALSE(HasVerifyParam(";VERIFYNOT"));
}

TEST(GWVersitParamsTest, ValuesAreReadAndReplacedInPlace) {
  EXPECT_EQ(GetOrSetParamValue(";FILTER=DESCRIPTION,ATTACH;VERSION=2.0", kFilterKey, false, false, ""),
            "DESCRIPTION,ATTACH");
  EXPECT_EQ(GetOrSetParamValue(";VERSION=2.0;FILTER=ATTACH", kFilterKey, false, false, ""), "ATTACH");
  EXPECT_EQ(GetOrSetParamValue(";VERSION=2.0", kFilterKey, false, false, ""), "");
  EXPECT_EQ(GetOrSetParamValue(";filter=", kFilterKey, false, false, ""), "");
  EXPECT_EQ(GetOrSetParamValue(";PARAMS=EvnFlags%3D16%26+x", kParamsKey, true, false, ""), "EvnFlags=16& x");
  EXPECT_EQ(GetOrSetParamValue(";PARAMS=a+b", kParamsKey, false, false, ""), "a+b");

  EXPECT_EQ(GetOrSetParamValue("eas;VERSION=1.0;MATCHUID", kVersionKey, false, true, "2.0"), "eas;VERSION=2.0;MATCHUID");
  EXPECT_EQ(GetOrSetParamValue("eas;MATCHUID", kVersionKey, false, true, "2.0"), "eas;MATCHUID;VERSION=2.0");
  // A look-alike inside another value is no key, so it is appended.
  EXPECT_EQ(GetOrSetParamValue(";FILTER=VERSION=1", kVersionKey, false, true, "2.0"), ";FILTER=VERSION=1;VERSION=2.0");
}

TEST(GWVersitParamsTest, KeysBehindTheCutAreLost) {
  const std::string head = "eas;FILTER=" + std::string(240, 'x');  // 251 characters
  EXPECT_EQ(FindParamKey(head + ";EMB", ";EMB"), 252);
  EXPECT_EQ(FindParamKey(head + ";EMBEDATT", kEmbedAttKey), 0);
  EXPECT_EQ(GetOrSetParamValue(head + ";VERSION=2.1", kVersionKey, false, false, ""), "");
  // A client's ";CIDFILE=" behind the cut never counts.
  EXPECT_EQ(FindParamKey(head + ";CIDFILE=/etc/passwd", kCIDFileKey), 0);
}

TEST(GWVersitParamsTest, SelectorOrXMLRootChoosesTheDataType) {
  struct Case {
    const char* Params;
    const char* XML;
    TVersitDataType Type;
    int32_t Number;
  } cases[] = {
      {"eas=2;MATCHUID", "", vdtEAS, 2},
      {"EAS=2;matchuid", "", vdtEAS, 2},
      {" eas = 16x=9;", "", vdtVersit, 16},  // "eas " is not "eas"; the number still counts
      {"eas=x", "", vdtEAS, 0},
      {"xml", "", vdtXML, 0},
      {"ldif", "", vdtLDIF, 0},
      {"text/plain", "", vdtPlainText, 0},
      {"SIF", "", vdtSIF, 0},
      {"x-s4j-sifc", "", vdtSIF, 0},
      {"S4J", "", vdtSIF, 0},
      {"sifc", "", vdtVersit, 0},
      {"application/vnd.omads-file+xml", "", vdtSIF, 0},
      {"application/*", "", vdtSIF, 0},
      {"application/json", "", vdtVersit, 0},
      {"eas=99999999999", "", vdtEAS, INT32_MAX},
      {";VERSION=2.0", "<![CDATA[<ApplicationData><Subject>x</Subject></ApplicationData>", vdtEAS, 0},
      {"", "<contact><FileAs>x</FileAs></contact>", vdtSIF, 0},
      {"", "not xml", vdtVersit, 0},
      {"", "", vdtVersit, 0},
      {"sif", "<ApplicationData/>", vdtSIF, 0},  // the selector wins
  };
  for (const Case& c : cases) {
    int32_t number = -1;
    EXPECT_EQ(GetVersitDataType(c.Params, number, c.XML), c.Type) << c.Params << " " << c.XML;
    EXPECT_EQ(number, c.Number) << c.Params;
  }
}

// The UID lookup runs its filter on a small table of items.
class GWResolveItemUIDTest : public ::testing::Test, public test::ItemTableFixture {
protected:
  void SetUp() override {
    UseItemTables(kSQLite.ConnectionText(tmp, "uids"));
    LoadCalendarDefinitions(ShippedDefinitions(), tmp / "none.xml");
    ASSERT_TRUE(ExecGWSQL("CREATE TABLE gw_uids (EVN_ID VARCHAR(12), EvnUID VARCHAR(255), ITM_ID VARCHAR(12), "
                          "ItmUID VARCHAR(255))",
                          nullptr, ""))
        << GetGWLastDBError();
    ASSERT_TRUE(ExecGWSQL("INSERT INTO gw_uids VALUES ('00000000e001', 'uid-1', '', ''), "
                          "('00000000e002', 'o''brien\\', '', ''), ('', '', '00000000c001', 'card-1')",
                          nullptr, ""));
    for (const char* call : {"GetEventList", "GetContactList"})
      api.Serve(call, [](const std::vector<std::string>& p) {
        return GWQueryToText("SELECT EVN_ID, ITM_ID FROM gw_uids WHERE " + p[1]);
      });
  }
  test::TGroupwareAPIRecorder api;
};

TEST_F(GWResolveItemUIDTest, WritesAndMatchesTheUID) {
  struct Case {
    const char* Params;
    const char* UID;
    bool Found;
    const char* ItemID;
    const char* Write;
  } cases[] = {
      {";SETUID=uid-1", "other", false, "", "EvnUID=uid-1&"},          // no lookup without ;MATCHUID
      {";MATCHUID;SETUID=uid-1", "other", true, "00000000e001", "EvnUID=uid-1&"},
      {";MATCHUID", "uid-2", false, "", "EvnUID=uid-2&"},
      {";MATCHUID", "o'brien\\", true, "00000000e002", "EvnUID=o%27brien%5C&"},
      {";MATCHUID", "", false, "", "EvnUID=&"},                        // an empty UID matches nothing
      {";SETUID", "u", false, "", "EvnUID=u&"},
      {"eas=2", "u", false, "", "EvnUID=u&"},
      {";EAS=1", "u", false, "", "EvnUID=u&"},
      {"eas", "u", false, "", ""},                                      // no key asks for the column
      {";VERSION=2.0;FILTER=EAS=1", "u", false, "", ""},
  };
  for (const Case& c : cases) {
    // What the write held before stays in front.
    std::string itemID, write = "EvnTitle=x&";
    std::string params = c.Params;
    EXPECT_EQ(ResolveItemUID(true, "EVN", "Evn", "f1", c.UID, params, itemID, write), c.Found) << c.Params;
    EXPECT_EQ(itemID, c.ItemID) << c.Params;
    EXPECT_EQ(write, std::string("EvnTitle=x&") + c.Write) << c.Params;
    EXPECT_EQ(params, c.Params);
  }
  std::string itemID, write;
  EXPECT_TRUE(ResolveItemUID(false, "ITM", "Itm", "c1", "card-1", ";MATCHUID", itemID, write));
  EXPECT_EQ(itemID, "00000000c001");
  EXPECT_EQ(write, "ItmUID=card-1&");
  EXPECT_EQ(api.CallsOf("GetContactList").back(), "c1|(ITM_ID <> '') And (ItmUID = 'card-1')||");
}

}  // namespace
}  // namespace gs
