// What `veltro-feed --version` reports: the program's version and those of the libraries it
// compresses, checks and signs with.
#pragma once

#include <string>

// Four lines: "veltro-feed <version>" (the project's), then "libdeflate <version>",
// "zlib <version>" and "OpenSSL <version>". zlib's and OpenSSL's are those of the libraries
// loaded at run time; libdeflate has no run-time query, so its line names the headers it was
// built with.
[[nodiscard]] std::string version_report();
