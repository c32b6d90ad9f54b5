// The option scanner and failure report every command shares.
#include "tools/cli/commands.h"

#include <cstdio>
#include <cstring>

int scan_command_options(int argc, char **argv, const CommandOption *options, std::size_t count,
                         const char *about) {
    const char *const command = argv[0];
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("Usage: veltro-feed %s", command);
            for (std::size_t k = 0; k < count; ++k) {
                if (options[k].metavar == nullptr)
                    std::printf(" [%s]", options[k].name);
                else
                    std::printf(options[k].required ? " %s %s" : " [%s %s]", options[k].name,
                                options[k].metavar);
            }
            std::printf("\n%s\n\nOptions:\n", about);
            for (std::size_t k = 0; k < count; ++k)
                std::printf("  %-10s %-8s %s\n", options[k].name,
                            options[k].metavar ? options[k].metavar : "", options[k].help);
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
        if (match->metavar == nullptr) {
            *match->value = "1";
            continue;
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

int command_failed(const char *command, const std::string &error) {
    std::fprintf(stderr, "veltro-feed %s: %s\n", command, error.c_str());
    return 1;
}
