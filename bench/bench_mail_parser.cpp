// The message parser and writer beside GMime 3 on one generated mailbox of
// about 100 MB of mixed messages (plain, alternative, attachments in Base64,
// quoted-printable, attached messages): parsing every message, and writing
// every parsed message back against a plain copy of the same bytes (stream
// to stream, and the memcpy floor). Both parsers get the messages already
// split out of the mailbox; GMime splitting the mailbox itself is printed
// for reference.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StreamTools.h"
#include "mime/MailParser.h"
#include "plugin/UnitTable.h"

namespace {

// Generation checks this limit before each message, not after, so the finished mailbox ends
// somewhat above 104,857,600 bytes.
constexpr size_t kMailboxBytes = 100u << 20;
// The mbox separator that GMime needs when it splits the mailbox itself. It is 50 bytes long with
// its CR LF, so the first message starts at offset 50.
constexpr const char* kFromLine = "From sender@example.org Mon Jan  1 00:00:00 2024\r\n";

// Ranges are kept as (start, size) offsets into the one string, not as pointers, so they stay
// valid while the string is still growing. A range leaves out both the separator line before the
// message and the empty line after it.
struct TMailbox {
  std::string bytes;
  // Each message's bytes, after its From_ line.
  std::vector<std::pair<size_t, size_t>> messages;
};

// Words are added until a line has at least 60 characters, which gives 60 to 69 with the trailing
// space. The words are lower-case letters only, so no line can pass for a "From " separator or a
// boundary, and the quoted-printable part has no "=" to escape.
std::string TextLines(std::mt19937& rng, size_t lines) {
  static const char* words[] = {"mail", "server", "report", "quarterly", "meeting", "agenda", "the", "and",
                                "attached", "please", "review", "numbers", "budget", "team", "update", "tomorrow"};
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    std::string line;
    while (line.size() < 60) line += std::string(words[rng() % 16]) + " ";
    out += line + "\r\n";
  }
  return out;
}

std::string Base64Lines(const std::string& data) {
  const std::string b64 = gs::Base64EncodeStr(data);
  std::string out;
  // Lines of 76 characters, the MIME limit; the last may be shorter. For example, 20,000 bytes
  // become 26,668 Base64 characters, which is 350 full lines and one of 68. Empty data gives no
  // line at all.
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

// Returns the header block without its closing empty line, because each caller still adds its own
// Content-Type field and then the empty line that starts the body.
std::string Headers(std::mt19937& rng, int n) {
  std::string h = "Received: from relay" + std::to_string(rng() % 100) +
                  ".example.net (relay.example.net [192.0.2.1])\r\n\tby mx.example.org with ESMTPS id " +
                  std::to_string(rng()) + "\r\n\tfor <user@example.org>; Mon, 1 Jan 2024 10:00:00 +0000\r\n";
  h += "From: \"Sender " + std::to_string(n) + "\" <sender" + std::to_string(n % 50) + "@example.org>\r\n";
  h += "To: user@example.org, \"Other, Person\" <other@example.org>\r\n";
  // An encoded word in Q form, where "_" is a space and "=C3=BC" the UTF-8 bytes of "ü": for n = 7
  // the decoded subject is "Bericht über 7".
  h += "Subject: =?utf-8?Q?Bericht_=C3=BCber_" + std::to_string(n) + "?=\r\n";
  h += "Date: Mon, 1 Jan 2024 10:00:00 +0100\r\nMessage-ID: <" + std::to_string(rng()) + "@example.org>\r\n";
  h += "MIME-Version: 1.0\r\n";
  return h;
}

std::string Message(std::mt19937& rng, int n) {
  // The message number keeps boundaries of different messages apart. The "=_" at the front cannot
  // occur in the generated text or inside Base64 data, so a body never ends a part early.
  const std::string b = "=_b" + std::to_string(n);
  // Two of the five values lead to the attachment case. Its messages are far larger than the
  // others, so they make up the bulk of the mailbox's bytes.
  switch (rng() % 5) {
    case 0:
      return Headers(rng, n) + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + TextLines(rng, 20 + rng() % 200);
    case 1:
      return Headers(rng, n) + "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n\r\n--" + b +
             "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
             TextLines(rng, 40) + "--" + b + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>" +
             TextLines(rng, 60) + "</body></html>\r\n--" + b + "--\r\n";
    case 2:
    case 3: {
      // From 20,000 to 199,999 random bytes, so the encoded part takes at most about 274 KB.
      std::string data(20000 + rng() % 180000, '\0');
      for (char& c : data) c = static_cast<char>(rng());
      return Headers(rng, n) + "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\nThis is a multi-part message.\r\n--" +
             b + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + TextLines(rng, 15) + "--" + b +
             "\r\nContent-Type: application/pdf; name=\"report" + std::to_string(n) +
             ".pdf\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"report" +
             std::to_string(n) + ".pdf\"\r\n\r\n" + Base64Lines(data) + "--" + b + "--\r\n";
    }
    default:
      // The attached message gets a header block of its own, numbered n + 1, and its own
      // Content-Type. It has no boundary, so the outer closing boundary is what ends it.
      return Headers(rng, n) + "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
             "\r\nContent-Type: text/plain\r\n\r\nForwarded message below.\r\n--" + b +
             "\r\nContent-Type: message/rfc822\r\n\r\n" + Headers(rng, n + 1) +
             "Content-Type: text/plain\r\n\r\n" + TextLines(rng, 80) + "--" + b + "--\r\n";
  }
}

// Built on the first call and never freed, so views and streams over its bytes stay valid until
// the program ends. Later calls return the same mailbox.
const TMailbox& Mailbox() {
  static const TMailbox* box = [] {
    auto* m = new TMailbox();
    // The last message can start just below the limit; the spare 1 MB holds it whole, so the
    // string is not moved while it is filled.
    m->bytes.reserve(kMailboxBytes + (1u << 20));
    // The seed is fixed, so repeated runs of one build parse the same messages.
    std::mt19937 rng(20240101);
    for (int n = 0; m->bytes.size() < kMailboxBytes; ++n) {
      m->bytes += kFromLine;
      const size_t start = m->bytes.size();
      m->bytes += Message(rng, n);
      m->messages.emplace_back(start, m->bytes.size() - start);
      m->bytes += "\r\n";
    }
    return m;
  }();
  return *box;
}

// A read-only stream over bytes owned elsewhere, so that neither side
// copies the input.
class TViewStream : public gs::TStream {
public:
  TViewStream(const char* data, size_t size) : FData(data), FSize(static_cast<int64_t>(size)) {}
  int32_t Read(void* buffer, int32_t count) override {
    // Cuts the count to what is left and gives 0 once the position is at or past the end. With 100
    // bytes, position 90 and a count of 64, this reads 10, and the next call reads 0.
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, FSize - FPos));
    std::memcpy(buffer, FData + FPos, static_cast<size_t>(n));
    FPos += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, gs::TSeekOrigin origin) override {
    // The position is not clamped: seeking past the end is allowed, and Read then returns 0. An
    // offset of 0 from the end returns the size.
    FPos = origin == gs::soBeginning ? offset : origin == gs::soCurrent ? FPos + offset : FSize + offset;
    return FPos;
  }

