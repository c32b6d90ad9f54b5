// The command-line front of `veltro-feed build`.
#include <iterator>
#include <string>

#include "tools/commands.h"
#include "tools/feed_build.h"

int cmd_build(int argc, char **argv) {
    std::string key, manifest, products, out, serial;
    const CommandOption options[] = {
        {"--key", "FILE", "DSA private key that signs the feed (PEM)", &key, true},
        {"--manifest", "FILE", "product list: name=, description=, version= lines", &manifest,
         true},
        {"--products", "DIR", "directory holding each product file under its name", &products,
         true},
        {"--out", "DIR", "where update.txt and the <name>.gz files go (made if missing)", &out,
         true},
        {"--serial", "N",
         "the feed's serial (default: the UTC time as YYYYMMDDHHMMSS, or one more than the "
         "serial of the update.txt in --out when that is not smaller); never lower than that one",
         &serial, false},
    };
    const int scanned = scan_command_options(
        argc, argv, options, std::size(options),
        "Builds the update directory: a signed update.txt listing every product of the manifest\n"
        "and a gzip-compressed <name>.gz of each, then checks what it wrote.");
    if (scanned >= 0) return scanned;
    return feed_build({key.c_str(), manifest.c_str(), products.c_str(), out.c_str(),
                       serial.empty() ? nullptr : serial.c_str()});
}
