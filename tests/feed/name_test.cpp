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
        // Bytes a Windows file name cannot hold.
        {"less than", "a<b", NameFault::windows_byte},
        {"greater than", "a>b", NameFault::windows_byte},
        {"double quote", "\"a\"", NameFault::windows_byte},
        {"bar", "a|b", NameFault::windows_byte},
        {"question mark", "a?", NameFault::windows_byte},
        {"star", "*.pak", NameFault::windows_byte},
        {"first bad byte decides, Windows byte first", "a*/b", NameFault::windows_byte},
        {"first bad byte decides, separator first", "a/*b", NameFault::separator},
        {"Windows byte before the length", std::string(70, 'x') + "?", NameFault::windows_byte},
        {"single quote and dollar", "it's$", NameFault::none},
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
        // The console and clock devices, alone or before a dot like the others.
        {"CONIN$", "CONIN$", NameFault::device},
        {"conout$", "conout$", NameFault::device},
        {"Clock$", "Clock$", NameFault::device},
        {"CONIN$ with an extension", "CONIN$.txt", NameFault::device},
        {"conout$ with blanks before the dot", "conout$ .log", NameFault::device},
        {"CLOCK$ then a dot only", "CLOCK$.", NameFault::trailing},
        {"CONIN without the dollar", "CONIN", NameFault::none},
        {"CLOCK without the dollar", "clock.dat", NameFault::none},
        {"CON$ is no device", "CON$", NameFault::none},
        {"CONIN$ inside", "my.conin$", NameFault::none},
        {"CONIN$ with a suffix", "CONIN$2", NameFault::none},
        // Another product's temporary file.
        {"tmp", "pair.tmp", NameFault::temporary},
        {"TMP", "pair.TMP", NameFault::temporary},
        {"Tmp", "a.Tmp", NameFault::temporary},
        {"just .tmp", ".tmp", NameFault::temporary},
        {"tmp inside", "pair.tmp.dat", NameFault::none},
        {"tmp without a dot", "pairtmp", NameFault::none},
        {"tmp as the whole name", "tmp", NameFault::none},
        {"old tmp", "pair.old.tmp", NameFault::temporary},
        // A name whose temporary file would look like another product moved aside.
        {"old", "maps.old", NameFault::moved_aside},
        {"OLD", "maps.OLD", NameFault::moved_aside},
        {"Old", "a.Old", NameFault::moved_aside},
        {"just .old", ".old", NameFault::moved_aside},
        {"old twice", "maps.old.old", NameFault::moved_aside},
        {"old inside", "maps.old.pak", NameFault::none},
        {"old without a dot", "maps_old", NameFault::none},
        {"old as the whole name", "old", NameFault::none},
        {"older", "maps.older", NameFault::none},
        // The client's own state file.
        {"state file", "veltro-updater.state", NameFault::reserved},
        {"state file in upper case", "VELTRO-UPDATER.STATE", NameFault::reserved},
        {"state file in mixed case", "Veltro-Updater.State", NameFault::reserved},
        {"state file with a suffix", "veltro-updater.state2", NameFault::none},
        {"state file's stem", "veltro-updater", NameFault::none},
        {"state file's temporary", "veltro-updater.state.tmp", NameFault::temporary},
        // The client's lock file.
        {"lock file", "veltro-updater.lock", NameFault::reserved},
        {"lock file in upper case", "VELTRO-UPDATER.LOCK", NameFault::reserved},
        {"lock file in mixed case", "Veltro-Updater.Lock", NameFault::reserved},
        {"lock file with a suffix", "veltro-updater.locks", NameFault::none},
        {"lock file with an extension", "veltro-updater.lock.dat", NameFault::none},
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