private:
  const char* FData;
  int64_t FSize;
  int64_t FPos = 0;
};

// Appends into memory reserved before the timed loop.
class TSinkStream : public gs::TStream {
public:
  explicit TSinkStream(size_t capacity) { FData.reserve(capacity); }
  int32_t Read(void*, int32_t) override { return 0; }
  // Count must not be negative, as the cast to size_t would turn it into a huge length.
  int32_t Write(const void* buffer, int32_t count) override {
    FData.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return count;
  }
  // Ignores its arguments and reports the end, since this stream only ever appends.
  int64_t Seek(int64_t, gs::TSeekOrigin) override { return static_cast<int64_t>(FData.size()); }
  void Clear() { FData.clear(); }
  size_t Size() const { return FData.size(); }

private:
  std::string FData;
};

// The caller owns the result and gives it back with Release. The view points into the mailbox,
// which must outlive anything that still reads through it.
gs::TMailParser* ParseOurs(const TMailbox& box, size_t i) {
  const auto& [start, size] = box.messages[i];
  return gs::TMailParser::Parse(
      new gs::TStreamReader(new TViewStream(box.bytes.data() + start, size), true), true, false);
}

void BM_Parse_Ours(benchmark::State& state) {
  const TMailbox& box = Mailbox();
  int64_t parts = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < box.messages.size(); ++i) {
      gs::TMailParser* msg = ParseOurs(box, i);
      parts += msg->PartCount();
      // Released inside the timed loop, so freeing the tree counts as part of parsing, as the
      // unref calls do on GMime's side.
      gs::TRetainableObject::Release(msg);
    }
  }
  benchmark::DoNotOptimize(parts);
  // The rate is based on the whole mailbox, separators included, in every row, so the rows'
  // figures can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.bytes.size()));
  state.counters["messages"] = static_cast<double>(box.messages.size());
}

// GMime on the same pre-split messages ours gets: each message read as a
// substream of the one buffer (no copy), parsed as a single message.
size_t ParseGMimeMessages(const TMailbox& box, GMimeStream* stream) {
  size_t count = 0;
  for (const auto& [start, size] : box.messages) {
    GMimeStream* message =
        g_mime_stream_substream(stream, static_cast<gint64>(start), static_cast<gint64>(start + size));
    GMimeParser* parser = g_mime_parser_new_with_stream(message);
    // Message format takes the whole substream as one message and does not look for mbox
    // separators.
    g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
    if (GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr)) {
      ++count;
      g_object_unref(msg);
    }
    g_object_unref(parser);
    g_object_unref(message);
  }
  return count;
}

