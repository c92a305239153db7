/*
 * Reads JPEG, PNG, GIF and BMP pictures into rows of RGB and writes RGB pictures as JPEG.
 * LoadFromStream keeps the file's bytes and runs the format's ReadHeader, which checks the
 * dimensions before any pixel is decoded. Decode, which needs a load before it, parses the same
 * bytes again and gives the sink one Begin, then the rows from top to bottom. A sink either
 * collects the pixels or averages them down to a fixed size. Errors inside libjpeg and libpng jump
 * back to the Run functions, and only their callers throw EImageError.
 */
#include "groupware/records/ImageCodecs.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>

namespace gs {

namespace {

// The error texts of this unit.
constexpr const char* kNoPicture = "Not a picture of this kind";
constexpr const char* kBadPictureData = "Bad picture data";
constexpr const char* kUnsupportedBitmap = "Unsupported bitmap format";

// libjpeg's working memory for a picture (the coefficients of a progressive
// one) beyond this floor grows with the file only.
constexpr int64_t kJPEGMemoryFloor = 64 << 20;
constexpr int64_t kJPEGMemoryPerByte = 1024;
// Best ratios of the formats' compressions (deflate about 1032:1; LZW codes
// of 12 bits each give at most 4096 pixels once the table is full, and a
// table fills with at most 4096 x 4097 / 2 pixels).
constexpr double kDeflateRatio = 1033.0;
constexpr double kLZWRatio = 4096.0 * 8 / 12;
constexpr double kLZWTableSlack = 4096.0 * 4097 / 2;
// Bitmap header forms by size.
constexpr uint32_t kBitmapCoreHeader = 12, kBitmapInfoHeader = 40;
constexpr uint32_t kBitmapRGB = 0, kBitmapBitFields = 3;
constexpr size_t kBitmapFileHeader = 14;

// Little-endian, as bitmap files store their numbers. There is no bounds check here: callers
// compare the file's size first.
uint32_t Get16(const std::string& d, size_t at) {
  return static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8;
}
uint32_t Get32(const std::string& d, size_t at) { return Get16(d, at) | Get16(d, at + 2) << 16; }

// A colour channel of a bit-field pixel, stretched to 0..255.
uint8_t MaskedChannel(uint32_t value, uint32_t mask) {
  // A zero mask has no set bit for the loop below to stop at.
  if (!mask) return 0;
  int shift = 0;
  while (!(mask >> shift & 1)) ++shift;
  // With mask 0x03E0 the shift is 5 and max is 31; a pixel of 0x0200 gives 16, and 16 x 255 / 31
  // is 131.
  const uint32_t max = mask >> shift;
  return static_cast<uint8_t>(((value & mask) >> shift) * 255u / max);
}

// ---- JPEG ------------------------------------------------------------------------

struct TJPEGError {
  // Must stay the first member: JPEGFail gets a pointer to it and casts that to the whole
  // TJPEGError.
  jpeg_error_mgr Manager;
  jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

// libjpeg requires that its error exit never returns. The message is formatted before the jump,
// while the details of the error are still at hand.
void JPEGFail(j_common_ptr info) {
  auto* error = reinterpret_cast<TJPEGError*>(info->err);
  (*info->err->format_message)(info, error->Message);
  longjmp(error->Jump, 1);
}

// Warnings pass, except the end of the data: libjpeg would go on with grey
// rows of its own, and a short file would still fill the picture's size.
void JPEGMessage(j_common_ptr info, int level) {
  // libjpeg gives warnings the level -1 and trace messages 0 or more.
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) JPEGFail(info);
}

// Lives in the frame of RunJPEG's caller, so a longjmp out of libjpeg skips no destructor and the
// memory is released however RunJPEG ends.
struct TJPEGReader {
  jpeg_decompress_struct Info{};
  TJPEGError Error{};
  // Set once the structure has been created; until then there is nothing to destroy.
  bool Made = false;
  ~TJPEGReader() {
    if (Made) jpeg_destroy_decompress(&Info);
  }
};

// Opens the data and reads the header; with Sink set also decodes into it.
// Only C data lives in this frame, which libjpeg's errors leave by longjmp.
bool RunJPEG(TJPEGReader& r, const std::string& data, int64_t memoryLimit, TImageRowSink* sink, int32_t minWidth,
             int32_t minHeight, std::vector<uint8_t>& row, std::vector<uint8_t>& rgb) {
  // The error manager goes in before jpeg_create_decompress, since creation itself can already
  // report an error through it.
  r.Info.err = jpeg_std_error(&r.Error.Manager);
  r.Error.Manager.error_exit = JPEGFail;
  r.Error.Manager.emit_message = JPEGMessage;
  // JPEGFail lands here, so this must come before the first libjpeg call that can fail.
  if (setjmp(r.Error.Jump)) return false;
  jpeg_create_decompress(&r.Info);
  r.Made = true;
  // The memory manager exists only after creation, and the limit has to be in place before the
  // header and the coefficients are read.
  r.Info.mem->max_memory_to_use = static_cast<long>(memoryLimit);
  jpeg_mem_src(&r.Info, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&r.Info, TRUE);
  // Info keeps the dimensions, which ReadHeader takes from the reader afterwards.
  if (!sink) return true;

  // libjpeg turns YCCK into CMYK but neither of them into RGB, so the loop below does that last
  // step itself.
  const bool cmyk = r.Info.jpeg_color_space == JCS_CMYK || r.Info.jpeg_color_space == JCS_YCCK;
  r.Info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // The largest reduction that libjpeg does inside its transform and that
  // keeps at least the size asked for.
  r.Info.scale_num = 1;
  r.Info.scale_denom = 1;
  // For a 4000 x 3000 picture and a minimum of 800 x 600, an eighth gives 500 x 375, which is too
  // small, and a quarter gives 1000 x 750, which is taken. A minimum of 0 counts as 1 and so leads
  // to an eighth; whoever wants the full size must ask for it.
  for (unsigned denom = 8; denom > 1; denom /= 2) {
    const uint64_t w = (static_cast<uint64_t>(r.Info.image_width) + denom - 1) / denom;
    const uint64_t h = (static_cast<uint64_t>(r.Info.image_height) + denom - 1) / denom;
    if (w >= static_cast<uint64_t>(std::max(minWidth, 1)) && h >= static_cast<uint64_t>(std::max(minHeight, 1))) {
      r.Info.scale_denom = denom;
      break;
    }
  }
  r.Info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&r.Info);
  // Known only after jpeg_start_decompress. The sink is told this reduced size, which can differ
  // from the picture's FWidth and FHeight.
  const uint32_t width = r.Info.output_width;
  row.resize(static_cast<size_t>(width) * r.Info.output_components);
  rgb.resize(cmyk ? static_cast<size_t>(width) * 3 : 0);
  sink->Begin(static_cast<int32_t>(width), static_cast<int32_t>(r.Info.output_height));
  while (r.Info.output_scanline < r.Info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    // This way out leaves the error message empty, which Decode allows for.
    if (jpeg_read_scanlines(&r.Info, rows, 1) != 1) return false;
    if (!cmyk) {
      sink->Row(row.data());
      continue;
    }
    // Adobe writes CMYK inverted; others plain.
    const bool inverted = r.Info.saw_Adobe_marker;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = &row[x * 4];
      // After this k is the light that black lets through. An inverted pixel with C 255 and K 128
      // gives 255 x 128 / 255 = 128 for red, as does a plain one with C 0 and K 127.
      const uint32_t k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; ++c) rgb[x * 3 + c] = static_cast<uint8_t>((inverted ? p[c] : 255u - p[c]) * k / 255);
    }
    sink->Row(rgb.data());
  }
  jpeg_finish_decompress(&r.Info);
  return true;
}

