// The dynamic symbol table of libnorwix against the names it exports: no
// other name, every name that exists today, each with the version node
// NORWIX_1, and the exported constants as real data. NORWIX_EXPORTS_LIBRARY
// names another build's library to check instead of this build's (the
// Android.bp build's, tests/run-device-builds).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "nl80211_scan.h"
#include "norwix.h"

namespace {

enum class Kind { Function, Data };

// Every name of libnorwix's exported interface.
const std::map<std::string, Kind> kInterface = {
    // scan service
    {"iwss_proc_iwmm_req_passive_scan_with_live_meas", Kind::Function},
    {"iwss_bss_reset_records", Kind::Function},
    {"iwss_bss_insert_record", Kind::Function},
    {"iwss_bss_close_record", Kind::Function},
    {"wips_rts_cts_scan", Kind::Function},
    {"wips_report_rts_cts_meas", Kind::Function},
    {"korvi_iwss_wlan_init", Kind::Function},
    {"korvi_iwss_wlan_close", Kind::Function},
    {"iwss_free_meas_result", Kind::Function},
    {"ptr_to_xchk", Kind::Data},
    {"max_meas_age_sec_x", Kind::Data},
    {"wipsiw_scan_req_time", Kind::Data},
    {"cMaxTime", Kind::Data},
    {"cRssiOffset", Kind::Data},
    {"cNanosecsPerSample", Kind::Data},
    // nl80211 scanner
    {"WipsScanUsingNL", Kind::Function},
    {"nl_get_multicast_id", Kind::Function},
    {"do_listen_events", Kind::Function},
    {"print_and_scan_ies", Kind::Function},
    {"is_tavo_age_ie", Kind::Function},
    {"is_msap_ie", Kind::Function},
    {"decode_cell_power_ie", Kind::Function},
    {"GetChanIndex", Kind::Function},
    {"mac_addr_n2a", Kind::Function},
    {"wipsiw_convert_ssid_to_string", Kind::Function},
    {"freq_bands", Kind::Data},
    {"freq_bands24", Kind::Data},
    // driver channel
    {"WipsOpen", Kind::Function},
    {"WipsClose", Kind::Function},
    {"WipsIsWlanDriverZyn", Kind::Function},
    {"WipsGetMaxDataLength", Kind::Function},
    {"WipsScan", Kind::Function},
    {"WipsPassiveScan", Kind::Function},
    // bridge log
    {"yelpD", Kind::Function},
    {"yelpX", Kind::Function},
    {"yelpS", Kind::Function},
};

// Names of the interface not implemented yet. Whoever implements one removes
// it here: an exported name still listed fails the test.
const std::set<std::string> still_to_come = {};

std::string library_file()
{
    const char *other = std::getenv("NORWIX_EXPORTS_LIBRARY");
    return other != nullptr && *other != '\0' ? other : NORWIX_LIBRARY_FILE;
}

struct Symbol {
    char type;           // nm's letter
    std::string version; // "NORWIX_1" of "name@@NORWIX_1"; empty without one
};

// Defined dynamic symbols of the library: name to type and version.
std::map<std::string, Symbol> exported_symbols()
{
    const std::string command = std::string(NORWIX_NM) + " -D --defined-only '" + library_file() + "'";
    std::map<std::string, Symbol> symbols;
    std::set<std::string> versions;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // "0000000000001340 T iwss_bss_insert_record"; absolute symbols may lack the address.
        std::istringstream in(line);
        std::string a, b, c;
        in >> a >> b >> c;
        std::string type = c.empty() ? a : b;
        std::string name = c.empty() ? b : c;
        if (name.empty() || type.size() != 1)
            continue;
        const size_t at = name.find('@');
        std::string version;
        if (at != std::string::npos) {
            version = name.substr(name.find_first_not_of('@', at));
            versions.insert(version);
        }
        name = name.substr(0, at);
        symbols[name] = {type[0], version};
    }
    const int status = pclose(pipe);
    if (status != 0)
        symbols.clear();
    // The version nodes of the library's version script are absolute symbols of their own.
    for (const std::string &v : versions)
        if (auto it = symbols.find(v); it != symbols.end() && it->second.type == 'A')
            symbols.erase(it);
    return symbols;
}

bool is_data_type(char t) { return t == 'R' || t == 'D' || t == 'B' || t == 'G' || t == 'S' || t == 'V'; }
bool is_function_type(char t) { return t == 'T' || t == 'i' || t == 'W'; }

class ExportsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        symbols_ = exported_symbols();
        ASSERT_FALSE(symbols_.empty()) << "could not run " NORWIX_NM " on " << library_file();
    }
    std::map<std::string, Symbol> symbols_;
};

TEST_F(ExportsTest, NoNameOutsideTheInterface)
{
    for (const auto &[name, symbol] : symbols_)
        EXPECT_TRUE(kInterface.count(name)) << name << " (" << symbol.type << ") is exported but not in the interface";
}

// The version script (src/norwix.map) gave every exported name its node.
TEST_F(ExportsTest, EveryNameCarriesTheVersionNode)
{
    for (const auto &[name, symbol] : symbols_)
        EXPECT_EQ(symbol.version, "NORWIX_1") << name;
}

TEST_F(ExportsTest, EveryImplementedNameIsExported)
{
    for (const auto &[name, kind] : kInterface) {
        if (still_to_come.count(name))
            continue;
        EXPECT_TRUE(symbols_.count(name)) << name << " is not exported (or move it to still_to_come)";
    }
}

TEST_F(ExportsTest, NameStillToComeIsNotExportedYet)
{
    for (const std::string &name : still_to_come) {
        EXPECT_TRUE(kInterface.count(name)) << name << " is not in the interface";
        EXPECT_FALSE(symbols_.count(name)) << name << " is exported now: remove it from still_to_come";
    }
}

TEST_F(ExportsTest, FunctionsAreCodeAndDataAreData)
{
    for (const auto &[name, symbol] : symbols_) {
        const char type = symbol.type;
        const auto it = kInterface.find(name);
        if (it == kInterface.end())
            continue;
        if (it->second == Kind::Data)
            EXPECT_TRUE(is_data_type(type)) << name << " has type " << type << ", not a data symbol";
        else
            EXPECT_TRUE(is_function_type(type)) << name << " has type " << type << ", not a function";
    }
}

// The library's calls of its own exported functions are bound to its own
// definitions when it is linked: a call through the PLT would go to a
// host's function of the same name.
TEST_F(ExportsTest, NoExportedFunctionIsCalledThroughThePlt)
{
    const std::string command = std::string(NORWIX_READELF) + " -rW '" + library_file() + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    int slots = 0;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // "000000003fe8  000a00000007 R_X86_64_JUMP_SLOT 0000000000000000 GetChanIndex@@NORWIX_1 + 0"
        std::istringstream in(line);
        std::string offset, info, type, value, name;
        in >> offset >> info >> type >> value >> name;
        if (type.find("JUMP_SLOT") == std::string::npos)
            continue;
        slots++;
        name = name.substr(0, name.find('@'));
        EXPECT_FALSE(kInterface.count(name)) << name << " is called through the PLT";
    }
    EXPECT_EQ(pclose(pipe), 0) << "could not run " NORWIX_READELF;
    EXPECT_GT(slots, 0) << "no PLT entry at all: not the output readelf -rW gives";
}

TEST(ExportedConstants, HaveTheirValuesThroughTheHeader)
{
    EXPECT_EQ(cMaxTime, -1);
    EXPECT_EQ(cRssiOffset, 100);
    EXPECT_EQ(cNanosecsPerSample, 25);
}

} // namespace
