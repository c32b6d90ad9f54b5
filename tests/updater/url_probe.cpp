// Compiled, not run: the build-time check of VELTRO_UPDATE_URL must accept or refuse it.
#include "updater/settings.h"

int main() {
    return update_base_url[0] == 'h' ? 0 : 1;
}
