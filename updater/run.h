// The program's run sequence: switches, feed request, signature check, product check loop.
#pragma once

// Returns the process exit status: 0 after the product check loop ran (or for --help), else 1.
[[nodiscard]] int run_updater(int argc, char **argv);
