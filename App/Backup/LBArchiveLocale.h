#pragma once
// libarchive converts member names through the thread's locale; in the
// "C" locale a non-ASCII name has no multibyte form and the writers fail
// on it. Names here are always UTF-8, so archive work runs under a UTF-8
// character type for the calling thread only.

#include <clocale>
#include <locale.h>

namespace lb {

class ScopedUtf8Locale {
public:
    ScopedUtf8Locale() {
        utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (utf8_) previous_ = uselocale(utf8_);
    }
    ~ScopedUtf8Locale() {
        if (utf8_) {
            uselocale(previous_);
            freelocale(utf8_);
        }
    }
    ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
    ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

private:
    locale_t utf8_ = static_cast<locale_t>(0);
    locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace lb
