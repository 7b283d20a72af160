// Every part of the simulated catalogue boots to the part name and flash size
// the identification tables give its answers. The expectations are kept here,
// per catalogue part, so a part added to the catalogue fails until someone
// writes down what the module must make of it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "BootProbe.h"

namespace identify_test {
namespace {

// What one boot must publish. The size is in bytes and is the one the module derives from the
// answers, which need not be the capacity the part is sold with.
struct Expected {
  const char* part_name;
  // The largest row, 64 * kMiB, is 67,108,864 and fits easily; a row of 4096 * kMiB would wrap to
  // 0.
  uint32_t flash_size;
};

// The key must equal the chip's catalogue name exactly, suffix included: W25Q128JV and
// W25Q128JV-IM are separate rows. The lookup runs from catalogue to table only, so a row whose
// part has left the catalogue, or whose key is misspelt, is never reported as such.
const std::map<std::string, Expected>& ExpectedByCataloguePart() {
  // Built on the first call and kept until the program ends, so the returned reference and the
  // iterators taken from it stay valid across calls. A key listed twice raises no error: the map
  // keeps a single row for it.
  static const std::map<std::string, Expected> expected = {
      {"W25Q128JV", {"Winbond 25X/Q Series", 16 * kMiB}},
      {"W25Q64FV", {"Winbond 25X/Q Series", 8 * kMiB}},
      {"W25Q256JV", {"Winbond 25X/Q Series", 32 * kMiB}},
      {"W25X64", {"Winbond 25X/Q Series", 8 * kMiB}},
      {"W25Q80BW", {"Winbond 25X/Q Series", 1 * kMiB}},
      {"W25Q128FW", {"Winbond 25X/Q Series", 16 * kMiB}},
      {"W25Q128JV-IM", {"Winbond 25X/Q Series", 16 * kMiB}},
      {"W25Q128JW-IM", {"Winbond 25X/Q Series", 16 * kMiB}},
      {"GD25Q64C", {"GigaDevice 25Q Series", 8 * kMiB}},
      {"GD25Q128C", {"GigaDevice 25Q Series", 16 * kMiB}},
      {"GD25Q256D", {"GigaDevice 25Q Series", 32 * kMiB}},
      {"GD25LQ64C", {"GigaDevice 25Q Series", 8 * kMiB}},
      {"GD25LQ255E", {"GigaDevice 25Q Series", 32 * kMiB}},
      {"GD25LB256E", {"GigaDevice 25LB Series", 32 * kMiB}},
      {"MX25L12835F", {"MXIC 25L/U Series", 16 * kMiB}},
      {"MX25L25635F", {"MXIC 25L/U Series", 32 * kMiB}},
      {"MX25L1635D", {"MXIC 25L/U Series", 2 * kMiB}},
      {"MX25U12835F", {"MXIC 25L/U Series", 16 * kMiB}},
      {"MX25L3235D", {"MXIC 25L/U Series", 4 * kMiB}},
      {"MX25R6435F", {"MXIC 25R Series", 8 * kMiB}},
      {"MX77L25650F", {"MXIC 77L Series", 32 * kMiB}},
      {"M25P80", {"STM/Micron/Numonyx 25P Series", 1 * kMiB}},
      {"M25P128", {"STM/Micron/Numonyx 25P Series", 16 * kMiB}},
      {"M25PX64", {"STM/Micron/Numonyx 25PF/PX Series", 8 * kMiB}},
      {"M25PE80", {"STM/Numonyx 25PE Series", 1 * kMiB}},
      {"N25Q128A13", {"Micron/Numonyx 25Q Series", 16 * kMiB}},
      {"MT25QL256", {"Micron/Numonyx 25Q Series", 32 * kMiB}},
      {"MT25QU256", {"Micron/Numonyx 25Q Series", 32 * kMiB}},
      {"XM25QU32C", {"XMC 25QU Series", 4 * kMiB}},
      {"XM25QU64C", {"XMC 25QU Series", 8 * kMiB}},
      {"XM25QH128C", {"XMC 25QH Series", 16 * kMiB}},
      {"XM25QH256C", {"XMC 25QH Series", 32 * kMiB}},
      {"XM25QH256B", {"XMC 25QH Series", 32 * kMiB}},
      // Answers with the key of the STM 25PF/PX row.
      {"XM25QH128A", {"STM/Micron/Numonyx 25PF/PX Series", 16 * kMiB}},
      {"XM25RH128C", {"XMC 25RH Series", 16 * kMiB}},
      {"XM25RH256C", {"XMC 25RH Series", 32 * kMiB}},
      {"XM25RU256C", {"XMC 25RU Series", 32 * kMiB}},
      {"S25FL064A", {"Spansion 25FL Series", 8 * kMiB}},
      {"S25FS512S", {"Cypress 25FS-S Series", 64 * kMiB}},
      {"S25FL128P", {"Spansion 25FL(P) Series", 16 * kMiB}},
      {"S25FL164K", {"Spansion 25FL(K) Series", 8 * kMiB}},
      {"S25FL128L", {"Spansion 25FL(L) Series", 16 * kMiB}},
      {"IS25LP128", {"ISSI 25LP Series", 16 * kMiB}},
      {"IS25LP256", {"ISSI 25LP Series", 32 * kMiB}},
      {"IS25WP128", {"ISSI 25WP Series", 16 * kMiB}},
      {"EN25P64", {"EON 25P Series", 8 * kMiB}},
      {"EN25Q64", {"EON 25F/Q/S/QH Series", 8 * kMiB}},
      {"EN25F32", {"EON 25F/Q/S/QH Series", 4 * kMiB}},
      {"EN25S64", {"EON 25F/Q/S/QH Series", 8 * kMiB}},
      {"EN25QH128", {"EON 25F/Q/S/QH Series", 16 * kMiB}},
      {"A25L032", {"AMIC 25L/LQ Series", 4 * kMiB}},
      {"A25LQ64", {"AMIC 25L/LQ Series", 8 * kMiB}},
      // Its third answer byte is 0x20, which the AMIC row decodes as 64 MiB.
      {"A25L16PU", {"AMIC 25L Series", 64 * kMiB}},
      {"Pm25LQ032C", {"PMC 25LV/LQ Series", 4 * kMiB}},
      {"25F160S33B8", {"Intel/Numonyx 25F160/320", 2 * kMiB}},
      {"F25L008A", {"ESMT 25L T Series", 1 * kMiB}},
      {"F25L32PA", {"ESMT 25L T Series", 4 * kMiB}},
      {"F25L16PA", {"ESMT 25L B Series", 2 * kMiB}},
      {"F25L32QA", {"ESMT 25L QA/PA Series", 4 * kMiB}},
      {"FM25W128", {"Fudan FM25W Series", 16 * kMiB}},
      {"FM25Q64", {"Fudan FM25Q Series", 8 * kMiB}},
      {"XT25F128B", {"XTX 25F Series", 16 * kMiB}},
      {"FM25Q64A", {"FIDELIX 25Q Series", 8 * kMiB}},
      {"FM25M64A", {"FIDELIX 25M Series", 8 * kMiB}},
      {"SST25VF016B", {"SST 25VF Series", 2 * kMiB}},
      {"SST25VF080B", {"SST 25VF Series", 1 * kMiB}},
      {"SST25VF064C", {"SST 25VF Series", 8 * kMiB}},
      {"SST26VF064B", {"SST 26VF Series", 8 * kMiB}},
      {"SST25LF040A", {"SST 25LF040", 512 * 1024}},
      {"SST25LF080A", {"SST 25LF080", 1 * kMiB}},
      {"AT25DF041A", {"ATMEL 26DF041/25DF041", 512 * 1024}},
      {"AT26DF081A", {"ATMEL 26DF081/25DF081", 1 * kMiB}},
      {"AT26DF161A", {"ATMEL 26DF161/25DQ161", 2 * kMiB}},
      {"AT25DQ161", {"ATMEL 26DF161/25DQ161", 2 * kMiB}},
      {"AT25DF321A", {"ATMEL 26DF321/25DF321", 4 * kMiB}},
      {"AT25DF641", {"ATMEL 26DF641/25DF641", 8 * kMiB}},
      {"AT25SF641", {"ADESTO AT25SF641", 8 * kMiB}},
      {"AT25SL641", {"ADESTO AT25SL641", 8 * kMiB}},
      {"AT25SL128A", {"ADESTO AT25SL128A", 16 * kMiB}},
  };
  return expected;
}

// One test covers the whole catalogue, with a new board for each part. The checks inside the loop
// do not stop the test, so a single run reports every part that disagrees with the table.
TEST(CatalogueBootTest, Identify_EveryCataloguePart_BootsToExpectedName) {
  // With an empty catalogue the loop would check nothing and the test would pass.
  ASSERT_FALSE(sim::Catalogue().empty());
  for (const sim::ChipInfo& chip : sim::Catalogue()) {
    // Adds the part's name to each failure below, which would otherwise show only the differing
    // values.
    SCOPED_TRACE(chip.name);
    const auto it = ExpectedByCataloguePart().find(chip.name);
    // A missing row has to be caught before it->second is used, since the end iterator must not be
    // dereferenced. It counts as a failure, and the loop goes on to the next part.
    if (it == ExpectedByCataloguePart().end()) {
      ADD_FAILURE() << "catalogue part " << chip.name << " has no expected module part name";
      continue;
    }
    // The CMOS byte starts at zero for every part, so no result depends on what an earlier boot
    // wrote. What the boot does to that byte is recorded but not checked here.
    const BootOutcome out = Boot(chip, 0x00);
    EXPECT_TRUE(out.detected);
    // The optional holds a std::string, so the text is compared and not the pointer. A null
    // PartName leaves the optional empty, which differs from every expected name and fails here.
    EXPECT_EQ(out.part_name, it->second.part_name);
    // For SST25LF040A the row gives 512 * 1024, so the module must publish 524,288 bytes.
    EXPECT_EQ(out.flash_size, it->second.flash_size);
  }
}

}  // namespace
}  // namespace identify_test
