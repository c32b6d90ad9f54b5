// The commands of veltro-feed, each in its own tools/cli/cmd_<name>.cpp. Each takes the arguments
// from its own name on (argv[0] is the command name) and returns the exit status: 0 success, 1
// failure, 2 bad usage.
#pragma once

#include <cstddef>
#include <string>

using CommandHandler = int (*)(int argc, char **argv);

int cmd_keygen(int argc, char **argv);
int cmd_sign(int argc, char **argv);
int cmd_verify(int argc, char **argv);
int cmd_export_key(int argc, char **argv);
int cmd_build(int argc, char **argv);

// One "--name VALUE" option of a command, or a "--name" switch when metavar is null (value then
// receives "1"). value holds the default and receives what is given.
struct CommandOption {
    const char *name;
    const char *metavar;
    const char *help;
    std::string *value;
    bool required;
};

// Scans argv[1..] for the options (each followed by its value) and --help. Returns -1 when the
// command should go on, else the status to exit with: 0 after printing the help to standard
// output, 2 after reporting bad usage on standard error.
int scan_command_options(int argc, char **argv, const CommandOption *options, std::size_t count,
                         const char *about);

// Reports `error` on standard error as "veltro-feed COMMAND: error" and returns status 1.
int command_failed(const char *command, const std::string &error);
