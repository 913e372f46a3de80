// A library that needs another (DT_NEEDED), found through the folder its RPATH or RUNPATH names:
// built once needing libqneeded.so and once needing libqneeding.so (a chain of two).
extern "C" int QUARN_NEEDS();

extern "C" int QUARN_PROVIDES() {
    return QUARN_NEEDS() + 1;
}
