// `veltro-feed export-key`: a public key as the updater's built-in key bytes.
#include <cstdio>
#include <iterator>
#include <string>

#include "tools/cli/commands.h"
#include "tools/files.h"
#include "tools/keys.h"

int cmd_export_key(int argc, char **argv) {
    std::string key_path;
    std::string out_path = "-";
    const CommandOption options[] = {
        {"--key", "FILE", "public (or private) key (PEM)", &key_path, true},
        {"--out", "FILE", "C++ source to write, - for standard output (default)", &out_path, false},
    };
    const int scanned = scan_command_options(
        argc, argv, options, std::size(options),
        "Writes the key as the updater's built-in key bytes (p 128, q 20, g 128, y 129 bytes).");
    if (scanned >= 0) return scanned;

    std::string error;
    FeedKeyBytes bytes;
    const PkeyPtr key = feedsign_load_key(key_path, KeyPart::public_key, error);
    if (!key || !feedsign_export(key.get(), bytes, error) ||
        !write_file(out_path, feedsign_key_source(bytes, feedsign_fingerprint(key.get())), error))
        return command_failed(argv[0], error);
    return 0;
}
