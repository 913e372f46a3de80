// The native test fixture's code (see fixture.h): results that show what arrived where.
#include "fixture.h"


Gauge::Gauge() : start(1), scale(0.5), calls(0) {}
Gauge::Gauge(int s, double k) : start(s), scale(k), calls(0) {}
// The source is left unchanged and the call count is not taken over. Both objects are later
// destroyed, so one move adds two to gaugesDestroyed.
Gauge::Gauge(Gauge&& other) : start(other.start), scale(other.scale), calls(0) {}
// Destructor calls, read by the tests through the library's symbol table.
extern "C" int gaugesDestroyed;
// The extern "C" declaration above gives this definition C linkage, so it can be looked up by its
// plain name. Nothing here resets it.
int gaugesDestroyed = 0;

Gauge::~Gauge() {
    ++gaugesDestroyed;
}

// Widening b before adding keeps the sum signed: a = -1 with b = 0 gives -1, where int plus
// unsigned int would give 4294967295.
long long Gauge::Integers(int a, unsigned int b, short c, unsigned short d, long long e, unsigned long long f) {
    ++calls;
    return a + static_cast<long long>(b) + c + d + e + static_cast<long long>(f);
}
int Gauge::Characters(char a, unsigned char b, signed char c, wchar_t d, char16_t e, bool f) {
    return a + b + c + static_cast<int>(d) + e + (f ? 1000 : 0);
}
double Gauge::Floating(float a, double b, long double c) {
    return static_cast<double>(a) + b + static_cast<double>(c);
}
void Gauge::Nothing() {
    ++calls;
}
int Gauge::Reading() const {
    return start;
}
long long Gauge::Twice(long long a) {
    return 2 * a;
}
// The sum uses x after the update: p->x = 3, q.x = 4 and LARGE give 207 and leave 7 in p->x.
int Gauge::Nested(Point* p, Kind k, const Point& q) {
    p->x += q.x;
    return static_cast<int>(k) * 100 + p->x;
}
// Only a is read, so the other pointers may be null. A null a and an empty text both give 0.
int Gauge::Repeated(const char16_t* a, const char16_t*, Point*, Point*, Gauge*, const Gauge&) {
    return a ? a[0] : 0;
}
int Gauge::Deep(const char16_t**, char**, void**, Gauge**, const char16_t**) {
    return 5;
}
int Gauge::operator[](int i) {
    return start + i;
}
Gauge& Gauge::operator=(const Gauge& other) {
    start = other.start;
    return *this;
}
double Gauge::OneDouble(double x) {
    return x * scale;
}
// Each argument has its own decimal place, so a swapped one shows: 1, 2, 3, 4, 5 gives 54321.
long long Gauge::FiveIntegers(int a, int b, int c, int d, long long e) {
    return a + 10LL * b + 100LL * c + 1000LL * d + 10000LL * e;
}
double Gauge::Interleaved(float a, int b, double c, int d, float e) {
    return a + 10.0 * b + 100.0 * c + 1000.0 * d + 10000.0 * e;
}
// Eight integer and eight floating arguments alternate. Under the System V x86-64 convention six
// integers fit in registers, so m and p go on the stack while the floating ones all stay in
// registers. The floating sum is truncated once, at the end.
long long Gauge::Many(long long a, double b, long long c, double d, long long e, double f, long long g, double h,
                      long long i, double j, long long k, double l, long long m, double n, float o, int p) {
    return a + c + e + g + i + k + m + p + static_cast<long long>(b + d + f + h + j + l + n + o);
}
void Gauge::Scale(double* value, int* count) {
    *value *= 2;
    *count += 1;
}
int Gauge::OutText(char16_t** text, bool none) {
    // Static storage keeps the text valid after the return; the caller must not free it. The
    // result is 3 even when none sets the pointer to null.
    static char16_t abc[] = u"abc";
    *text = none ? nullptr : abc;
    return 3;
}
int Gauge::OutBytes(char** text) {
    static char bytes[] = "bytes";
    *text = bytes;
    return 5;
}
int Gauge::MinusOne() {
    return -1;
}
unsigned int Gauge::Large() {
    // Above the signed 32-bit maximum: read as a signed int it would be -294967296.
    return 4000000000u;
}
float Gauge::OneAndHalf() {
    return 1.5f;
}
long double Gauge::Longer(long double x) {
    return x * 2;
}
short Gauge::Narrow(int x) {
    // Keeps the low 16 bits: 70000 becomes 4464.
    return static_cast<short>(x);
}
unsigned char Gauge::Byte(int x) {
    return static_cast<unsigned char>(x);
}
bool Gauge::Flag(int x) {
    return x != 0;
}
Gauge::Kind Gauge::Choose(int x) {
    return x ? LARGE : SMALL;
}
const char16_t* Gauge::Name() {
    return u"gauge";
}
const char* Gauge::NameBytes() {
    return "gauge8";
}
int Gauge::Fill(Point* p) {
    p->x = 11;
    p->y = -22;
    p->z = -3;
    p->on = true;
    // The structure's own address serves as a pointer value that a caller can verify.
    p->tag = p;
    return 1;
}
long long Gauge::SumPair(Pair p, Mixed m) {
    // The ratio is truncated toward zero: {1, 2} with {2.9, 10} gives 15.
    return p.first + p.second + static_cast<long long>(m.ratio) + m.count;
}
Pair Gauge::MakePair(int a, int b) {
    return Pair{a, b};
}
int Gauge::Defaults(int a, int b, double c) {
    // With the header's defaults, Defaults(1) is 100 + 70 + 5 = 175.
    return a * 100 + b * 10 + static_cast<int>(c * 2);
}
