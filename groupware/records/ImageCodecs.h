// Unit ImageCodecs: the picture readers behind the thumbnails (JPEG, PNG and
// GIF through their libraries, BMP by our own code), an area-averaging
// scaler, and the JPEG writer.
//
// A reader holds the file's bytes, reads the size from the header and then
// hands the picture top to bottom, one row of R, G, B bytes at a time, to a
// row sink; the scaler is such a sink, so a large picture is never held
// whole. Before anything the size of the picture needs is allocated, the
// header is checked against the pixel limit and against what the file's
// bytes can hold, so a forged header cannot drive an allocation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Streams.h"
#include "platform/VclBase.h"

namespace gs {

inline constexpr const char* kPictureTooLarge = "Picture too large";
inline constexpr const char* kPictureExceedsFile = "Picture larger than its file can hold";

// A picture that cannot be read (or written).
class EImageError : public Exception {
public:
  using Exception::Exception;
};

// Receives a decoded picture: Begin with its size, then Height rows of
// Width x 3 bytes (R, G, B).
class TImageRowSink {
public:
  virtual ~TImageRowSink() = default;
  virtual void Begin(int32_t Width, int32_t Height) = 0;
  virtual void Row(const uint8_t* RGB) = 0;
};

// Keeps the rows as they come: the picture at the size it was decoded.
class TPixelBuffer final : public TImageRowSink {
public:
  void Begin(int32_t Width, int32_t Height) override;
  void Row(const uint8_t* RGB) override;

  int32_t Width = 0, Height = 0;
  std::vector<uint8_t> Pixels;  // Width x Height x 3, row after row
};

// Scales to a fixed size: every output pixel is the mean of the input area
// it covers, fractions of pixels weighed by the part covered (a reduction
// of a picture keeps its brightness and shows no aliasing). Also enlarges,
// where the area of an output pixel lies inside one input pixel.
class TAreaScaler final : public TImageRowSink {
public:
  TAreaScaler(int32_t OutWidth, int32_t OutHeight);
  void Begin(int32_t Width, int32_t Height) override;
  void Row(const uint8_t* RGB) override;
  // The scaled picture; complete once every input row has arrived.
  TPixelBuffer Result();

private:
  struct TSpan {
    int32_t Index;    // the input (horizontal) or output (vertical) position
    uint32_t Weight;  // the length of the overlap
  };
  int32_t FOutWidth, FOutHeight, FInWidth = 0, FInHeight = 0, FRow = 0;
  // For each output column, the input columns it covers (Spans from
  // FColumnStart[x] to FColumnStart[x + 1]).
  std::vector<TSpan> FColumnSpans;
  std::vector<uint32_t> FColumnStart;
  std::vector<uint64_t> FLine;  // one input row scaled horizontally
  std::vector<uint64_t> FSums;  // the output, summed
};

// A picture of one kind read from its file's bytes.
class TGraphicImage {
public:
  virtual ~TGraphicImage() = default;

  // Reads the whole stream from its start and the picture's size from the
  // header; EImageError when the header is bad, the picture holds more than
  // MaxPixels pixels, or more than the bytes can hold.
  void LoadFromStream(TStream& Source, int64_t MaxPixels);
  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  // Decodes into Sink. A reader that can decode at a reduced size cheaply
  // (JPEG) may hand a smaller picture, never one below MinWidth x
  // MinHeight; others hand the picture at its size. EImageError when the
  // data is bad.
  virtual void Decode(TImageRowSink& Sink, int32_t MinWidth, int32_t MinHeight) = 0;

protected:
  // Sets FWidth and FHeight from FData; raises on a bad header.
  virtual void ReadHeader() = 0;
  // Raises unless the size is positive and Width x Height stays within
  // the pixel limit.
  void CheckSize(int64_t Width, int64_t Height) const;
  // Raises unless RawBytes (what the header says the compressed data
  // unpacks to) is at most the file's size x Ratio (the format's best
  // compression) + Slack.
  void CheckFileHolds(double RawBytes, double Ratio, double Slack) const;

  std::string FData;
  int32_t FWidth = 0, FHeight = 0;
  int64_t FMaxPixels = 0;
};

class TJPEGImage final : public TGraphicImage {
public:
  void Decode(TImageRowSink& Sink, int32_t MinWidth, int32_t MinHeight) override;

protected:
  void ReadHeader() override;
};

class TPNGImage final : public TGraphicImage {
public:
  void Decode(TImageRowSink& Sink, int32_t MinWidth, int32_t MinHeight) override;

protected:
  void ReadHeader() override;
};

// The first picture of a GIF file on its logical screen.
class TGIFImage final : public TGraphicImage {
public:
  void Decode(TImageRowSink& Sink, int32_t MinWidth, int32_t MinHeight) override;

protected:
  void ReadHeader() override;
};

// Windows bitmaps: 1, 4, 8, 16, 24 and 32 bits, uncompressed or with bit
// fields, bottom-up or top-down.
class TBitmapImage final : public TGraphicImage {
public:
  void Decode(TImageRowSink& Sink, int32_t MinWidth, int32_t MinHeight) override;

protected:
  void ReadHeader() override;

private:
  int32_t FBits = 0, FCompression = 0, FColours = 0;
  uint32_t FOffset = 0, FHeaderSize = 0;
  bool FTopDown = false;
  uint32_t FMasks[3] = {0, 0, 0};
};

// The picture as a baseline JPEG file at the given quality (1 to 100).
std::string EncodeJPEG(const TPixelBuffer& Picture, int32_t Quality);

}  // namespace gs
