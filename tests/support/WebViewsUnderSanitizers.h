#pragma once
// For test programs whose screens hold web views, included once by their
// main: QtWebEngine's Chromium frees some of its objects with a sized delete
// of another size, which the sanitizer build would stop at. Every other
// address check stays on, and the leak check too (Chromium's own leaks are
// named in lsan.supp).

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
#endif
#endif
