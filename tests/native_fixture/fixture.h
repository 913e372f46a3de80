// The native test fixture: a class whose members cover every builtin parameter type, const
// members, constructors and a destructor, nested types, repeated types (substitutions) and the
// register and stack patterns of calls.  Read by the C++ compiler (tests/native_fixture) and by
// the scripting engine's header compiler.
#pragma once

struct Pair {
    int first;
    int second;
};

struct Mixed {
    double ratio;
    long long count;
};

class Gauge {
public:
    enum Kind { SMALL = 1, LARGE = 2 };
    struct Point {
        int x;
        int y;
        short z;
        bool on;
        void* tag;
    };

    Gauge();
    Gauge(int start, double scale);
    Gauge(Gauge&& other);
    ~Gauge();

    // Builtin types.
    long long Integers(int a, unsigned int b, short c, unsigned short d, long long e, unsigned long long f);
    int Characters(char a, unsigned char b, signed char c, wchar_t d, char16_t e, bool f);
    double Floating(float a, double b, long double c);
    void Nothing();
    int Reading() const;
    static long long Twice(long long a);

    // Nested types, references and repeated types.
    int Nested(Point* p, Kind k, const Point& q);
    int Repeated(const char16_t* a, const char16_t* b, Point* c, Point* d, Gauge* g, const Gauge& h);
    int Deep(const char16_t** a, char** b, void** c, Gauge** d, const char16_t** e);
    int operator[](int i);
    Gauge& operator=(const Gauge& other);

    // Calls.
    double OneDouble(double x);
    static long long FiveIntegers(int a, int b, int c, int d, long long e);
    static double Interleaved(float a, int b, double c, int d, float e);
    static long long Many(long long a, double b, long long c, double d, long long e, double f, long long g, double h,
                          long long i, double j, long long k, double l, long long m, double n, float o, int p);
    static void Scale(double* value, int* count);
    static int OutText(char16_t** text, bool none);
    static int OutBytes(char** text);
    static int MinusOne();
    static unsigned int Large();
    static float OneAndHalf();
    static long double Longer(long double x);
    static short Narrow(int x);
    static unsigned char Byte(int x);
    static bool Flag(int x);
    static Kind Choose(int x);
    static const char16_t* Name();
    static const char* NameBytes();
    static int Fill(Point* p);
    static long long SumPair(Pair p, Mixed m);
    static Pair MakePair(int a, int b);
    static int Defaults(int a, int b = 7, double c = 2.5);
    // Declared, not exported.
    static int Absent();

    int start;
    double scale;
    int calls;
};
