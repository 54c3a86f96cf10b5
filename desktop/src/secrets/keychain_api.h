#pragma once
// The Keychain Services and Core Foundation calls the keychain store makes.
// On Apple systems they come from the system frameworks. Elsewhere the store
// is built only for tests, against an in-memory stand-in of the same calls
// (tests/integration/keychain_standin), selected by TAVRINE_KEYCHAIN_STANDIN.
#if defined(TAVRINE_KEYCHAIN_STANDIN)
#include "keychain_standin.h"
#elif defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#else
#error "The keychain store needs Apple's Security framework or the test stand-in"
#endif
