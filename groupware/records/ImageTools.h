// Unit ImageTools: reduces pictures (contact photos, the photo cache's small
// copies, photos stored as attachments, thumbnails of converted documents)
// into a box and always writes JPEG, and maps image MIME types to file
// extensions and back. Plain functions without state.
//
// PNG, JPEG, GIF and BMP pictures are read (ImageCodecs), chosen by the
// file's name and, for PNG, its signature. Pictures above the pixel limit
// of the settings are refused before anything is decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "groupware/records/ImageCodecs.h"

namespace gs {

class TStream;

inline constexpr const char* kUnsupportedFileType = "Unsupported file type";
inline constexpr const char* kJPEGMimeType = "image/jpeg";
// Quality of the JPEG files written.
inline constexpr int32_t kThumbnailJPEGQuality = 90;

// Reduces image bytes: True with Data the JPEG bytes and MimeType
// "image/jpeg"; False with Data unchanged (MimeType lower-cased, "image/jpeg"
// when it was empty). BasePath and BasePath + the type's extension are the
// two temporary files, deleted before return.
bool ShrinkImageData(std::string& Data, std::string& MimeType, int32_t& MaxWidth, int32_t& MaxHeight,
                     const std::string& BasePath, bool Utf8Names);
// The JPEG bytes of SourceFile reduced into the box (TargetFile is written,
// read back and deleted); empty on any failure.
std::string ResizeImageFile(const std::string& SourceFile, int32_t& MaxWidth, int32_t& MaxHeight,
                            const std::string& TargetFile);
// Writes Source (of the kind FileName and its bytes say) into Target as
// JPEG, reduced into the box when it does not fit (the box then holds the
// new size). Raises Exception "Unsupported file type" for other kinds and
// EImageError for bad pictures.
void MakeJPEGThumbnail(TStream& Source, const std::string& FileName, TStream& Target, int32_t& MaxWidth,
                       int32_t& MaxHeight);
// A reader of the picture's kind; none when the kind is not supported.
std::unique_ptr<TGraphicImage> CreateImageForFile(TStream& Source, const std::string& FileName);
// The size of a Width x Height picture in the box: the longer side (width
// for a square) takes the box's, the other follows, rounded half to even.
void FitImageSize(int32_t Width, int32_t Height, int32_t MaxWidth, int32_t MaxHeight, int32_t& NewWidth,
                  int32_t& NewHeight);
// Lower-cases MimeType (DefaultType when empty) and gives its extension
// ("." + the subtype, "jpeg" as "jpg"). Always True.
bool MimeTypeToExt(std::string& MimeType, std::string& Ext, const std::string& DefaultType);
// The extension of a file name with its dot: from the last "." after the
// last delimiter; empty when there is none.
std::string FileNameExt(const std::string& FileName);
// "image/" + the name's extension ("jpg" as "jpeg", DefaultSubtype when it
// has none).
std::string FileMimeType(const std::string& FileName, const std::string& DefaultSubtype);

}  // namespace gs
