// Thumbnails: box sizes, kinds by name and signature, MIME types, the
// temporary files, refused and malformed pictures, the area average, and
// real peers: ImageMagick makes pictures of every kind we read, Pillow opens
// every JPEG we write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Components/Lib/FileUnit.h"
#include "db/StructureUnit.h"
#include "groupware/records/ImageTools.h"
#include "groupware/records/tests/RecordsTestSupport.h"
#include "groupware/records/tests/ToolRunner.h"
#include "platform/Streams.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"
#include "zlib.h"

namespace gs {
namespace {

// A picture of one colour with a darker left half, as JPEG bytes.
std::string MakeJPEG(int32_t w, int32_t h) {
  TPixelBuffer p;
  p.Width = w;
  p.Height = h;
  // Three bytes a pixel, rows packed without padding: pixel (x, y) starts at (y * w + x) * 3, the
  // same layout the tests use to index decoded pictures.
  p.Pixels.resize(static_cast<size_t>(w) * h * 3);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* o = &p.Pixels[(static_cast<size_t>(y) * w + x) * 3];
      // Only the red channel tells the halves apart. At w = 400, columns 0 to 199 get 60 and 200
      // to 399 get 200, which is why the reduction test looks at channel 0 alone.
      o[0] = x < w / 2 ? 60 : 200;
      o[1] = 100;
      o[2] = 40;
    }
  return EncodeJPEG(p, 90);
}

// Low byte first, the order a bitmap header wants; 5000 (0x1388) goes out as 88 13.
void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8 & 0xFF);
}
// The low half goes first, so the four bytes are little-endian as a whole.
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// A 24-bit bottom-up bitmap of one colour (height < 0: top-down).
std::string MakeBMP(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
  // Bitmap rows are padded to a multiple of four bytes. A width of 5 needs 15 bytes: (120 + 31) /
  // 32 = 4 words, so 16. A width of 4 needs exactly 12.
  const uint32_t stride = (static_cast<uint32_t>(w) * 24 + 31) / 32 * 4;
  const uint32_t rows = static_cast<uint32_t>(h < 0 ? -h : h);
  std::string s = "BM";
  // The pixels start at 54, after a 14-byte file header and a 40-byte info header. The malformed
  // cases patch fixed offsets in these headers, so the order and widths of the fields must stay.
  Put32(s, 54 + stride * rows);
  Put32(s, 0);
  Put32(s, 54);
  Put32(s, 40);
  Put32(s, static_cast<uint32_t>(w));
  // The sign survives the cast as two's complement, so -300 reaches the reader as a negative
  // height, the mark of a top-down bitmap.
  Put32(s, static_cast<uint32_t>(h));
  Put16(s, 1);
  Put16(s, 24);
  // Six zero fields close the info header. The first is the compression, where 0 means plain
  // pixels.
  for (int i = 0; i < 6; ++i) Put32(s, 0);
  for (uint32_t y = 0; y < rows; ++y) {
    // Bitmaps store blue, green, red, the reverse of the r, g, b parameters and of TPixelBuffer.
    for (int32_t x = 0; x < w; ++x) s += std::string{static_cast<char>(b), static_cast<char>(g), static_cast<char>(r)};
    s.append(stride - static_cast<uint32_t>(w) * 3, '\0');
  }
  return s;
}

// The thumbnail of bytes named name into the box; its JPEG bytes.
std::string Thumb(const std::string& bytes, const std::string& name, int32_t& w, int32_t& h) {
  // w and h carry the box in and may come back as the new size, so callers set them afresh for
  // each picture. A refused picture leaves here as an exception, which several tests catch.
  TStringStream source(bytes), target;
  MakeJPEGThumbnail(source, name, target, w, h);
  return target.DataString();
}

// A JPEG decoded again.
TPixelBuffer Decode(const std::string& jpeg) {
  TStringStream in(jpeg);
  TJPEGImage image;
  image.LoadFromStream(in, 1 << 30);
  TPixelBuffer out;
  // Asks for the picture's own size, so the tests measure what was written and not a second
  // reduction.
  image.Decode(out, image.Width(), image.Height());
  return out;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string& path, const std::string& data) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before anyone reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