// In libjpeg's long, which is 32 bits on i386.
int64_t JPEGMemoryLimit(size_t fileSize) {
  // A file of up to 64 KB gets the floor of 64 MB; one of 100 KB gets 100 MB.
  const int64_t limit = std::max<int64_t>(kJPEGMemoryFloor, static_cast<int64_t>(fileSize) * kJPEGMemoryPerByte);
  return std::min<int64_t>(limit, std::numeric_limits<long>::max());
}

// ---- PNG -------------------------------------------------------------------------

struct TPNGInput {
  const std::string* Data;
  size_t Position;
};

// libpng's error handler must not return either. The text is dropped, as the callers of RunPNG
// throw their own.
void PNGFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PNGWarning(png_structp, png_const_charp) {}

void PNGRead(png_structp png, png_bytep out, size_t count) {
  auto* in = static_cast<TPNGInput*>(png_get_io_ptr(png));
  // Position never passes the size, so the subtraction cannot wrap. png_error does not return, so
  // the copy below never runs past the data.
  if (count > in->Data->size() - in->Position) png_error(png, "short file");
  std::memcpy(out, in->Data->data() + in->Position, count);
  in->Position += count;
}

struct TPNGReader {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  TPNGInput Input{};
  ~TPNGReader() {
    if (Png) png_destroy_read_struct(&Png, Info ? &Info : nullptr, nullptr);
  }
};

