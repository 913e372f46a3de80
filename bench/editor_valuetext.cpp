// The editor's value texts against python3 on the same values: 1 M date-times written with
// FormatFileTime and read back with ParseFileTimeW (format yyyy-MM-d HH:mm:ss) against
// datetime.strftime / datetime.strptime, and 1 M FLOAT64 and INT32 field values written with
// FormatFieldValue and read with ParseFieldValue against python's str() / float() and int().
// python3 times its own loops (process start not timed).  Counters ratio_* are editor time /
// python time (below 1: the editor is faster).
#include "editor/core/settings.h"
#include "editor/core/valuetext.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// The python script has its own n=1000000, which must be changed together with this, or the ratios
// would compare different amounts of work.
constexpr int kCount = 1000000;
constexpr uint64_t kUnixEpoch = 11644473600ull; // seconds from 1601 to 1970

// The i-th value of both sides: seconds since 1970, spread over 2010-2025.
uint64_t UnixSeconds(uint64_t i) {
    // The product stays far below 64 bits for a million values, so it matches python's unbounded
    // integers. For i = 1 the remainder is 154435761 and the result 1416739761.
    return 1262304000ull + (i * 2654435761ull) % 500000000ull;
}
double FloatValue(uint64_t i) {
    // The numerator is below 2^27 and the divisor is a power of two, so the quotient is an exact
    // double, and the read-back test can demand equality. For i = 1 it is 54435579 / 1024.
    return static_cast<double>((i * 2654435761ull) % 100000007ull) / 1024.0;
}
int32_t IntValue(uint64_t i) {
    // The remainder runs from 0 to 4000000006, so the result lies between -2000000000 and
    // 2000000006 and fits in an INT32. The subtraction is done unsigned and wraps for small
    // remainders; the cast brings back the negative value, as for i = 0, which gives -2000000000.
    return static_cast<int32_t>((i * 2654435761ull) % 4000000007ull - 2000000000ll);
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The script repeats the formulas above and builds its inputs before starting its clock. Its
// asserts check the round trips outside the timed spans, and a failed one gives a non-zero exit
// status. The four times are printed in the order of the parameters.
bool PythonTimes(double* dateWrite, double* dateRead, double* valueWrite, double* valueRead) {
    const std::string script =
        "import datetime,time\n"
        "n=1000000\n"
        "ts=[1262304000+(i*2654435761)%500000000 for i in range(n)]\n"
        "fs=[((i*2654435761)%100000007)/1024.0 for i in range(n)]\n"
        "ns=[(i*2654435761)%4000000007-2000000000 for i in range(n)]\n"
        "ds=[datetime.datetime.fromtimestamp(t,datetime.timezone.utc).replace(tzinfo=None) for t in ts]\n"
        "f='%Y-%m-%d %H:%M:%S'\n"
        "a=time.perf_counter();tx=[d.strftime(f) for d in ds];b=time.perf_counter()\n"
        "r=[datetime.datetime.strptime(s,f) for s in tx];c=time.perf_counter()\n"
        "assert r==ds\n"
        "d=time.perf_counter();sf=[str(v) for v in fs];si=[str(v) for v in ns];e=time.perf_counter()\n"
        "rf=[float(s) for s in sf];ri=[int(s) for s in si];g=time.perf_counter()\n"
        "assert rf==fs and ri==ns\n"
        "print(b-a,c-b,e-d,g-e)\n";
    const std::string base = "/tmp/bench_editor_valuetext_" + std::to_string(getpid());
    // The temporary stream closes at the end of the statement, so python finds the whole script.
    std::ofstream(base + ".py") << script;
    const int status = std::system(("python3 " + base + ".py > " + base + ".out").c_str());
    std::ifstream out(base + ".out");
    // The outputs are read just when python succeeded, and the result is true if four numbers
    // could be read. Both files are then removed in either case.
    const bool ok = status == 0 && (out >> *dateWrite >> *dateRead >> *valueWrite >> *valueRead);
    std::remove((base + ".py").c_str());
    std::remove((base + ".out").c_str());
    return ok;
}

void BM_ValueTextVersusPython(benchmark::State& state) {
    // The shift binds tighter than the or, so the value is 13 + 131072 = 131085. It is set before
    // the loops because the call that formats a time is given no format of its own.
    editorSettings.timeFlags = 13 | 2u << 16; // yyyy-MM-d HH:mm:ss, UTC
    std::vector<FILETIME> times(kCount);
    for (int i = 0; i < kCount; ++i) {
        // A FILETIME counts units of 100 ns from 1601, split into two 32-bit halves. For i = 0
        // that is 12906777600 seconds times 10000000. Whole seconds are used, so a text that ends
        // at the seconds loses nothing.
        uint64_t value = (UnixSeconds(i) + kUnixEpoch) * 10000000ull;
        times[i] = FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
    }
    // One slot of 32 units per text, allocated once before the clock starts, so neither date loop
    // pays for it. Slot i begins at i * 32, and the read loop finds the text there.
    std::vector<char16_t> texts(static_cast<size_t>(kCount) * 32);
    double dateWrite = 0, dateRead = 0, valueWrite = 0, valueRead = 0;
    double pyDateWrite = 0, pyDateRead = 0, pyValueWrite = 0, pyValueRead = 0;
    int runs = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kCount; ++i)
            FormatFileTime(times[i], &texts[static_cast<size_t>(i) * 32], 32);
        dateWrite += Seconds(start);
        start = Clock::now();
        // Counts values that differ after the round trip. It is tested once the clock has been
        // read, and the value loop below adds to the same counter.
        uint64_t check = 0;
        for (int i = 0; i < kCount; ++i) {
            FILETIME read{};
            ParseFileTimeW(&texts[static_cast<size_t>(i) * 32], &read);
            check += read.dwLowDateTime != times[i].dwLowDateTime;
        }
        dateRead += Seconds(start);
        if (check != 0)
            state.SkipWithError("a date-time did not read back");

        // Values: FLOAT64 and INT32 fields written and read back.
        char16_t scratch[128];
        // The formatter receives this pointer and its size by address and may keep reusing them
        // from call to call. The buffer is released here after the loop; deleting it while still
        // null does nothing.
        char16_t* growable = nullptr;
        size_t growableSize = 0;
        // Value i has its FLOAT64 text at 2 * i and its INT32 text at 2 * i + 1. Storing into
        // strings keeps the texts when scratch is reused by the next call, and that copy is part
        // of the write time.
        std::vector<std::u16string> valueTexts(2 * static_cast<size_t>(kCount));
        start = Clock::now();
        for (int i = 0; i < kCount; ++i) {
            double f = FloatValue(i);
            int32_t n = IntValue(i);
            // The cursor is passed by address with an end just past the value, 8 bytes on for the
            // double and 4 for the integer, so it has to be pointed at the value afresh before
            // each call.
            const uint8_t* cursor = reinterpret_cast<const uint8_t*>(&f);
            valueTexts[2 * i] = FormatFieldValue(27, 0, &cursor, cursor + 8, scratch, 128, &growable, &growableSize);
            cursor = reinterpret_cast<const uint8_t*>(&n);
            valueTexts[2 * i + 1] = FormatFieldValue(17, 0, &cursor, cursor + 4, scratch, 128, &growable, &growableSize);
        }
        valueWrite += Seconds(start);
        delete[] growable;
        start = Clock::now();
        for (int i = 0; i < kCount; ++i) {
            double f;
            int32_t n;
            // The type numbers must pair with those used when writing: 27 for the double and 17
            // for the integer, with the size of the target as the last argument.
            ParseFieldValue(27, 0, valueTexts[2 * i].c_str(), reinterpret_cast<uint8_t*>(&f), 8);
            ParseFieldValue(17, 0, valueTexts[2 * i + 1].c_str(), reinterpret_cast<uint8_t*>(&n), 4);
            check += f != FloatValue(i) || n != IntValue(i);
        }
        valueRead += Seconds(start);
        if (check != 0)
            state.SkipWithError("a value did not read back");

        double a, b, c, d;
        if (!PythonTimes(&a, &b, &c, &d)) {
            state.SkipWithError("python3 failed");
            return;
        }
        // Python runs once per iteration and its times are summed like the editor's, so both sides
        // cover the same number of runs.
        pyDateWrite += a, pyDateRead += b, pyValueWrite += c, pyValueRead += d;
        ++runs;
    }
    // The seconds are means per run. The ratios below divide the two sums directly, as the number
    // of runs would cancel out.
    state.counters["date_write_s"] = dateWrite / runs;
    state.counters["date_read_s"] = dateRead / runs;
    state.counters["value_write_s"] = valueWrite / runs;
    state.counters["value_read_s"] = valueRead / runs;
    state.counters["python_date_write_s"] = pyDateWrite / runs;
    state.counters["python_date_read_s"] = pyDateRead / runs;
    state.counters["ratio_date_write_python"] = dateWrite / pyDateWrite;
    state.counters["ratio_date_read_python"] = dateRead / pyDateRead;
    state.counters["ratio_value_write_python"] = valueWrite / pyValueWrite;
    state.counters["ratio_value_read_python"] = valueRead / pyValueRead;
}

// Two iterations, so the sums above normally cover two runs of each side.
BENCHMARK(BM_ValueTextVersusPython)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