size_t ParseOursMessages(const TMailbox& box) {
  size_t count = 0;
  for (size_t i = 0; i < box.messages.size(); ++i) {
    gs::TMailParser* msg = ParseOurs(box, i);
    count += msg ? 1 : 0;
    if (msg) gs::TRetainableObject::Release(msg);
  }
  return count;
}

void BM_Parse_GMime(benchmark::State& state) {
  const TMailbox& box = Mailbox();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(box.bytes.data(), box.bytes.size());
  size_t count = 0;
  // No reset is needed between iterations, because each pass makes new substreams with their own
  // bounds. The count is overwritten, so the counter shows one pass.
  for (auto _ : state) count = ParseGMimeMessages(box, stream);
  g_object_unref(stream);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.bytes.size()));
  state.counters["messages"] = static_cast<double>(count);
}

// For reference: GMime splitting the mailbox itself as well (more work than
// the rows above do).
void BM_Parse_GMime_SplittingTheMailbox(benchmark::State& state) {
  const TMailbox& box = Mailbox();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(box.bytes.data(), box.bytes.size());
  size_t count = 0;
  for (auto _ : state) {
    // The previous iteration left the stream at its end; without this, later iterations would find
    // no messages.
    g_mime_stream_reset(stream);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MBOX);
    count = 0;
    while (!g_mime_parser_eos(parser)) {
      GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
      if (!msg) break;
      ++count;
      g_object_unref(msg);
    }
    g_object_unref(parser);
  }
  g_object_unref(stream);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.bytes.size()));
  state.counters["messages"] = static_cast<double>(count);
}

void BM_Save_Ours(benchmark::State& state) {
  const TMailbox& box = Mailbox();
  std::vector<gs::TMailParser*> trees;
  // All trees are parsed before timing and kept together in memory, so the loop measures Save
  // alone. The same trees are saved again in each iteration.
  for (size_t i = 0; i < box.messages.size(); ++i) trees.push_back(ParseOurs(box, i));
  // The spare 8 MB leaves room for output longer than the input, so the sink need not grow during
  // the timed runs.
  TSinkStream sink(box.bytes.size() + (8u << 20));
  for (auto _ : state) {
    sink.Clear();
    for (gs::TMailParser* msg : trees) msg->Save(sink, false);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.bytes.size()));
  // The sink is cleared at the start of each iteration, so this is the output of the last one, not
  // a sum.
  state.counters["out_bytes"] = static_cast<double>(sink.Size());
  for (gs::TMailParser* msg : trees) gs::TRetainableObject::Release(msg);
}

// The same bytes copied stream to stream, the way the writer moves bodies.
void BM_Save_PlainCopy(benchmark::State& state) {
  const TMailbox& box = Mailbox();
  TSinkStream sink(box.bytes.size() + (8u << 20));
  for (auto _ : state) {
    sink.Clear();
    for (const auto& [start, size] : box.messages) {
      // A new view per message starts at position 0, so nothing has to be rewound between
      // iterations.
      TViewStream source(box.bytes.data() + start, size);
      gs::TStreamTools::Copy(source, sink, 0, static_cast<int64_t>(size));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.bytes.size()));
  state.counters["out_bytes"] = static_cast<double>(sink.Size());
}

// The floor: one memcpy per message.
void BM_Save_Memcpy(benchmark::State& state) {
  const TMailbox& box = Mailbox();
  TSinkStream sink(box.bytes.size() + (8u << 20));
  for (auto _ : state) {
    sink.Clear();
    for (const auto& [start, size] : box.messages)
      sink.Write(box.bytes.data() + start, static_cast<int32_t>(size));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.bytes.size()));
  state.counters["out_bytes"] = static_cast<double>(sink.Size());
}

BENCHMARK(BM_Parse_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_GMime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_GMime_SplittingTheMailbox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_PlainCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  g_mime_init();
  // Generated before any timing; both parsers' message counts compared once.
  const TMailbox& box = Mailbox();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(box.bytes.data(), box.bytes.size());
  // Both counts leave out messages for which the parser returned null, so a failed parse shows up
  // as a lower number.
  const size_t ours = ParseOursMessages(box), gmime = ParseGMimeMessages(box, stream);
  g_object_unref(stream);
  // A difference is only printed; the benchmarks still run and the exit code stays 0.
  std::printf("messages parsed: ours %zu, GMime %zu of %zu%s\n", ours, gmime, box.messages.size(),
              ours == gmime ? "" : " (differ)");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_mime_shutdown();
  gs::FinalizeUnits();
  return 0;
}