// A row of R, G, B, A laid over white.
void FlattenRGBA(const uint8_t* in, uint8_t* out, int32_t width) {
  for (int32_t x = 0; x < width; ++x, in += 4, out += 3) {
    const uint32_t a = in[3];
    // Adding 127 rounds to the nearest value: black with alpha 128 becomes (0 + 255 x 127 + 127) /
    // 255 = 127. Alpha 0 gives white, and alpha 255 leaves the colour unchanged.
    for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((in[c] * a + 255u * (255u - a) + 127) / 255);
  }
}

// Reads the header (raw: the bytes its rows unpack to); with Sink set the
// picture too. Only C data and the caller's buffers meet libpng's longjmp.
bool RunPNG(TPNGReader& r, const std::string& data, TImageRowSink* sink, double* raw, std::vector<uint8_t>& row,
            std::vector<uint8_t>& rgb, std::vector<uint8_t>& whole, std::vector<png_bytep>& rows) {
  // Both create calls report failure by returning null, so they can run before setjmp, which needs
  // the finished structure for its jump buffer.
  r.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PNGFail, PNGWarning);
  if (!r.Png) return false;
  r.Info = png_create_info_struct(r.Png);
  if (!r.Info) return false;
  if (setjmp(png_jmpbuf(r.Png))) return false;
  r.Input = {&data, 0};
  png_set_read_fn(r.Png, &r.Input, PNGRead);
  // No single chunk may make libpng allocate more than 8 MB.
  png_set_chunk_malloc_max(r.Png, 8 << 20);
  png_read_info(r.Png, r.Info);
  const png_uint_32 width = png_get_image_width(r.Png, r.Info), height = png_get_image_height(r.Png, r.Info);
  // Each row is preceded by one filter byte: 100 x 50 pixels of 8-bit RGB unpack to 50 x (1 + 300)
  // = 15050 bytes. Interlacing is not counted. The sum is done in double so that large dimensions
  // cannot overflow it.
  if (raw) *raw = static_cast<double>(height) * (1.0 + static_cast<double>(png_get_rowbytes(r.Png, r.Info)));
  if (!sink) return true;

  const int type = png_get_color_type(r.Png, r.Info), depth = png_get_bit_depth(r.Png, r.Info);
  // The settings from here on bring every colour type and depth to 8-bit R, G, B, A, the one
  // layout FlattenRGBA reads. The opaque alpha is added only where the picture has no transparency
  // of its own.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.Png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r.Png);
  if (png_get_valid(r.Png, r.Info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r.Png);
  if (depth == 16) png_set_scale_16(r.Png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r.Png);
  png_set_add_alpha(r.Png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(r.Png);
  // Puts the conversions above into effect; the stride of 4 bytes per pixel holds for the rows
  // read after it.
  png_read_update_info(r.Png, r.Info);
  const size_t stride = static_cast<size_t>(width) * 4;
  rgb.resize(static_cast<size_t>(width) * 3);
  sink->Begin(static_cast<int32_t>(width), static_cast<int32_t>(height));
  if (passes == 1) {
    row.resize(stride);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(r.Png, row.data(), nullptr);
      FlattenRGBA(row.data(), rgb.data(), static_cast<int32_t>(width));
      sink->Row(rgb.data());
    }
  } else {
    // Interlaced rows arrive in passes over the whole picture.
    whole.resize(stride * height);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = whole.data() + stride * y;
    // Runs all the passes, so the rows are complete before the first one is flattened.
    png_read_image(r.Png, rows.data());
    for (png_uint_32 y = 0; y < height; ++y) {
      FlattenRGBA(rows[y], rgb.data(), static_cast<int32_t>(width));
      sink->Row(rgb.data());
    }
  }
  png_read_end(r.Png, nullptr);
  return true;
}

// ---- GIF -------------------------------------------------------------------------

struct TGIFInput {
  const std::string* Data;
  size_t Position;
};

int GIFRead(GifFileType* gif, GifByteType* out, int count) {
  auto* in = static_cast<TGIFInput*>(gif->UserData);
  // At the end of the data fewer bytes than asked for are returned, possibly 0, which is how
  // giflib notices a short file.
  const size_t n = std::min(static_cast<size_t>(std::max(count, 0)), in->Data->size() - in->Position);
  std::memcpy(out, in->Data->data() + in->Position, n);
  in->Position += n;
  return static_cast<int>(n);
}

