/*
 * Reduces picture files or picture bytes to JPEG and maps between MIME types and file extensions.
 * ShrinkImageData saves the bytes to a temporary file for ResizeImageFile, which opens the streams
 * for MakeJPEGThumbnail; that picks a reader, decodes directly or through the scaler, and encodes.
 * The box travels by reference through all three, so the caller sees the size chosen. Failures
 * below ResizeImageFile travel as exceptions; it turns them into an empty string, which
 * ShrinkImageData reports as false.
 */
#include "groupware/records/ImageTools.h"

#include <algorithm>
#include <cmath>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "groupware/records/GroupwareRecordsSettings.h"
#include "platform/Streams.h"

namespace gs {

namespace {

constexpr const char* kImageMimePrefix = "image/";
constexpr const char* kJPEGSubtype = "jpeg";
constexpr const char* kJPGSubtype = "jpg";
constexpr const char* kPNGSignature = "PNG";

}  // namespace

std::string FileNameExt(const std::string& FileName) {
  // Path delimiters are searched along with the dot, so a dot in a folder name is not taken:
  // "a.b/photo" stops at the slash and gives an empty extension.
  const size_t dot = FileName.find_last_of(".\\/:");
  if (dot == std::string::npos || FileName[dot] != '.') return std::string();
  return FileName.substr(dot);
}

std::unique_ptr<TGraphicImage> CreateImageForFile(TStream& Source, const std::string& FileName) {
  const std::string ext = LowerCaseAscii(FileNameExt(FileName));
  if (ext == ".png") return std::make_unique<TPNGImage>();
  char head[4] = {0, 0, 0, 0};
  Source.SetPosition(0);
  const int32_t n = Source.Read(head, sizeof head);
  Source.SetPosition(0);
  // The signature is tested before the other extensions, so a PNG stored under a name such as
  // "photo.jpg" still gets the PNG reader.
  if (n == 4 && std::string(head + 1, 3) == kPNGSignature) return std::make_unique<TPNGImage>();
  if (ext == ".jpg") return std::make_unique<TJPEGImage>();
  if (ext == ".gif") return std::make_unique<TGIFImage>();
  if (ext == ".bmp") return std::make_unique<TBitmapImage>();
  return nullptr;
}

void FitImageSize(int32_t Width, int32_t Height, int32_t MaxWidth, int32_t MaxHeight, int32_t& NewWidth,
                  int32_t& NewHeight) {
  // Products first, so that an exact half stays exact for the rounding
  // (the default rounding mode takes halves to the even neighbour).
  if (Width < Height) {
    NewHeight = MaxHeight;
    // The product is formed in 64 bits because two 32-bit sizes can overflow; a 300 x 400 picture
    // in a 100 x 100 box becomes 75 x 100.
    NewWidth = static_cast<int32_t>(
        std::nearbyint(static_cast<double>(static_cast<int64_t>(MaxHeight) * Width) / std::max(Height, 1)));
  } else {
    NewWidth = MaxWidth;
    // 200 x 25 at a box width of 100 gives 12.5, rounded to 12. The divisor is at least 1, so a
    // zero width does not divide by zero.
    NewHeight = static_cast<int32_t>(
        std::nearbyint(static_cast<double>(static_cast<int64_t>(MaxWidth) * Height) / std::max(Width, 1)));
  }
}

void MakeJPEGThumbnail(TStream& Source, const std::string& FileName, TStream& Target, int32_t& MaxWidth,
                       int32_t& MaxHeight) {
  std::unique_ptr<TGraphicImage> image = CreateImageForFile(Source, FileName);
  if (!image) throw Exception(kUnsupportedFileType);
  image->LoadFromStream(Source, GroupwareRecordsSettings().ImageMaxPixels);
  TPixelBuffer picture;
  // A picture that fits on both sides is only re-encoded: it is not enlarged, and the box keeps
  // the caller's values.
  if (MaxWidth >= image->Width() && MaxHeight >= image->Height()) {
    image->Decode(picture, image->Width(), image->Height());
  } else {
    int32_t width = 0, height = 0;
    FitImageSize(image->Width(), image->Height(), MaxWidth, MaxHeight, width, height);
    // A very narrow picture keeps one pixel rather than none.
    width = std::max(width, 1);
    height = std::max(height, 1);
    // The box is set before decoding, so it holds the new size even when Decode then raises.
    MaxWidth = width;
    MaxHeight = height;
    TAreaScaler scaler(width, height);
    image->Decode(scaler, width, height);
    picture = scaler.Result();
  }
  const std::string jpeg = EncodeJPEG(picture, kThumbnailJPEGQuality);
  Target.WriteBuffer(jpeg.data(), static_cast<int32_t>(jpeg.size()));
}

std::string ResizeImageFile(const std::string& SourceFile, int32_t& MaxWidth, int32_t& MaxHeight,
                            const std::string& TargetFile) {
  std::string result;
  try {
    TFileStream source(SourceFile, fmOpenRead | fmShareDenyNone);
    {
      TFileStream target(TargetFile, fmCreate);
      MakeJPEGThumbnail(source, SourceFile, target, MaxWidth, MaxHeight);
    }
    // Read only after the inner block has destroyed the target stream, so the file is no longer
    // open for writing here.
    result = LoadFileToString(TargetFile, false, true, false);
  } catch (const std::exception&) {
    result.clear();
  }
  // Runs after success and failure alike, so a half-written thumbnail does not stay behind.
  DeleteFileUtf8(TargetFile, true);
  return result;
}

bool ShrinkImageData(std::string& Data, std::string& MimeType, int32_t& MaxWidth, int32_t& MaxHeight,
                     const std::string& BasePath, bool Utf8Names) {
  std::string ext;
  MimeTypeToExt(MimeType, ext, kJPEGMimeType);
  // The extension matters beyond the name: CreateImageForFile chooses the reader by it.
  // "image/PNG" leads to BasePath + ".png", while BasePath alone becomes the JPEG target.
  const std::string source = BasePath + ext;
  std::string thumb;
  if (SaveStringToFile(Data, source, false, false, Utf8Names, false))
    thumb = ResizeImageFile(source, MaxWidth, MaxHeight, BasePath);
  DeleteFileUtf8(BasePath, Utf8Names);
  DeleteFileUtf8(source, Utf8Names);
  // Data is replaced only once a thumbnail exists; on failure the caller keeps the original bytes,
  // though the box may already have changed.
  if (thumb.empty()) return false;
  Data = std::move(thumb);
  MimeType = kJPEGMimeType;
  return true;
}

bool MimeTypeToExt(std::string& MimeType, std::string& Ext, const std::string& DefaultType) {
  if (MimeType.empty()) MimeType = DefaultType;
  MimeType = LowerCaseAscii(MimeType);
  Ext = GetToken(MimeType, 1, '/');
  if (Ext == kJPEGSubtype) Ext = kJPGSubtype;
  Ext = "." + Ext;
  return true;
}

std::string FileMimeType(const std::string& FileName, const std::string& DefaultSubtype) {
  std::string ext = FileNameExt(FileName);
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == kJPGSubtype) ext = kJPEGSubtype;
  // Tested after the dot is removed, so a name ending in a bare dot also takes DefaultSubtype.
  if (ext.empty()) ext = DefaultSubtype;
  return kImageMimePrefix + ext;
}

}  // namespace gs
