// The product name rule: which feed names the client takes as file names of its directory.
#include "feed/feed.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(ProductName, Rule) {
    struct Case {
        const char *what;
        std::string name;
        NameFault fault;
    };
    const Case cases[] = {
        {"plain", "ostra.dat", NameFault::none},
        {"empty", "", NameFault::none},
        {"spaces and dots", "my product v2..dat", NameFault::none},
        {"63 characters", std::string(63, 'x'), NameFault::none},
        {"64 characters", std::string(64, 'x'), NameFault::too_long},
        {"printable edges", " ~", NameFault::none},
        {"slash", "dir/a.dat", NameFault::separator},
        {"backslash", "dir\\a.dat", NameFault::separator},
        {"colon", "c:a.dat", NameFault::separator},
        {"tab", "a\tb", NameFault::bad_byte},
        {"CR at the end", "a.dat\r", NameFault::bad_byte},
        {"DEL", "a\x7f", NameFault::bad_byte},
        {"byte 0x80", "a\x80", NameFault::bad_byte},
        {"byte 0xff", "\xff", NameFault::bad_byte},
        {"NUL inside", "a\0b"s, NameFault::bad_byte},
        {"63 characters then a bad one", std::string(63, 'x') + "/", NameFault::separator},
        {"first bad byte decides", "a\t/b", NameFault::bad_byte},
        // The directory itself and its parent.
        {"dot", ".", NameFault::directory},
        {"dot dot", "..", NameFault::directory},
        {"three dots", "...", NameFault::trailing},
        {"leading dot", ".hidden", NameFault::none},
        {"leading dots", "..a", NameFault::none},
        {"leading space", " a", NameFault::none},
        // Windows drops trailing dots and blanks, so "trail." would be the file "trail".
        {"trailing dot", "trail.", NameFault::trailing},
        {"trailing space", "trail ", NameFault::trailing},
        {"trailing dot and space", "a. ", NameFault::trailing},
        {"single space", " ", NameFault::trailing},
        // Device names, in any case, alone or before a dot.
        {"CON", "CON", NameFault::device},
        {"con", "con", NameFault::device},
        {"PRN", "PRN", NameFault::device},
        {"AUX", "AUX", NameFault::device},
        {"NUL", "NUL", NameFault::device},
        {"nUl", "nUl", NameFault::device},
        {"COM1", "COM1", NameFault::device},
        {"com9", "com9", NameFault::device},
        {"LPT1", "LPT1", NameFault::device},
        {"Lpt9", "Lpt9", NameFault::device},
        {"aux.txt", "aux.txt", NameFault::device},
        {"Con.pak", "Con.pak", NameFault::device},
        {"COM1 with two extensions", "COM1.a.b", NameFault::device},
        {"device then a dot only", "nul.", NameFault::trailing},
        {"device with blanks before the dot", "con .txt", NameFault::device},
        {"COM0, reserved", "COM0", NameFault::device},
        {"LPT0, reserved", "lpt0.dat", NameFault::device},
        {"COM10 is no device", "COM10", NameFault::none},
        {"device word inside", "CONSOLE", NameFault::none},
        {"device word after", "my.con", NameFault::none},
        {"device word with suffix", "aux_data.pak", NameFault::none},
        {"three letters of COM", "COM", NameFault::none},
        {"LPT then a letter", "LPTA", NameFault::none},
        // Another product's temporary file.
        {"tmp", "pair.tmp", NameFault::temporary},
        {"TMP", "pair.TMP", NameFault::temporary},
        {"Tmp", "a.Tmp", NameFault::temporary},
        {"just .tmp", ".tmp", NameFault::temporary},
        {"tmp inside", "pair.tmp.dat", NameFault::none},
        {"tmp without a dot", "pairtmp", NameFault::none},
        {"tmp as the whole name", "tmp", NameFault::none},
        {"old tmp", "pair.old.tmp", NameFault::temporary},
        // The client's own state file.
        {"state file", "veltro-updater.state", NameFault::reserved},
        {"state file in upper case", "VELTRO-UPDATER.STATE", NameFault::reserved},
        {"state file in mixed case", "Veltro-Updater.State", NameFault::reserved},
        {"state file with a suffix", "veltro-updater.state2", NameFault::none},
        {"state file's stem", "veltro-updater", NameFault::none},
        {"state file's temporary", "veltro-updater.state.tmp", NameFault::temporary},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(product_name_fault(c.name.data(), c.name.size()), c.fault) << c.what;
        if (c.name.find('\0') == std::string::npos) {
            EXPECT_EQ(is_valid_product_name(c.name.c_str()), c.fault == NameFault::none ? 1 : 0)
                << c.what;
        }
    }
}

} // namespace