struct TGIFReader {
  GifFileType* Gif = nullptr;
  TGIFInput Input{};
  // Input must be ready before DGifOpen, which already reads the file's signature through GIFRead.
  // It only points to the data, so the string has to outlive the reader. On failure Gif stays
  // null, which callers must check.
  explicit TGIFReader(const std::string& data) : Input{&data, 0} {
    int error = 0;
    Gif = DGifOpen(&Input, GIFRead, &error);
  }
  ~TGIFReader() {
    int error = 0;
    if (Gif) DGifCloseFile(Gif, &error);
  }
};

}  // namespace

// ---- sinks --------------------------------------------------------------------------

void TPixelBuffer::Begin(int32_t W, int32_t H) {
  Width = W;
  Height = H;
  Pixels.clear();
  // Row appends to this one block, so the pixels end up in order with no gaps between rows.
  Pixels.reserve(static_cast<size_t>(W) * H * 3);
}

void TPixelBuffer::Row(const uint8_t* RGB) { Pixels.insert(Pixels.end(), RGB, RGB + static_cast<size_t>(Width) * 3); }

TAreaScaler::TAreaScaler(int32_t OutWidth, int32_t OutHeight)
    : FOutWidth(std::max(OutWidth, 1)), FOutHeight(std::max(OutHeight, 1)) {}

// Input pixel i covers [i x out, (i + 1) x out) and output pixel j covers
// [j x in, (j + 1) x in) on one scale, so every overlap is a whole number
// and each output pixel's weights add up to in.
void TAreaScaler::Begin(int32_t Width, int32_t Height) {
  FInWidth = Width;
  FInHeight = Height;
  FRow = 0;
  FColumnSpans.clear();
  // The spans of output column x lie from FColumnStart[x] up to FColumnStart[x + 1], hence the
  // leading 0 and one entry more than there are columns.
  FColumnStart.assign(1, 0);
  const uint64_t in = static_cast<uint64_t>(Width), out = static_cast<uint64_t>(FOutWidth);
  for (uint64_t x = 0; x < out; ++x) {
    const uint64_t from = x * in, to = from + in;
    // Shrinking 3 pixels to 2, output 0 covers [0, 3) and takes input 0 with weight 2 and input 1
    // with weight 1; output 1 covers [3, 6) and takes input 1 with weight 1 and input 2 with
    // weight 2.
    for (uint64_t i = from / out; i < in && i * out < to; ++i) {
      const uint64_t overlap = std::min(to, (i + 1) * out) - std::max(from, i * out);
      if (overlap) FColumnSpans.push_back({static_cast<int32_t>(i), static_cast<uint32_t>(overlap)});
    }
    FColumnStart.push_back(static_cast<uint32_t>(FColumnSpans.size()));
  }
  FLine.assign(static_cast<size_t>(FOutWidth) * 3, 0);
  FSums.assign(static_cast<size_t>(FOutWidth) * FOutHeight * 3, 0);
}

void TAreaScaler::Row(const uint8_t* RGB) {
  // Rows beyond the height announced to Begin are ignored.
  if (FRow >= FInHeight) return;
  const int32_t y = FRow++;
  for (int32_t x = 0; x < FOutWidth; ++x) {
    uint64_t r = 0, g = 0, b = 0;
    for (uint32_t s = FColumnStart[x]; s < FColumnStart[x + 1]; ++s) {
      const uint8_t* p = RGB + static_cast<size_t>(FColumnSpans[s].Index) * 3;
      const uint64_t w = FColumnSpans[s].Weight;
      r += p[0] * w;
      g += p[1] * w;
      b += p[2] * w;
    }
    FLine[x * 3] = r;
    FLine[x * 3 + 1] = g;
    FLine[x * 3 + 2] = b;
  }
  // The output rows this input row overlaps, weighed as the columns are.
  const uint64_t in = static_cast<uint64_t>(FInHeight), out = static_cast<uint64_t>(FOutHeight);
  const uint64_t from = static_cast<uint64_t>(y) * out, to = from + out;
  // When shrinking, an input row falls into one or two output rows; when enlarging, it can feed
  // several.
  for (uint64_t j = from / in; j < out && j * in < to; ++j) {
    const uint64_t overlap = std::min(to, (j + 1) * in) - std::max(from, j * in);
    if (!overlap) continue;
    uint64_t* sums = &FSums[j * FOutWidth * 3];
    for (size_t k = 0; k < FLine.size(); ++k) sums[k] += FLine[k] * overlap;
  }
}

