// keygen, sign, verify and export-key.
#include "tools/commands.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "tools/feedsign.h"

int scan_command_options(int argc, char **argv, const CommandOption *options, std::size_t count,
                         const char *about) {
    const char *const command = argv[0];
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("Usage: veltro-feed %s", command);
            for (std::size_t k = 0; k < count; ++k)
                std::printf(options[k].required ? " %s %s" : " [%s %s]", options[k].name,
                            options[k].metavar);
            std::printf("\n%s\n\nOptions:\n", about);
            for (std::size_t k = 0; k < count; ++k)
                std::printf("  %-10s %-8s %s\n", options[k].name, options[k].metavar,
                            options[k].help);
            std::printf("  %-19s this help\n", "--help");
            return 0;
        }
    }
    for (std::size_t k = 0; k < count; ++k)
        if (options[k].required) options[k].value->clear();
    for (int i = 1; i < argc; ++i) {
        const CommandOption *match = nullptr;
        for (std::size_t k = 0; k < count; ++k)
            if (std::strcmp(argv[i], options[k].name) == 0) match = &options[k];
        if (match == nullptr) {
            std::fprintf(stderr, "veltro-feed %s: unknown argument '%s' (see --help)\n", command,
                         argv[i]);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "veltro-feed %s: %s needs a value (see --help)\n", command,
                         match->name);
            return 2;
        }
        *match->value = argv[++i];
    }
    for (std::size_t k = 0; k < count; ++k) {
        if (options[k].required && options[k].value->empty()) {
            std::fprintf(stderr, "veltro-feed %s: %s %s is required (see --help)\n", command,
                         options[k].name, options[k].metavar);
            return 2;
        }
    }
    return -1;
}

namespace {

int fail(const char *command, const std::string &error) {
    std::fprintf(stderr, "veltro-feed %s: %s\n", command, error.c_str());
    return 1;
}

} // namespace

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
        return fail(argv[0], error);
    std::printf("private key: %s\npublic key: %s\nfingerprint: %s\n", private_path.c_str(),
                public_path.c_str(), feedsign_fingerprint(key.get()).c_str());
    return 0;
}

int cmd_sign(int argc, char **argv) {
    std::string key_path;
    std::string in_path = "-";
    std::string out_path = "-";
    std::string comment;
    const CommandOption options[] = {
        {"--key", "FILE", "private key (PEM)", &key_path, true},
        {"--in", "FILE", "feed body to sign, - for standard input (default)", &in_path, false},
        {"--out", "FILE", "signed feed to write, - for standard output (default)", &out_path,
         false},
        {"--comment", "TEXT", "the free third header line (default empty)", &comment, false},
    };
    const int scanned = scan_command_options(
        argc, argv, options, std::size(options),
        "Signs a feed body: writes r and s in hexadecimal, a free line, then the body unchanged.");
    if (scanned >= 0) return scanned;

    std::string error;
    std::string body;
    std::string feed;
    const PkeyPtr key = feedsign_load_key(key_path, KeyPart::private_key, error);
    if (!key || !feedsign_read_file(in_path, body, error) ||
        !feedsign_sign(key.get(), body, comment, feed, error) ||
        !feedsign_write_file(out_path, feed, error))
        return fail(argv[0], error);
    return 0;
}

int cmd_verify(int argc, char **argv) {
    std::string key_path;
    std::string in_path = "-";
    const CommandOption options[] = {
        {"--key", "FILE", "public (or private) key (PEM)", &key_path, true},
        {"--in", "FILE", "signed feed, - for standard input (default)", &in_path, false},
    };
    const int scanned = scan_command_options(
        argc, argv, options, std::size(options),
        "Checks a signed feed with OpenSSL, reading its header as the updater does.\n"
        "Exit status 0 when the signature is valid, 1 when not.");
    if (scanned >= 0) return scanned;

    std::string error;
    std::string feed;
    const PkeyPtr key = feedsign_load_key(key_path, KeyPart::public_key, error);
    if (!key || !feedsign_read_file(in_path, feed, error)) return fail(argv[0], error);
    std::string detail;
    if (feedsign_verify(key.get(), feed, detail) != FeedCheck::valid)
        return fail(argv[0], in_path + ": invalid: " + detail);
    std::printf("%s: valid signature (key %s)\n", in_path.c_str(),
                feedsign_fingerprint(key.get()).c_str());
    return 0;
}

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
        !feedsign_write_file(out_path, feedsign_key_source(bytes, feedsign_fingerprint(key.get())),
                             error))
        return fail(argv[0], error);
    return 0;
}
