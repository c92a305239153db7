// Changing one header of a 10 MB queued message: the header-only edit (header
// block read, body copied in blocks, temporary name and rename) against a
// plain read-modify-write of the whole file in memory, on the same file.
// Body text of 10,000 message files: GetMessageBodyText against GMime 3
// parsing each file and walking its parts to the first text part.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mime/MimeUnit.h"
#include "plugin/UnitTable.h"

namespace {

// The constructor starts the gs units, so building this fixture is what makes the gs calls in the
// benchmarks possible; TMessageFiles relies on it having run first.
struct TMessageFile {
  std::string Dir, File, Out;
  TMessageFile() {
    gs::InitializeUnits();
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array, not
    // a pointer to a literal.
    char pattern[] = "/tmp/gsbench.XXXXXX";
    Dir = mkdtemp(pattern);
    File = Dir + "/m.eml";
    Out = Dir + "/out.eml";
    std::ofstream out(File, std::ios::binary);
    out << "Received: from a by b\r\nFrom: a@example.org\r\nTo: b@example.org\r\nSubject: old\r\n\r\n";
    const std::string line(76, 'x');
    // Each line is 76 + 2 = 78 bytes and the loop stops once 10,485,760 is reached: 134,433 lines,
    // 10,485,774 bytes of body.
    for (size_t written = 0; written < (10u << 20); written += line.size() + 2) out << line << "\r\n";
  }
  ~TMessageFile() {
    unlink(File.c_str());
    unlink(Out.c_str());
    // With an error_code a failed removal is ignored; the throwing overload would end the program
    // if it threw from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
};

// Built on the first call and destroyed after main returns, so after FinalizeUnits; the destructor
// therefore uses only system and standard library calls.
TMessageFile& Fixture() {
  static TMessageFile f;
  return f;
}

void BM_ChangeFileHeader(benchmark::State& state) {
  TMessageFile& f = Fixture();
  for (auto _ : state) {
    const std::string written = gs::ChangeFileHeader(f.File, "Subject: ", "new", false, f.Out, false, false);
    if (written.empty()) state.SkipWithError("edit failed");
  }
  // Counts a nominal 10 MiB per pass, without the headers, as the peer does, so the two rates
  // compare directly.
  state.SetBytesProcessed(state.iterations() * (10 << 20));
}

// The peer: the whole message read, the line replaced in the string, all written.
void BM_ReadModifyWrite(benchmark::State& state) {
  TMessageFile& f = Fixture();
  for (auto _ : state) {
    std::ifstream in(f.File, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    // The leading CR LF ties the match to the start of a line, so Subject must be present and not
    // the first header, as the fixture ensures. Here at is 61, the line starts at 63 and end is
    // 75, so 75 - 61 - 2 = 12 characters are replaced.
    const size_t at = data.find("\r\nSubject: ");
    const size_t end = data.find("\r\n", at + 2);
    data.replace(at + 2, end - at - 2, "Subject: new");
    // The unnamed stream is destroyed at the end of the statement, so flushing and closing fall
    // inside the timed pass.
    std::ofstream(f.Out, std::ios::binary | std::ios::trunc) << data;
  }
  state.SetBytesProcessed(state.iterations() * (10 << 20));
}

constexpr int kMessageCount = 10000;

// The plain part comes before the HTML one in each message, so a search for the first text part
// ends at the plain text.
struct TMessageFiles {
  std::string Dir;
  std::vector<std::string> Files;
  TMessageFiles() {
    char pattern[] = "/tmp/gsbench.XXXXXX";
    Dir = mkdtemp(pattern);
    for (int i = 0; i < kMessageCount; ++i) {
      Files.push_back(Dir + "/" + std::to_string(i) + ".eml");
      std::ofstream out(Files.back(), std::ios::binary);
      out << "From: a@example.org\r\nTo: b@example.org\r\nSubject: message " << i
          << "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
             "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
      for (int line = 0; line < 20; ++line) out << "plain text line " << line << " of message " << i << "\r\n";
      out << "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>";
      for (int line = 0; line < 20; ++line) out << "<p>html line " << line << "</p>\r\n";
      out << "</body></html>\r\n--b--\r\n";
    }
  }
  ~TMessageFiles() {
    for (const std::string& f : Files) unlink(f.c_str());
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
};

TMessageFiles& Messages() {
  static TMessageFiles m;
  return m;
}

void BM_BodyText_Ours(benchmark::State& state) {
  const TMessageFiles& m = Messages();
  size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each pass, so text_bytes is the total of one pass over the files, however many
    // iterations run.
    bytes = 0;
    for (const std::string& file : m.Files) {
      std::string body;
      int32_t lines = 0;
      gs::GetMessageBodyText(file, body, 0, lines, "", nullptr, false, false, false, nullptr, false, false, nullptr,
                             nullptr, false);
      bytes += body.size();
    }
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_BodyText_GMime(benchmark::State& state) {
  const TMessageFiles& m = Messages();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const std::string& file : m.Files) {
      GMimeStream* stream = g_mime_stream_fs_open(file.c_str(), O_RDONLY, 0, nullptr);
      // A file that can't be opened adds nothing, which shows as a smaller text_bytes.
      if (!stream) continue;
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
      if (msg) {
        GMimePartIter* iter = g_mime_part_iter_new(GMIME_OBJECT(msg));
        do {
          GMimeObject* part = g_mime_part_iter_get_current(iter);
          if (part && GMIME_IS_TEXT_PART(part)) {
            // The text is a new string that the caller frees, while part is borrowed from the
            // message and gets no unref.
            char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
            if (text) bytes += std::strlen(text);
            g_free(text);
            break;
          }
        } while (g_mime_part_iter_next(iter));
        g_mime_part_iter_free(iter);
        g_object_unref(msg);
      }
      // The parser holds its own reference to the stream, so both are released here.
      g_object_unref(parser);
      g_object_unref(stream);
    }
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ChangeFileHeader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadModifyWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyText_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyText_GMime)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_mime_init();
  // Must come before Messages and the runs, since it initializes the units.
  Fixture();
  Messages();  // made before any timing
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_mime_shutdown();
  gs::FinalizeUnits();
  return 0;
}