TPixelBuffer TAreaScaler::Result() {
  TPixelBuffer out;
  out.Width = FOutWidth;
  out.Height = FOutHeight;
  out.Pixels.resize(FSums.size());
  // The weights of an output pixel add up to input width x input height, so dividing by that gives
  // the average, and half of it added first rounds. Two pixels of 10 and 21 shrunk to one give (31
  // + 1) / 2 = 16. Rows that never arrived count as black.
  const uint64_t total = static_cast<uint64_t>(std::max(FInWidth, 1)) * std::max(FInHeight, 1);
  for (size_t k = 0; k < FSums.size(); ++k)
    out.Pixels[k] = static_cast<uint8_t>(std::min<uint64_t>(255, (FSums[k] + total / 2) / total));
  return out;
}

// ---- the readers ----------------------------------------------------------------------

void TGraphicImage::LoadFromStream(TStream& Source, int64_t MaxPixels) {
  // Set before ReadHeader runs, because CheckSize compares against it.
  FMaxPixels = MaxPixels;
  Source.SetPosition(0);
  const int64_t size = Source.Size();
  FData.assign(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  size_t done = 0;
  // A read may deliver less than asked for, so the loop goes on until the buffer is full or
  // nothing more comes. Blocks stay at 1 GB or less to fit the 32-bit count.
  while (done < FData.size()) {
    const int32_t n =
        Source.Read(FData.data() + done, static_cast<int32_t>(std::min<size_t>(FData.size() - done, 1 << 30)));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A stream that ends early leaves only the bytes really read, and the later checks against the
  // file's size rely on that.
  FData.resize(done);
  ReadHeader();
}

void TGraphicImage::CheckSize(int64_t Width, int64_t Height) const {
  if (Width <= 0 || Height <= 0) throw EImageError(kBadPictureData);
  // The dimensions come from fields of at most 32 bits, so their product fits in 64 bits.
  if (Width * Height > FMaxPixels) throw EImageError(kPictureTooLarge);
}

void TGraphicImage::CheckFileHolds(double RawBytes, double Ratio, double Slack) const {
  // Catches small files that claim huge pictures: RawBytes is compared with the most that this
  // many compressed bytes could unpack to.
  if (RawBytes > static_cast<double>(FData.size()) * Ratio + Slack) throw EImageError(kPictureExceedsFile);
}

void TJPEGImage::ReadHeader() {
  TJPEGReader r;
  std::vector<uint8_t> row, rgb;
  if (!RunJPEG(r, FData, JPEGMemoryLimit(FData.size()), nullptr, 0, 0, row, rgb)) throw EImageError(r.Error.Message);
  CheckSize(r.Info.image_width, r.Info.image_height);
  FWidth = static_cast<int32_t>(r.Info.image_width);
  FHeight = static_cast<int32_t>(r.Info.image_height);
}

void TJPEGImage::Decode(TImageRowSink& Sink, int32_t MinWidth, int32_t MinHeight) {
  TJPEGReader r;
  std::vector<uint8_t> row, rgb;
  // An empty message means that RunJPEG gave up without an error from libjpeg, so the general text
  // stands in.
  if (!RunJPEG(r, FData, JPEGMemoryLimit(FData.size()), &Sink, MinWidth, MinHeight, row, rgb))
    throw EImageError(r.Error.Message[0] ? r.Error.Message : kBadPictureData);
}

void TPNGImage::ReadHeader() {
  TPNGReader r;
  std::vector<uint8_t> row, rgb, whole;
  std::vector<png_bytep> rows;
  double raw = 0;
  if (!RunPNG(r, FData, nullptr, &raw, row, rgb, whole, rows)) throw EImageError(kNoPicture);
  CheckSize(png_get_image_width(r.Png, r.Info), png_get_image_height(r.Png, r.Info));
  // A file of 1000 bytes may claim up to 1000 x 1033 + 4096 = 1037096 unpacked bytes.
  CheckFileHolds(raw, kDeflateRatio, 4096);
  FWidth = static_cast<int32_t>(png_get_image_width(r.Png, r.Info));
  FHeight = static_cast<int32_t>(png_get_image_height(r.Png, r.Info));
}

// The minimum size is not used here: the sink gets the picture at full size and does any scaling
// itself.
void TPNGImage::Decode(TImageRowSink& Sink, int32_t, int32_t) {
  TPNGReader r;
  std::vector<uint8_t> row, rgb, whole;
  std::vector<png_bytep> rows;
  if (!RunPNG(r, FData, &Sink, nullptr, row, rgb, whole, rows)) throw EImageError(kBadPictureData);
}

void TGIFImage::ReadHeader() {
  TGIFReader r(FData);
  if (!r.Gif) throw EImageError(kNoPicture);
  CheckSize(r.Gif->SWidth, r.Gif->SHeight);
  // A file of 100 bytes may claim about 8.66 million pixels, nearly all of it from the slack: 2900
  // x 2900 passes and 3000 x 3000 is refused.
  CheckFileHolds(static_cast<double>(r.Gif->SWidth) * r.Gif->SHeight, kLZWRatio, kLZWTableSlack);
  FWidth = r.Gif->SWidth;
  FHeight = r.Gif->SHeight;
}

void TGIFImage::Decode(TImageRowSink& Sink, int32_t, int32_t) {
  TGIFReader r(FData);
  if (!r.Gif) throw EImageError(kNoPicture);
  // No colour index equals -1, so without a control block every pixel counts as opaque.
  int transparent = -1;
  GifRecordType record = UNDEFINED_RECORD_TYPE;
  // Up to the first picture; a graphic control block before it may name
  // its transparent colour.
  do {
    if (DGifGetRecordType(r.Gif, &record) == GIF_ERROR) throw EImageError(kBadPictureData);
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(r.Gif, &code, &block) == GIF_ERROR) throw EImageError(kBadPictureData);
      // block[0] is the length of the block, bit 0 of block[1] says that a transparent colour is
      // given, and block[4] is its index.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1)) transparent = block[4];
      // All sub-blocks have to be read before the next record can be; giflib sets block to null
      // after the last one.
      while (block)
        if (DGifGetExtensionNext(r.Gif, &block) == GIF_ERROR) throw EImageError(kBadPictureData);
    } else if (record == TERMINATE_RECORD_TYPE) {
      throw EImageError(kBadPictureData);
    }
  } while (record != IMAGE_DESC_RECORD_TYPE);
  if (DGifGetImageDesc(r.Gif) == GIF_ERROR) throw EImageError(kBadPictureData);
  const GifImageDesc& frame = r.Gif->Image;
  // The picture's own colour table goes before the one of the screen.
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : r.Gif->SColorMap;
  if (!map || frame.Width <= 0 || frame.Height <= 0) throw EImageError(kBadPictureData);
  // ReadHeader checked only the screen, and the picture's size is stated separately, so it is
  // checked before its indices are allocated.
  CheckFileHolds(static_cast<double>(frame.Width) * frame.Height, kLZWRatio, kLZWTableSlack);
  std::vector<GifPixelType> indices(static_cast<size_t>(frame.Width) * frame.Height);
  // Interlaced lines come in four passes. For 10 lines these are 0 and 8, then 4, then 2 and 6,
  // then 1, 3, 5, 7 and 9.
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  const int passes = frame.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass)
    for (int y = frame.Interlace ? kStart[pass] : 0; y < frame.Height; y += frame.Interlace ? kStep[pass] : 1)
      if (DGifGetLine(r.Gif, &indices[static_cast<size_t>(y) * frame.Width], frame.Width) == GIF_ERROR)
        throw EImageError(kBadPictureData);

  // The screen is white where the picture leaves it free or transparent.
  Sink.Begin(FWidth, FHeight);
  std::vector<uint8_t> row(static_cast<size_t>(FWidth) * 3);
  for (int32_t y = 0; y < FHeight; ++y) {
    std::fill(row.begin(), row.end(), 0xFF);
    // The picture may lie anywhere on the screen, even partly outside: with Top 10, screen row 12
    // shows picture row 2. The bounds below cut off what does not fit.
    const int32_t fy = y - frame.Top;
    if (fy >= 0 && fy < frame.Height)
      for (int32_t fx = std::max(0, -frame.Left); fx < frame.Width && frame.Left + fx < FWidth; ++fx) {
        const int index = indices[static_cast<size_t>(fy) * frame.Width + fx];
        // An index beyond the colour table also leaves the pixel white.
        if (index == transparent || index >= map->ColorCount) continue;
        uint8_t* p = &row[static_cast<size_t>(frame.Left + fx) * 3];
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
      }
    Sink.Row(row.data());
  }
}

