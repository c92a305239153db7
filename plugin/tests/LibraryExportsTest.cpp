// libgatesifter.so exports exactly one symbol, MilterProc.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "plugin/tests/PluginTestPaths.h"

namespace {

// Defined symbols of the dynamic symbol table, read from the ELF file itself.
template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> DefinedDynamicSymbols(const std::vector<char>& file) {
  std::set<std::string> names;
  // A file too short for its header gives an empty set, which fails the test's comparison instead
  // of passing it.
  if (file.size() < sizeof(Ehdr)) return names;
  const auto* eh = reinterpret_cast<const Ehdr*>(file.data());
  // An offset of 0 means there is no section table; otherwise its end must lie within the file.
  // With 64-byte headers, 30 sections take 1920 bytes from e_shoff.
  if (eh->e_shoff == 0 || eh->e_shoff + eh->e_shnum * sizeof(Shdr) > file.size()) return names;
  const auto* sections = reinterpret_cast<const Shdr*>(file.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section that holds its names.
    const Shdr& strtab = sections[sections[i].sh_link];
    const auto* syms = reinterpret_cast<const Sym*>(file.data() + sections[i].sh_offset);
    const size_t n = sections[i].sh_size / sizeof(Sym);
    // Entry 0 is the reserved null symbol.
    for (size_t k = 1; k < n; ++k) {
      // Undefined entries are imports from other libraries, not exports.
      if (syms[k].st_shndx == SHN_UNDEF) continue;
      names.insert(std::string(file.data() + strtab.sh_offset + syms[k].st_name));
    }
  }
  return names;
}

TEST(LibraryExportsTest, OnlyMilterProcIsExported) {
  std::ifstream in(GS_LIBRARY_PATH, std::ios::binary);
  ASSERT_TRUE(in) << GS_LIBRARY_PATH;
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Makes sure the identification bytes exist before EI_CLASS is read to choose the 32-bit or
  // 64-bit layout.
  ASSERT_GT(file.size(), static_cast<size_t>(EI_NIDENT));
  const std::set<std::string> names = file[EI_CLASS] == ELFCLASS64
                                          ? DefinedDynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file)
                                          : DefinedDynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file);
  EXPECT_EQ(names, std::set<std::string>{"MilterProc"});
}

}  // namespace
