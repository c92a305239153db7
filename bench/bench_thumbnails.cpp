// Thumbnails beside libvips: MakeJPEGThumbnail of a 4000 x 3000 JPEG and a
// 1600 x 1200 PNG into a 120 x 120 box, against vips_thumbnail on the same
// files into the same box, saved as JPEG at the same quality. Both sides
// read the file and produce JPEG bytes; before anything is timed the two
// thumbnails of each file are checked for size and colour.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/BenchMain.h"
#include "groupware/records/ImageTools.h"
#include "platform/Streams.h"

namespace {

using namespace gs;

// Agree generates the two test pictures in a scratch folder, leaves their paths in gJPEG and gPNG
// and compares the results of both sides; the timed functions then only read those two files. Ours
// and Vips have the same shape, a path in and JPEG bytes out, so the same code serves the
// comparison and the timing. main has to start libvips before Agree runs, because the PNG test
// file is itself written with libvips.
constexpr int32_t kBox = 120;

// Empty until Agree fills them, so the timed functions depend on it having run.
std::string gJPEG, gPNG;

// A picture with smooth areas, edges and fine detail, as photos have.
TPixelBuffer Scene(int32_t w, int32_t h) {
  TPixelBuffer p;
  p.Width = w;
  p.Height = h;
  p.Pixels.resize(static_cast<size_t>(w) * h * 3);
  // The fixed seed makes the picture identical from run to run.
  uint32_t seed = 12345;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      uint8_t* o = &p.Pixels[(static_cast<size_t>(y) * w + x) * 3];
      // The top four bits give 0 to 15, so the noise runs from -8 to 7; one value is shared by the
      // three channels of a pixel.
      const int noise = static_cast<int>(seed >> 28) - 8;
      // For 4000 x 3000 the disc is centred on (1333, 1500) with radius 750; the squares stay in
      // the millions, well within int.
      const bool disc = (x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2) < (h / 4) * (h / 4);
      // Noise can leave the byte range: at x = 0 with noise -8 the clamp gives 0, where the bare
      // cast would wrap to 248.
      o[0] = static_cast<uint8_t>(std::clamp(x * 255 / w + noise, 0, 255));
      o[1] = static_cast<uint8_t>(std::clamp((disc ? 220 : y * 200 / h) + noise, 0, 255));
      o[2] = static_cast<uint8_t>(std::clamp(((x / 40 + y / 40) % 2 ? 180 : 60) + noise, 0, 255));
    }
  return p;
}

std::string Ours(const std::string& path, int32_t& w, int32_t& h) {
  TFileStream source(path, fmOpenRead | fmShareDenyNone);
  TStringStream target;
  // The box goes in through w and h, and the thumbnail's size comes back in them; Agree checks it
  // against the decoded JPEG.
  w = h = kBox;
  MakeJPEGThumbnail(source, path, target, w, h);
  return target.DataString();
}

std::string Vips(const std::string& path) {
  VipsImage* out = nullptr;
  // libvips takes its options as name and value pairs ended by a null pointer, and returns
  // non-zero on failure.
  if (vips_thumbnail(path.c_str(), &out, kBox, "height", kBox, nullptr)) return std::string();
  void* buffer = nullptr;
  size_t length = 0;
  const int failed = vips_jpegsave_buffer(out, &buffer, &length, "Q", kThumbnailJPEGQuality, nullptr);
  // The JPEG buffer is an allocation of its own, so the image can be released first; g_free
  // accepts the null of a failed save.
  g_object_unref(out);
  std::string jpeg = failed ? std::string() : std::string(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return jpeg;
}

// Size and mean colour of a JPEG.
bool Describe(const std::string& jpeg, int32_t& w, int32_t& h, double mean[3]) {
  // A decoding exception becomes false, which makes Agree fail instead of ending the program.
  try {
    TStringStream in(jpeg);
    TJPEGImage image;
    image.LoadFromStream(in, 1 << 30);
    TPixelBuffer p;
    image.Decode(p, image.Width(), image.Height());
    w = p.Width;
    h = p.Height;
    for (int c = 0; c < 3; ++c) mean[c] = 0;
    // The three channels are interleaved, so i % 3 picks the channel and a third of the byte count
    // is the number of pixels.
    for (size_t i = 0; i < p.Pixels.size(); ++i) mean[i % 3] += p.Pixels[i];
    for (int c = 0; c < 3; ++c) mean[c] /= static_cast<double>(p.Pixels.size() / 3);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

bool Agree() {
  const std::string root = bench::ScratchRoot("bench_thumbnails");
  gJPEG = root + "photo.jpg";
  gPNG = root + "photo.png";
  std::ofstream(gJPEG, std::ios::binary) << EncodeJPEG(Scene(4000, 3000), 90);
  const TPixelBuffer png = Scene(1600, 1200);
  // libvips uses the caller's pixels without copying them, so png has to outlive image.
  VipsImage* image =
      vips_image_new_from_memory(png.Pixels.data(), png.Pixels.size(), png.Width, png.Height, 3, VIPS_FORMAT_UCHAR);
  if (!image || vips_pngsave(image, gPNG.c_str(), nullptr)) return false;
  g_object_unref(image);
  for (const std::string& path : {gJPEG, gPNG}) {
    int32_t w = 0, h = 0, vw = 0, vh = 0, ow = 0, oh = 0;
    const std::string ours = Ours(path, w, h), theirs = Vips(path);
    double a[3], b[3];
    if (!Describe(ours, ow, oh, a) || !Describe(theirs, vw, vh, b)) return false;
    std::printf("%s: ours %dx%d, %zu bytes; vips %dx%d, %zu bytes; mean colour %.1f/%.1f/%.1f vs %.1f/%.1f/%.1f\n",
                path.c_str(), ow, oh, ours.size(), vw, vh, theirs.size(), a[0], a[1], a[2], b[0], b[1], b[2]);
    if (ow != vw || oh != vh || ow != w || oh != h) return false;
    // The resamplers and encoders differ, so the bytes cannot be compared; a channel mean may
    // differ by up to 4 levels, so 100 against 104 still passes.
    for (int c = 0; c < 3; ++c)
      if (std::fabs(a[c] - b[c]) > 4) return false;
  }
  return true;
}

void BM_JPEG4000x3000_Ours(benchmark::State& state) {
  int32_t w, h;
  for (auto _ : state) benchmark::DoNotOptimize(Ours(gJPEG, w, h));
}
void BM_JPEG4000x3000_Vips(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Vips(gJPEG));
}
void BM_PNG1600x1200_Ours(benchmark::State& state) {
  int32_t w, h;
  for (auto _ : state) benchmark::DoNotOptimize(Ours(gPNG, w, h));
}
void BM_PNG1600x1200_Vips(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Vips(gPNG));
}

// Process CPU time includes worker threads, so work that libvips spreads over several threads is
// counted in full.
BENCHMARK(BM_JPEG4000x3000_Ours)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_JPEG4000x3000_Vips)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_PNG1600x1200_Ours)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_PNG1600x1200_Vips)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  // Every call works anew, as a thumbnail of a new file does.
  vips_cache_set_max(0);
  const int result = gs::bench::RunBenchmarks(argc, argv, Agree);
  vips_shutdown();
  return result;
}