void TBitmapImage::ReadHeader() {
  const std::string& d = FData;
  // These 26 bytes cover every field read for the 12-byte header; the longer form is checked again
  // below.
  if (d.size() < kBitmapFileHeader + kBitmapCoreHeader || d.compare(0, 2, "BM") != 0) throw EImageError(kNoPicture);
  FOffset = Get32(d, 10);
  FHeaderSize = Get32(d, kBitmapFileHeader);
  int64_t width = 0, height = 0;
  FCompression = kBitmapRGB;
  FColours = 0;
  if (FHeaderSize == kBitmapCoreHeader) {
    // This old form has unsigned 16-bit dimensions, so its rows cannot be marked as top-down, and
    // it gives no number of colours.
    width = Get16(d, 18);
    height = Get16(d, 20);
    FBits = static_cast<int32_t>(Get16(d, 24));
  } else if (FHeaderSize >= kBitmapInfoHeader && d.size() >= kBitmapFileHeader + kBitmapInfoHeader) {
    width = static_cast<int32_t>(Get32(d, 18));
    // Read as signed, since a negative height means that the top row comes first in the file. In
    // 64 bits even the lowest 32-bit value can be negated.
    height = static_cast<int32_t>(Get32(d, 22));
    FBits = static_cast<int32_t>(Get16(d, 28));
    FCompression = static_cast<int32_t>(Get32(d, 30));
    FColours = static_cast<int32_t>(Get32(d, 46));
  } else {
    throw EImageError(kUnsupportedBitmap);
  }
  FTopDown = height < 0;
  height = height < 0 ? -height : height;
  if (FBits != 1 && FBits != 4 && FBits != 8 && FBits != 16 && FBits != 24 && FBits != 32)
    throw EImageError(kUnsupportedBitmap);
  // Run-length and other compressed bitmaps are refused; bit fields are taken only with the two
  // depths that use masks.
  if (FCompression != kBitmapRGB && !(FCompression == kBitmapBitFields && (FBits == 16 || FBits == 32)))
    throw EImageError(kUnsupportedBitmap);
  // Only pictures of 8 bits or fewer have a palette, of at most 2^bits
  // colours whatever the header says.
  if (FBits > 8)
    FColours = 0;
  else if (FColours <= 0 || FColours > (1 << FBits))
    FColours = 1 << FBits;
  if (FCompression == kBitmapBitFields) {
    // The masks follow a 40-byte header, or sit inside a longer one.
    const size_t at = kBitmapFileHeader + kBitmapInfoHeader;
    if (d.size() < at + 12) throw EImageError(kBadPictureData);
    for (int c = 0; c < 3; ++c) FMasks[c] = Get32(d, at + c * 4);
  } else if (FBits == 16) {
    // The default for 16 bits is five bits each for red, green and blue, with the top bit unused.
    FMasks[0] = 0x7C00;
    FMasks[1] = 0x03E0;
    FMasks[2] = 0x001F;
  } else {
    // Decode uses these for 32 bits only; it picks the bytes of 24-bit pixels directly.
    FMasks[0] = 0xFF0000;
    FMasks[1] = 0x00FF00;
    FMasks[2] = 0x0000FF;
  }
  CheckSize(width, height);
  // Every row must lie inside the file: nothing is allocated for rows the
  // file does not have.
  const double stride = static_cast<double>((width * FBits + 31) / 32 * 4);
  // The offset is tested first, as the unsigned subtraction would wrap if it lay beyond the end.
  // Decode reads its rows without further checks because of this test.
  if (FOffset > d.size() || stride * static_cast<double>(height) > static_cast<double>(d.size() - FOffset))
    throw EImageError(kPictureExceedsFile);
  FWidth = static_cast<int32_t>(width);
  FHeight = static_cast<int32_t>(height);
}

