#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "crypto/ASN1Class.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::Bytes;

TEST(ASN1Class, StepsIntoSequenceAndBackOut) {
  // SEQUENCE { INTEGER 5, OCTET STRING "ab" } followed by INTEGER 7.
  const std::string der = Bytes({0x30, 0x07, 0x02, 0x01, 0x05, 0x04, 0x02, 'a', 'b', 0x02, 0x01, 0x07});
  TASN1Class asn(der);
  int32_t type = 0;
  EXPECT_EQ(asn.ReadObject(type, true, 0), der.substr(2, 7));
  EXPECT_EQ(type, ASN1_SEQ);
  EXPECT_EQ(asn.ReadInteger(type), 5);
  EXPECT_EQ(type, ASN1_INT);
  EXPECT_FALSE(asn.Eof());
  EXPECT_EQ(asn.ReadObject(type, true, 0), "ab");
  EXPECT_EQ(type, ASN1_OCTSTR);
  EXPECT_TRUE(asn.Eof());
  asn.Pop();
  EXPECT_FALSE(asn.Eof());
  EXPECT_EQ(asn.ReadInteger(type), 7);
  EXPECT_TRUE(asn.Eof());
  EXPECT_EQ(asn.ReadObject(type, false, 0), "");
  EXPECT_EQ(type, ASN1_NULL);
  EXPECT_EQ(asn.ReadInteger(type), 0);
  EXPECT_EQ(type, ASN1_NULL);
  asn.Pop();  // empty stack: nothing happens
  EXPECT_TRUE(asn.Eof());

  // Flag bit 0 leaves a constructed item's result empty, the reader still steps in.
  TASN1Class quiet(der);
  EXPECT_EQ(quiet.ReadObject(type, false, ASN1_FLAG_NO_CONTENT), "");
  EXPECT_EQ(type, ASN1_SEQ);
  EXPECT_EQ(quiet.ReadInteger(type), 5);
}

