// Helpers of the benchmarks that feed calendars to our versit code and to
// libical: content lines folded as RFC 5545 writers fold them, and libical's
// reading and writing of a whole calendar, measured the same way in each
// program.
#pragma once

#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdint>
#include <string>

namespace benchcal {

// Appends line folded at 75 octets (never inside a UTF-8 sequence) and CR LF.
inline void AppendFolded(std::string& out, const std::string& line) {
  size_t pos = 0;
  while (line.size() - pos > 75) {
    size_t cut = pos + 75;
    while ((static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out.append(line, pos, cut - pos);
    out += "\r\n ";
    pos = cut;
  }
  out.append(line, pos, std::string::npos);
  out += "\r\n";
}

// libical parsing text into a full component tree, per iteration.
inline void LibicalParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    icalcomponent* root = icalparser_parse_string(text.c_str());
    benchmark::DoNotOptimize(root);
    icalcomponent_free(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// libical writing the tree parsed from text back, per iteration.
inline void LibicalWrite(benchmark::State& state, const std::string& text) {
  icalcomponent* root = icalparser_parse_string(text.c_str());
  size_t bytes = 0;
  for (auto _ : state) {
    char* out = icalcomponent_as_ical_string_r(root);
    bytes = std::char_traits<char>::length(out);
    benchmark::DoNotOptimize(out);
    icalmemory_free_buffer(out);
  }
  icalcomponent_free(root);
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace benchcal
