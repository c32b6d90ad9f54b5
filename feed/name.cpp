#include "feed/feed.h"

#include <cstring>

namespace {

char to_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The same letters as `word`, in any letter case.
bool equals_ignoring_case(const char *text, size_t len, std::string_view word) {
    if (word.size() != len) return false;
    for (size_t i = 0; i < len; ++i)
        if (to_upper(text[i]) != to_upper(word[i])) return false;
    return true;
}

// Ends in `suffix`, in any letter case.
bool ends_with_ignoring_case(const char *name, size_t len, std::string_view suffix) {
    return len >= suffix.size() &&
           equals_ignoring_case(name + len - suffix.size(), suffix.size(), suffix);
}

// The part before the first dot names a device on Windows, whatever extension follows: "aux.txt"
// opens the AUX device. Blanks before that dot are dropped there too ("con .txt").
bool is_device_name(const char *name, size_t len) {
    size_t stem = 0;
    while (stem < len && name[stem] != '.')
        ++stem;
    while (stem > 0 && name[stem - 1] == ' ')
        --stem;
    // CONIN$, CONOUT$ and CLOCK$ too: not in every list of reserved names, but Windows opens the
    // console or the clock device for them, and "conin$.txt" is refused as "con.txt" is.
    static constexpr const char *plain_devices[] = {"CON",    "PRN",     "AUX",   "NUL",
                                                    "CONIN$", "CONOUT$", "CLOCK$"};
    for (const char *device : plain_devices)
        if (equals_ignoring_case(name, stem, device)) return true;
    // COM0 and LPT0 too: Windows documents them as reserved, though COM1 .. COM9 and LPT1 .. LPT9
    // are the ports it opens.
    if (stem == 4 && name[3] >= '0' && name[3] <= '9')
        return equals_ignoring_case(name, 3, "COM") || equals_ignoring_case(name, 3, "LPT");
    return false;
}

// Bytes a Windows file name cannot hold besides the separators and the control bytes: wildcards
// and redirections of its shells, which its file functions refuse or read as patterns.
constexpr char windows_bytes[] = "<>\"|?*";

} // namespace

NameFault product_name_fault(const char *name, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c >= 0x7F) return NameFault::bad_byte;
        if (c == '/' || c == '\\' || c == ':') return NameFault::separator;
        if (std::strchr(windows_bytes, c) != nullptr) return NameFault::windows_byte;
    }
    if (len > product_name_max) return NameFault::too_long;
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return NameFault::directory;
    if (len > 0 && (name[len - 1] == '.' || name[len - 1] == ' ')) return NameFault::trailing;
    if (is_device_name(name, len)) return NameFault::device;
    if (ends_with_ignoring_case(name, len, temp_suffix)) return NameFault::temporary;
    if (ends_with_ignoring_case(name, len, moved_aside_mark)) return NameFault::moved_aside;
    if (equals_ignoring_case(name, len, state_file_name) ||
        equals_ignoring_case(name, len, lock_file_name))
        return NameFault::reserved;
    return NameFault::none;
}

int is_valid_product_name(const char *name) {
    return product_name_fault(name, std::strlen(name)) == NameFault::none ? 1 : 0;
}
