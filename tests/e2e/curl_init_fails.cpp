// Preloaded into the program by the end-to-end test of the one start-up failure that a real
// server cannot cause: libcurl handing out no easy handle.
extern "C" void *curl_easy_init(void) {
    return nullptr;
}
