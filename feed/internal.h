// Inside the feed module only: the character classes its readers share.
#pragma once

// The value of a hexadecimal digit as the writers write it (lower case), or -1.
inline int lower_hex_digit(char c) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

// The value of a hexadecimal digit in either letter case, as a checksum or a signature value may
// carry it, or -1.
inline int hex_digit(char c) {
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : lower_hex_digit(c);
}