void TBitmapImage::Decode(TImageRowSink& Sink, int32_t, int32_t) {
  const std::string& d = FData;
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes and occupy 16.
  const size_t stride = (static_cast<size_t>(FWidth) * FBits + 31) / 32 * 4;
  const size_t paletteAt =
      kBitmapFileHeader + FHeaderSize + (FCompression == kBitmapBitFields && FHeaderSize == kBitmapInfoHeader ? 12 : 0);
  // The old header's palette has blue, green and red only; the later ones add a fourth byte, which
  // is skipped.
  const size_t entry = FHeaderSize == kBitmapCoreHeader ? 3 : 4;
  std::vector<uint8_t> palette(static_cast<size_t>(FColours) * 3, 0);
  // Palette entries that the file is too short to hold stay black.
  for (int32_t i = 0; i < FColours && paletteAt + (i + 1) * entry <= d.size(); ++i)
    for (int c = 0; c < 3; ++c) palette[i * 3 + c] = static_cast<uint8_t>(d[paletteAt + i * entry + 2 - c]);

  Sink.Begin(FWidth, FHeight);
  std::vector<uint8_t> row(static_cast<size_t>(FWidth) * 3);
  for (int32_t y = 0; y < FHeight; ++y) {
    const size_t line = FTopDown ? y : FHeight - 1 - y;
    const auto* p = reinterpret_cast<const uint8_t*>(d.data()) + FOffset + line * stride;
    for (int32_t x = 0; x < FWidth; ++x) {
      uint8_t* o = &row[static_cast<size_t>(x) * 3];
      if (FBits <= 8) {
        const int perByte = 8 / FBits;
        // The leftmost pixel sits in the highest bits. With 4 bits, pixel 2 is the upper half of
        // byte 1 (shift 4) and pixel 3 the lower half (shift 0).
        const int shift = 8 - FBits * (x % perByte + 1);
        const uint32_t index = (p[x / perByte] >> shift) & ((1u << FBits) - 1);
        if (index < static_cast<uint32_t>(FColours))
          std::memcpy(o, &palette[index * 3], 3);
        else
          std::memset(o, 0, 3);
      } else if (FBits == 24) {
        o[0] = p[x * 3 + 2];
        o[1] = p[x * 3 + 1];
        o[2] = p[x * 3];
      } else {
        // The top byte is made unsigned before its shift by 24, which could otherwise reach the
        // sign bit of an int.
        const uint32_t value =
            FBits == 16 ? p[x * 2] | p[x * 2 + 1] << 8
                        : p[x * 4] | p[x * 4 + 1] << 8 | p[x * 4 + 2] << 16 | static_cast<uint32_t>(p[x * 4 + 3]) << 24;
        for (int c = 0; c < 3; ++c) o[c] = MaskedChannel(value, FMasks[c]);
      }
    }
    Sink.Row(row.data());
  }
}

