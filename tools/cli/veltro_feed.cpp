// veltro-feed: the publisher's tool. One row per command; each command lives in its own
// tools/cli/cmd_<name>.cpp.
#include <cstdio>
#include <cstring>

#include "tools/cli/commands.h"
#include "tools/version.h"

namespace {

struct Command {
    const char *name;
    CommandHandler run;
    const char *summary;
};

constexpr Command commands[] = {
    {"keygen", cmd_keygen, "make a DSA signing key pair (1024-bit p, 160-bit q)"},
    {"sign", cmd_sign, "sign a feed body into a feed"},
    {"verify", cmd_verify, "check a signed feed with OpenSSL"},
    {"export-key", cmd_export_key, "write a public key as the updater's built-in key bytes"},
    {"build", cmd_build, "build a signed update directory from product files and a manifest"},
};

void print_usage(FILE *out) {
    std::fprintf(out, "Usage: veltro-feed COMMAND [OPTIONS]   (veltro-feed COMMAND --help)\n"
                      "       veltro-feed --version           this program's version and its "
                      "libraries'\n\n"
                      "Commands:\n");
    for (const Command &c : commands)
        std::fprintf(out, "  %-11s %s\n", c.name, c.summary);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        print_usage(stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::fputs(version_report().c_str(), stdout);
        return 0;
    }
    for (const Command &c : commands)
        if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
    std::fprintf(stderr, "veltro-feed: unknown command '%s' (see --help)\n", argv[1]);
    return 2;
}
