// `veltro-feed keygen`: a new signing key pair.
#include <cstdio>
#include <iterator>
#include <string>

#include "tools/cli/commands.h"
#include "tools/keys.h"

int cmd_keygen(int argc, char **argv) {
    std::string private_path;
    std::string public_path;
    const CommandOption options[] = {
        {"--private", "FILE", "private key to create (PEM, mode 0600; never overwritten)",
         &private_path, true},
        {"--public", "FILE", "public key to write (PEM)", &public_path, true},
    };
    const int scanned = scan_command_options(
        argc, argv, options, std::size(options),
        "Makes a DSA key pair with a 1024-bit p and a 160-bit q for signing feeds.");
    if (scanned >= 0) return scanned;

    std::string error;
    const PkeyPtr key = feedsign_generate_key(error);
    if (!key || !feedsign_write_private(key.get(), private_path, error) ||
        !feedsign_write_public(key.get(), public_path, error))
        return command_failed(argv[0], error);
    std::printf("private key: %s\npublic key: %s\nfingerprint: %s\n", private_path.c_str(),
                public_path.c_str(), feedsign_fingerprint(key.get()).c_str());
    return 0;
}
