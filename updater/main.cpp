#include "run.h"

int main(int argc, char **argv) {
    return run_updater(argc, argv);
}
