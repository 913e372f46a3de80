// The needed library of the dependency fixtures (SONAME libqneeded.so): loading it is what a
// script must not bring about through a place it can write.  Its constructor marks the process,
// so a test sees whether it ran.
#include <cstdlib>

namespace {

__attribute__((constructor)) void MarkLoaded() {
    setenv("QUARN_NEEDED_LOADED", "1", 1);
}

} // namespace

extern "C" int QuarnNeededValue() {
    return 41;
}