using test::RunTool;

// The longer side takes its box limit and the other follows in proportion: 400 x 300 gives 300 *
// 120 / 400 = 90. In the oblong case 100 * 100 / 200 = 50 goes past the box height of 20, so the
// result may be higher than the box.
TEST(ImageToolsTest, FitsTheBox) {
  struct Case {
    int32_t W, H, MaxW, MaxH, NewW, NewH;
  } cases[] = {
      {400, 300, 120, 120, 120, 90},
      {300, 400, 120, 120, 90, 120},
      {500, 500, 120, 120, 120, 120},
      // Halves go to the even neighbour: 7.5 -> 8, 22.5 -> 22.
      {1, 16, 120, 120, 8, 120},
      {3, 16, 120, 120, 22, 120},
      // An oblong box: the width rules a wide picture, whatever its height.
      {200, 100, 100, 20, 100, 50},
  };
  for (const Case& c : cases) {
    int32_t w = 0, h = 0;
    FitImageSize(c.W, c.H, c.MaxW, c.MaxH, w, h);
    EXPECT_EQ(w, c.NewW) << c.W << "x" << c.H;
    EXPECT_EQ(h, c.NewH) << c.W << "x" << c.H;
  }
}

TEST(ImageToolsTest, MimeTypesAndExtensions) {
  struct ToExt {
    const char *Type, *Default, *Ext, *Lowered;
  } toExt[] = {{"IMAGE/PNG", "image/jpeg", ".png", "image/png"},
               {"", "image/jpeg", ".jpg", "image/jpeg"},
               {"image/JPEG", "", ".jpg", "image/jpeg"},
               {"image/svg+xml/x", "", ".svg+xml", "image/svg+xml/x"},
               {"text", "", ".", "text"}};
  // The type is changed in place: lower-cased, or filled from the default when empty. The
  // extension is what stands between the first slash and the next, with jpeg shortened to jpg; a
  // type without a slash still returns true and gives a bare dot.
  for (const ToExt& c : toExt) {
    std::string type = c.Type, ext;
    EXPECT_TRUE(MimeTypeToExt(type, ext, c.Default));
    EXPECT_EQ(ext, c.Ext) << c.Type;
    EXPECT_EQ(type, c.Lowered) << c.Type;
  }
  struct FromName {
    const char *Name, *Default, *Type;
  } fromName[] = {{"photo.jpg", "png", "image/jpeg"},
                  {"photo", "jpeg", "image/jpeg"},
                  {"a.b/photo.png", "", "image/png"},
                  {"PHOTO.JPG", "", "image/JPG"},
                  {"dir.d/photo", "gif", "image/gif"}};
  // Only a dot in the last path component starts an extension; without one the default stands in.
  // The extension keeps its case, and only the lower-case jpg turns into jpeg, so PHOTO.JPG gives
  // image/JPG.
  for (const FromName& c : fromName) EXPECT_EQ(FileMimeType(c.Name, c.Default), c.Type) << c.Name;
}

TEST(ImageToolsTest, ReducesIntoTheBoxAndKeepsSmallPictures) {
  struct Case {
    int32_t W, H, OutW, OutH;
  } cases[] = {{400, 300, 120, 90}, {300, 400, 90, 120}, {100, 80, 100, 80}};
  for (const Case& c : cases) {
    int32_t w = 120, h = 120;
    const std::string out = Thumb(MakeJPEG(c.W, c.H), "photo.jpg", w, h);
    const TPixelBuffer p = Decode(out);
    EXPECT_EQ(p.Width, c.OutW);
    EXPECT_EQ(p.Height, c.OutH);
    // The box reports the new size; a picture that fits leaves it alone.
    EXPECT_EQ(w, c.W > 120 || c.H > 120 ? c.OutW : 120);
    EXPECT_EQ(h, c.W > 120 || c.H > 120 ? c.OutH : 120);
    // The halves keep their colours across the reduction.
    const uint8_t* left = &p.Pixels[(static_cast<size_t>(p.Height / 2) * p.Width + 2) * 3];
    // The samples sit on the middle row in columns 2 and Width - 3, far from the border between
    // the halves, where the average mixes both colours. The tolerance of 8 allows for JPEG's
    // losses.
    const uint8_t* right = &p.Pixels[(static_cast<size_t>(p.Height / 2) * p.Width + p.Width - 3) * 3];
    EXPECT_NEAR(left[0], 60, 8);
    EXPECT_NEAR(right[0], 200, 8);
  }
}