// ---- the writer -----------------------------------------------------------------------

namespace {

// Like TJPEGReader it is held by the caller, so the output buffer is freed even when libjpeg jumps
// out of RunJPEGWriter.
struct TJPEGWriter {
  jpeg_compress_struct Info{};
  TJPEGError Error{};
  unsigned char* Buffer = nullptr;
  unsigned long Size = 0;
  bool Made = false;
  ~TJPEGWriter() {
    if (Made) jpeg_destroy_compress(&Info);
    // jpeg_mem_dest allocates the buffer with malloc and leaves freeing it to the caller; null is
    // fine here if it was never allocated.
    std::free(Buffer);
  }
};

bool RunJPEGWriter(TJPEGWriter& w, const TPixelBuffer& picture, int32_t quality) {
  w.Info.err = jpeg_std_error(&w.Error.Manager);
  w.Error.Manager.error_exit = JPEGFail;
  if (setjmp(w.Error.Jump)) return false;
  jpeg_create_compress(&w.Info);
  w.Made = true;
  // libjpeg keeps these two addresses and may replace the buffer as it grows, so Buffer and Size
  // are final only after jpeg_finish_compress.
  jpeg_mem_dest(&w.Info, &w.Buffer, &w.Size);
  w.Info.image_width = static_cast<JDIMENSION>(picture.Width);
  w.Info.image_height = static_cast<JDIMENSION>(picture.Height);
  w.Info.input_components = 3;
  w.Info.in_color_space = JCS_RGB;
  // Must follow in_color_space, from which it chooses the colour space of the file, and come
  // before the quality, which it would reset.
  jpeg_set_defaults(&w.Info);
  jpeg_set_quality(&w.Info, quality, TRUE);
  jpeg_start_compress(&w.Info, TRUE);
  while (w.Info.next_scanline < w.Info.image_height) {
    // The const is cast away only because libjpeg's row type lacks it; the compressor does not
    // change its input. Each call moves next_scanline on, which ends the loop.
    JSAMPROW row[1] = {
        const_cast<JSAMPROW>(&picture.Pixels[static_cast<size_t>(w.Info.next_scanline) * picture.Width * 3])};
    jpeg_write_scanlines(&w.Info, row, 1);
  }
  jpeg_finish_compress(&w.Info);
  return true;
}

}  // namespace

std::string EncodeJPEG(const TPixelBuffer& Picture, int32_t Quality) {
  // RunJPEGWriter takes row pointers straight into Pixels, so a buffer shorter than width x height
  // x 3 is refused here.
  if (Picture.Width <= 0 || Picture.Height <= 0 ||
      Picture.Pixels.size() < static_cast<size_t>(Picture.Width) * Picture.Height * 3)
    throw EImageError(kBadPictureData);
  TJPEGWriter w;
  if (!RunJPEGWriter(w, Picture, Quality)) throw EImageError(w.Error.Message);
  // The bytes are copied into the string before w goes out of scope and frees its buffer.
  return std::string(reinterpret_cast<const char*>(w.Buffer), w.Size);
}

}  // namespace gs