TEST(ASN1Class, PrimitiveItemsByTag) {
  struct Case {
    std::string der;
    int32_t flags;
    int32_t type;
    std::string text;
  } cases[] = {
      {Bytes({0x02, 0x01, 0xFF}), 0, 2, "-1"},
      {Bytes({0x02, 0x02, 0x01, 0x2C}), 0, 2, "300"},
      {Bytes({0x02, 0x02, 0x01, 0x2C}), ASN1_FLAG_RAW_INT, 2, Bytes({0x2C, 0x01})},
      {Bytes({0x02, 0x00}), 0, 2, "0"},
      {Bytes({0x01, 0x01, 0xFF}), 0, 1, "-1"},
      {Bytes({0x0A, 0x01, 0x03}), 0, 10, "3"},
      {Bytes({0x04, 0x03, 'x', 0, 'y'}), 0, 4, std::string("x\0y", 3)},
      {Bytes({0x05, 0x00}), 0, 5, ""},
      {Bytes({0x06, 0x06, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}), 0, 6, "1.2.840.113549"},
      {Bytes({0x06, 0x03, 0x55, 0x04, 0x03}), 0, 6, "2.5.4.3"},
      {Bytes({0x40, 0x04, 192, 168, 0, 1}), 0, 0x40, "192.168.0.1"},
      {Bytes({0x41, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}), 0, 0x41, "4294967295"},
      {Bytes({0x43, 0x02, 0x01, 0x00}), 0, 0x43, "256"},
      {Bytes({0x0C, 0x02, 'h', 'i'}), 0, 0x0C, "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TASN1Class asn(c.der);
    int32_t type = 0;
    EXPECT_EQ(asn.ReadObject(type, false, c.flags), c.text);
    EXPECT_EQ(type, c.type);
    EXPECT_TRUE(asn.Eof());
  }
}

TEST(ASN1Class, Writing) {
  const std::string big(200, 'z');
  EXPECT_EQ(TASN1Class::WriteASNObject(big, 4), Bytes({0x04, 0x81, 0xC8}) + big);
  const std::string huge(0x1234, 'z');
  EXPECT_EQ(TASN1Class::WriteASNObject(huge, 4).substr(0, 4), Bytes({0x04, 0x82, 0x12, 0x34}));
  EXPECT_EQ(TASN1Class::WriteASNObject("", 5), Bytes({0x05, 0x00}));

  struct Case {
    int64_t value;
    std::string der;
  } cases[] = {
      {0, Bytes({0x02, 0x01, 0x00})},
      {300, Bytes({0x02, 0x02, 0x01, 0x2C})},
      {128, Bytes({0x02, 0x01, 0x80})},  // no sign byte in front
      {-1, Bytes({0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFF})},
      {-256, Bytes({0x02, 0x04, 0xFF, 0xFF, 0xFF, 0x00})},
      // From -2^31 down, 31 bits no longer hold the value: cutting it to them
      // would write another number (-2^31 as 0x80, i.e. -128) or a
      // non-minimal form, so these get their shortest two's complement.
      {INT32_MIN + 5, Bytes({0x02, 0x04, 0x80, 0x00, 0x00, 0x05})},
      {INT32_MIN, Bytes({0x02, 0x04, 0x80, 0x00, 0x00, 0x00})},
      {int64_t(INT32_MIN) - 1, Bytes({0x02, 0x05, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF})},
      {INT64_MIN, Bytes({0x02, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {INT64_MAX, Bytes({0x02, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) EXPECT_EQ(TASN1Class::WriteASNInteger(c.value), c.der) << c.value;
}

// Non-negative values come back through ReadInteger. Negative ones come back
// as signed text through ReadObject; ReadInteger takes the bytes unsigned.
TEST(ASN1Class, IntegerRoundTrip) {
  struct Case {
    int64_t value;
    int64_t readInteger;
  } cases[] = {
      {0, 0},
      {127, 127},
      {128, 128},
      {65535, 65535},
      {INT64_MAX, INT64_MAX},
      {-1, 0xFFFFFFFFll},
      {-256, 0xFFFFFF00ll},
      {INT32_MIN, 0x80000000ll},
      {int64_t(INT32_MIN) - 1, 0xFF7FFFFFFFll},
      {INT64_MIN, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string der = TASN1Class::WriteASNInteger(c.value);
    int32_t type = 0;
    TASN1Class a(der);
    EXPECT_EQ(a.ReadInteger(type), c.readInteger);
    EXPECT_EQ(type, ASN1_INT);
    TASN1Class b(der);
    if (c.value < 0) {
      EXPECT_EQ(b.ReadObject(type, false, 0), std::to_string(c.value));
    }
  }
  // Longer contents keep their low eight bytes.
  TASN1Class nine(Bytes({0x02, 0x09, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  int32_t type = 0;
  EXPECT_EQ(nine.ReadInteger(type), 0x1122334455667788ll);
  TASN1Class notInt(Bytes({0x04, 0x01, 0x05}));
  EXPECT_EQ(notInt.ReadInteger(type), 0);
  EXPECT_EQ(type, ASN1_OCTSTR);
}

TEST(ASN1Class, TruncatedAndForgedInput) {
  int32_t type = 0;
  // Content runs past the end: empty result, the tag as type, position after the length.
  TASN1Class shortContent(Bytes({0x04, 0x05, 0x02, 0x01, 0x09}));
  EXPECT_EQ(shortContent.ReadObject(type, false, 0), "");
  EXPECT_EQ(type, ASN1_OCTSTR);
  EXPECT_EQ(shortContent.ReadInteger(type), 9);

  const std::string bad[] = {
      Bytes({0x02}),                                    // no length byte
      Bytes({0x04, 0x84, 0x01}),                        // length bytes run out
      Bytes({0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),      // 127 length bytes announced
      Bytes({0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x01}),
      Bytes({0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}),
  };
  for (const std::string& der : bad) {
    // A reader that pushes every SEQUENCE and reads until Eof must stop.
    TASN1Class asn(der);
    int reads = 0;
    for (int depth = 0; depth < 8; ++depth) {
      while (!asn.Eof() && reads < 100) {
        asn.ReadObject(type, true, 0);
        ++reads;
      }
      asn.Pop();
    }
    EXPECT_LT(reads, 100);
    EXPECT_TRUE(asn.Eof());
  }
}

}  // namespace
}  // namespace gs