TEST(ImageToolsTest, ChoosesTheKindByNameAndPNGSignature) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  struct Case {
    const char* Name;
    std::string Bytes;
    const char* Kind;  // "" for none
  } cases[] = {{"a.PNG", "xx", "png"}, {"a.dat", png, "png"}, {"a.jpg", png, "png"}, {"a.JPG", "x", "jpeg"},
               {"a.jpeg", "x", ""},    {"a.gif", "x", "gif"}, {"a.bmp", "x", "bmp"}, {"a", "x", ""},
               {"a.png.txt", "x", ""}, {"dir.jpg/a", "x", ""}};
  // The PNG signature beats the name, as a.jpg shows. Otherwise the last extension decides, in
  // either case, and .jpeg is not among those taken.
  for (const Case& c : cases) {
    TStringStream s(c.Bytes);
    // No kind means a null pointer; each cast below then yields null too and kind stays empty.
    const std::unique_ptr<TGraphicImage> image = CreateImageForFile(s, c.Name);
    std::string kind;
    if (dynamic_cast<TPNGImage*>(image.get())) kind = "png";
    if (dynamic_cast<TJPEGImage*>(image.get())) kind = "jpeg";
    if (dynamic_cast<TGIFImage*>(image.get())) kind = "gif";
    if (dynamic_cast<TBitmapImage*>(image.get())) kind = "bmp";
    EXPECT_EQ(kind, c.Kind) << c.Name;
    // Looking for the signature must leave the stream at its start, or the loader that follows
    // would miss the first bytes.
    EXPECT_EQ(s.Position(), 0);
  }
  int32_t w = 120, h = 120;
  try {
    // The bytes are a sound JPEG, so the refusal rests on the name alone.
    Thumb(MakeJPEG(40, 30), "photo.jpeg", w, h);
    ADD_FAILURE() << "a .jpeg name was taken";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), kUnsupportedFileType);
  }
}

TEST(ImageToolsTest, BitmapsBothWaysUp) {
  // Both signs must give a height of 90, never a negative one. The three channel values differ
  // widely, so a swap of red and blue would show.
  for (int32_t h : {300, -300}) {
    int32_t bw = 120, bh = 120;
    const TPixelBuffer p = Decode(Thumb(MakeBMP(400, h, 10, 200, 90), "scan.bmp", bw, bh));
    EXPECT_EQ(p.Width, 120);
    EXPECT_EQ(p.Height, 90);
    EXPECT_NEAR(p.Pixels[0], 10, 6);
    EXPECT_NEAR(p.Pixels[1], 200, 6);
    EXPECT_NEAR(p.Pixels[2], 90, 6);
  }
}

TEST(ImageToolsTest, AreaAverageWeighsPartialPixels) {
  // Three grey pixels 0, 0, 255 into two: the second output pixel covers
  // half of the middle one and all of the last, (0 x 0.5 + 255) / 1.5.
  TAreaScaler scaler(2, 1);
  // Begin takes the source size, the constructor the target size. Row is then called once for each
  // source row, from the top, before Result is read.
  scaler.Begin(3, 1);
  const uint8_t row[] = {0, 0, 0, 0, 0, 0, 255, 255, 255};
  scaler.Row(row);
  const TPixelBuffer out = scaler.Result();
  EXPECT_EQ(out.Pixels[0], 0);
  // Index 3 is the first channel of the second pixel: 255 / 1.5 = 170.
  EXPECT_EQ(out.Pixels[3], 170);
  // Two rows into one: the mean, halves rounded up.
  TAreaScaler rows(1, 1);
  rows.Begin(1, 2);
  const uint8_t dark[] = {0, 10, 255}, light[] = {255, 11, 255};
  rows.Row(dark);
  rows.Row(light);
  // Channel by channel: (0 + 255) / 2 = 127.5 gives 128, (10 + 11) / 2 = 10.5 gives 11, and 255
  // stays.
  EXPECT_EQ(rows.Result().Pixels, (std::vector<uint8_t>{128, 11, 255}));
}

class ImageFilesTest : public ::testing::Test {
protected:
  // gtest builds a new fixture for each test, so the checks for an empty directory see only what
  // that test left behind.
  test::TempDir tmp;
};

TEST_F(ImageFilesTest, ShrinkImageDataReplacesOrLeavesTheData) {
  const std::string base = tmp / "thumb";
  std::string data = MakeJPEG(400, 300), type;
  int32_t w = 120, h = 120;
  ASSERT_TRUE(ShrinkImageData(data, type, w, h, base, true));
  EXPECT_EQ(type, kJPEGMimeType);
  EXPECT_EQ(w, 120);
  EXPECT_EQ(h, 90);
  EXPECT_EQ(Decode(data).Width, 120);

  // Not a picture: False, the data as it was, the type lower-cased, and
  // neither temporary file left.
  std::string junk = "not a picture at all", junkType = "IMAGE/PNG";
  w = h = 120;
  EXPECT_FALSE(ShrinkImageData(junk, junkType, w, h, base, true));
  EXPECT_EQ(junk, "not a picture at all");
  EXPECT_EQ(junkType, "image/png");
  EXPECT_FALSE(std::filesystem::exists(base));
  EXPECT_FALSE(std::filesystem::exists(base + ".png"));
  // Catches a leftover under any other name, including one from the successful call above.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

TEST_F(ImageFilesTest, ResizeImageFileGivesBytesAndDeletesTheTarget) {
  const std::string source = tmp / "photo.bmp", target = tmp / "out.jpg";
  WriteFile(source, MakeBMP(300, 400, 1, 2, 3));
  int32_t w = 120, h = 120;
  const std::string jpeg = ResizeImageFile(source, w, h, target);
  // FF D8 opens every JPEG, so the bitmap was really converted and not just copied.
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(w, 90);
  EXPECT_FALSE(std::filesystem::exists(target));
  // A missing source is reported by empty bytes, not by an exception.
  EXPECT_TRUE(ResizeImageFile(tmp / "missing.jpg", w, h, target).empty());
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(ImageFilesTest, RefusesPicturesAboveThePixelLimit) {
  test::TScopedRecordsSettings settings(GroupwareRecordsSettings());
  MailServer().Set(TMailServer::GroupwareImageMaxPixels, 100000);
  // The limit is set on the mail server first and published after; the next line makes sure it
  // arrived, since otherwise the cases below would prove nothing.
  settings.Publish(TGroupwareRecordsSettings());
  EXPECT_EQ(GroupwareRecordsSettings().ImageMaxPixels, 100000);
  // 400 x 300 is 120000 pixels, above the limit; 300 x 300 is 90000 and passes.
  for (const auto& [w, h] : {std::pair{400, 300}, std::pair{300, 300}}) {
    std::string data = MakeJPEG(w, h), type = "image/jpeg";
    int32_t bw = 120, bh = 120;
    EXPECT_EQ(ShrinkImageData(data, type, bw, bh, tmp / "t", true), w * h <= 100000) << w << "x" << h;
  }
  int32_t bw = 120, bh = 120;
  try {
    // The same refusal seen one layer down: MakeJPEGThumbnail throws, where ShrinkImageData turns
    // it into false.
    Thumb(MakeJPEG(400, 300), "a.jpg", bw, bh);
    ADD_FAILURE() << "not refused";
  } catch (const EImageError& e) {
    EXPECT_STREQ(e.what(), kPictureTooLarge);
  }
}

// A PNG chunk with its CRC.
std::string Chunk(const std::string& type, const std::string& data) {
  std::string s;
  // PNG numbers are big-endian, hence the shift from 24 down. The length counts the data only,
  // while the CRC below covers type and data but not the length.
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(data.size() >> shift & 0xFF);
  const std::string body = type + data;
  s += body;
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(crc >> shift & 0xFF);
  return s;
}

// Headers that claim more than their bytes hold, and broken data, are
// refused without a crash and without an allocation of the claimed size.
TEST_F(ImageFilesTest, MalformedPictures) {
  std::string forgedBMP = MakeBMP(4, 4, 1, 1, 1);
  // Bytes 18 to 25 hold width and height. The file has only 54 + 12 * 4 = 102 bytes, far too few
  // for 5000 x 5000.
  forgedBMP.replace(18, 8, std::string("\x88\x13\0\0\x88\x13\0\0", 8));  // 5000 x 5000
  std::string badBits = MakeBMP(4, 4, 1, 1, 1);
  // Byte 28 is the low byte of the bits per pixel.
  badBits[28] = 7;
  // 7000 x 7000 stays below the pixel limit; the bytes cannot hold it.
  const std::string size7000 = std::string("\0\0\x1bX\0\0\x1bX", 8);
  // The chunks carry correct CRCs, so the refusal must come from the size and not from a checksum.
  const std::string forgedPNG = std::string("\x89PNG\r\n\x1a\n", 8) +
                                Chunk("IHDR", size7000 + std::string("\x08\x02\0\0\0", 5)) +
                                Chunk("IDAT", std::string(40, 'x')) + Chunk("IEND", "");
  const std::string jpeg = MakeJPEG(64, 48);
  std::string forgedJPEG = jpeg;
  const size_t sof = forgedJPEG.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come a two-byte length and one byte of precision, so height and
  // width start at offset 5. 1B 58 is 7000, high byte first.
  forgedJPEG.replace(sof + 5, 4, "\x1bX\x1bX");
  forgedJPEG.resize(forgedJPEG.size() / 2);
  struct Case {
    const char* What;
    std::string Bytes;
    const char* Name;
  } cases[] = {
      {"empty jpeg", "", "a.jpg"},
      {"jpeg cut in the header", jpeg.substr(0, 100), "a.jpg"},
      {"jpeg cut in the data", jpeg.substr(0, jpeg.size() / 2), "a.jpg"},
      {"jpeg with a forged size", forgedJPEG, "a.jpg"},
      {"png signature only", std::string("\x89PNG\r\n\x1a\n", 8), "a.png"},
      {"png with a forged size", forgedPNG, "a.png"},
      {"gif header only", "GIF89a\x10\0\x10\0\0\0\0", "a.gif"},
      {"gif with a forged screen", std::string("GIF89a\x58\x1b\x58\x1b\x80\0\0", 13) + std::string(6, '\0'), "a.gif"},
      {"bitmap with a forged size", forgedBMP, "a.bmp"},
      {"bitmap of 7 bits", badBits, "a.bmp"},
      {"bitmap cut", MakeBMP(40, 40, 1, 1, 1).substr(0, 300), "a.bmp"},
      {"not a bitmap", "BN" + std::string(60, 'x'), "a.bmp"},
  };
  for (const Case& c : cases) {
    int32_t w = 120, h = 120;
    TStringStream source(c.Bytes), target;
    try {
      MakeJPEGThumbnail(source, c.Name, target, w, h);
      ADD_FAILURE() << c.What << " was read";
    } catch (const Exception& e) {
      // A forged size is refused from the header alone.
      if (std::string(c.What).find("forged") != std::string::npos && std::string(c.What) != "jpeg with a forged size")
        EXPECT_STREQ(e.what(), kPictureExceedsFile) << c.What;
    }
    // The same bytes again through the file route, always declared as JPEG whatever they are. Here
    // failure must be a plain false, with no exception getting out.
    std::string data = c.Bytes, type = "image/jpeg";
    EXPECT_FALSE(ShrinkImageData(data, type, w, h, tmp / "t", true)) << c.What;
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

// ---- the peers --------------------------------------------------------------------------

class ImagePeersTest : public ImageFilesTest {
protected:
  void SetUp() override {
    GS_REQUIRE_TOOL("convert");
    convert = test::FindTool("convert");
  }
  std::string convert;
};

TEST_F(ImagePeersTest, ReadsEveryKindAndPillowOpensWhatWeWrite) {
  struct Case {
    const char* File;
    std::vector<std::string> Options;
    const char* Format;  // ImageMagick's output format prefix
    int R, G, B;         // -1: any grey
  } cases[] = {
      {"plain.jpg", {}, "", 200, 40, 90},
      {"progressive.jpg", {"-interlace", "JPEG"}, "", 200, 40, 90},
      {"grey.jpg", {"-colorspace", "Gray"}, "", -1, -1, -1},
      {"cmyk.jpg", {"-colorspace", "CMYK"}, "", 200, 40, 90},
      {"plain.png", {}, "", 200, 40, 90},
      {"deep.png", {"-depth", "16"}, "PNG48:", 200, 40, 90},
      {"interlaced.png", {"-interlace", "PNG"}, "", 200, 40, 90},
      {"palette.png", {}, "PNG8:", 200, 40, 90},
      {"plain.gif", {}, "", 200, 40, 90},
      {"plain.bmp", {"-type", "TrueColor"}, "", 200, 40, 90},
      {"bmp3.bmp", {"-type", "TrueColor"}, "BMP3:", 200, 40, 90},
      {"alpha.bmp", {"-alpha", "on", "-type", "TrueColorAlpha"}, "", 200, 40, 90},
  };
  std::string checks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    std::vector<std::string> argv = {convert, "-size", "400x300", "xc:rgb(200,40,90)"};
    // ImageMagick works through its arguments in order, so the options stand between the input
    // picture and the output name.
    argv.insert(argv.end(), c.Options.begin(), c.Options.end());
    // The prefix forces a variant the extension alone would not choose, such as PNG8 for a
    // palette.
    argv.push_back(c.Format + (tmp / c.File));
    std::string out;
    ASSERT_EQ(RunTool(argv, &out), 0) << out;
    int32_t w = 120, h = 120;
    const std::string jpeg = Thumb(ReadFile(tmp / c.File), c.File, w, h);
    const std::string thumb = tmp / (std::string(c.File) + ".thumb.jpg");
    WriteFile(thumb, jpeg);
    checks += thumb + "\n";
    const TPixelBuffer p = Decode(jpeg);
    ASSERT_EQ(p.Width, 120);
    ASSERT_EQ(p.Height, 90);
    // The centre of a 120 x 90 picture, row 45 and column 60; the size checks above keep this
    // index within the buffer.
    const uint8_t* mid = &p.Pixels[(45 * 120 + 60) * 3];
    // The exact grey depends on ImageMagick's conversion, so only the equality of the channels is
    // checked.
    if (c.R < 0) {
      EXPECT_NEAR(mid[0], mid[1], 3);
      EXPECT_NEAR(mid[1], mid[2], 3);
    } else {
      EXPECT_NEAR(mid[0], c.R, 10);
      EXPECT_NEAR(mid[1], c.G, 10);
      EXPECT_NEAR(mid[2], c.B, 10);
    }
  }
  // Pillow reads each thumbnail and reports its format and size.
  const std::string list = tmp / "thumbs.txt";
  WriteFile(list, checks);
  // Image.open reads little more than the header; load() makes Pillow decode the whole picture.
  // The script splits the list at white space, so the paths must hold none.
  std::string out;
  // Debian's own python3, which python3-pil serves.
  const int rc = RunTool({"/usr/bin/python3", "-c",
                          "import sys\nfrom PIL import Image\n"
                          "for n in open(sys.argv[1]).read().split():\n"
                          "    im = Image.open(n); im.load(); print(im.format, im.size[0], im.size[1])\n",
                          list},
                         &out);
  // Only a missing module or a negative result counts as no Pillow: a failure under CI, a skip
  // elsewhere. Any other error, such as a thumbnail Pillow cannot read, goes on to the assertion
  // below.
  if (rc != 0 && (out.find("No module named") != std::string::npos || rc < 0)) {
    if (test::UnderCI()) FAIL() << "Pillow (python3-pil) is missing";
    GTEST_SKIP() << "Pillow (python3-pil) is missing";
  }
  ASSERT_EQ(rc, 0) << out;
  std::istringstream lines(out);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line, "JPEG 120 90");
    ++n;
  }
  // One line for each case; without this count, a script that printed nothing would pass.
  EXPECT_EQ(n, std::size(cases));
}

}  // namespace
}  // namespace gs
