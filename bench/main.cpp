// Runs every benchmark on one emulated machine, then prints each figure as `NAME ratio VALUE`,
// `NAME bytes VALUE` or `NAME ns VALUE` and checks it against its target. Exits with 1 when a target is missed
// or a figure could not be measured.
#include "bench_machine.h"
#include "benchmarks.h"
#include "statistics.h"
#include "targets.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Every repetition of each benchmark, by the name it was registered under.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            Measured& measured = byName[run.run_name.function_name];
            if (run.error_occurred)
                measured.failed = true;
            else
                measured.runs.push_back(run);
        }
    }

    struct Measured {
        std::vector<Run> runs;
        bool failed = false;
    };
    std::map<std::string, Measured> byName;
};

// A benchmark's value: the median over its repetitions of the time per iteration, or of a
// counter it reports.
struct Value {
    const char* benchmark;
    const char* counter;  // null: the real time per iteration
};

using bench::Bound;

struct Figure {
    const char* name;
    const char* unit;  // "ratio" or "bytes"
    Value numerator;
    Value denominator;  // benchmark null: the numerator alone
    bool inverted;      // the figure is 1 / (numerator / denominator)
    Bound bound;
    double target;
};

constexpr Value Time(const char* benchmark) { return {benchmark, nullptr}; }
constexpr Value Counter(const char* benchmark, const char* counter) { return {benchmark, counter}; }
// A paired benchmark's library / bare cost (paired.h).
constexpr Value Paired(const char* benchmark) { return {benchmark, "ratio"}; }

// A cost figure is library / bare; a throughput figure is library / bare throughput, which is
// bare / library time.
const Figure kFigures[] = {
    // The emulated round trip is far cheaper than any real one, so a ratio to it weighs the
    // library's fixed cost of a call more than any platform can: reported with that cost beside
    // it (kAddedCostBeside) and its pieces below, without a target; under Wine it has one.
    {"request_at_once", "ratio", Paired("request_at_once"), {}, false, Bound::None, 0},
    {"request_later", "ratio", Paired("request_later"), {}, false, Bound::AtMost, 1.05},
    {"parallel_1", "ratio", Paired("parallel_1"), {}, true, Bound::None, 0},
    {"parallel_2", "ratio", Paired("parallel_2"), {}, true, Bound::AtLeast, 0.95},
    {"parallel_4", "ratio", Paired("parallel_4"), {}, true, Bound::AtLeast, 0.95},
    {"parallel_8", "ratio", Paired("parallel_8"), {}, true, Bound::AtLeast, 0.95},
    {"open_handles_64", "ratio", Paired("open_handles_64"), {}, false, Bound::AtMost, 1.02},
    {"open_handles_1024", "ratio", Paired("open_handles_1024"), {}, false, Bound::AtMost, 1.02},
    // The library against the bare one-thread loop: what a host pays for the library's two
    // threads; and against the bare two-thread hand-over: the library's own cost in that shape.
    // Each is the median of the ratios within the turns the receivers take (a throughput ratio:
    // the bare receiver's batch time against the library's).
    {"notify_throughput_1", "ratio", Counter("notify_throughput", "one_thread"), {}, false,
     Bound::AtLeast, 0.50},
    {"notify_throughput_1_two_threads", "ratio", Counter("notify_throughput", "two_threads"), {},
     false, Bound::AtLeast, 0.85},
    {"notify_throughput_8", "ratio", Counter("notify_throughput_8", "one_thread"), {}, false,
     Bound::None, 0},
    // The platform's own price of the hand-over shape: the bare two-thread pipeline's cost per
    // message against the bare one-thread loop's, so that the figure above weighs the library.
    {"bare_two_threads_cost", "ratio", Counter("notify_throughput", "bare_two_threads_cost"), {},
     false, Bound::AtMost, 2.0},
    {"notify_latency_p50", "ratio", Counter("notify_latency_library", "p50_us"),
     Counter("notify_latency_bare_two_threads", "p50_us"), false, Bound::None, 0},
    {"notify_latency_p99", "ratio", Counter("notify_latency_library", "p99_us"),
     Counter("notify_latency_bare_two_threads", "p99_us"), false, Bound::AtMost, 1.20},
    {"notify_latency_p99_one_thread", "ratio", Counter("notify_latency_library", "p99_us"),
     Counter("notify_latency_bare", "p99_us"), false, Bound::None, 0},
    {"queued_message", "bytes", Counter("queued_message_memory", "bytes_per_message"), {}, false,
     Bound::AtMost, 80},
    // What each piece of the call frame costs alone, in nanoseconds a call.
    {"request_piece_argument_checks", "ns", Time("request_piece_argument_checks"), {}, false,
     Bound::None, 0},
    {"request_piece_lock_round_trips", "ns", Time("request_piece_lock_round_trips"), {}, false,
     Bound::None, 0},
    {"request_piece_reference", "ns", Time("request_piece_reference"), {}, false, Bound::None, 0},
    {"request_piece_handle_lookup", "ns", Time("request_piece_handle_lookup"), {}, false,
     Bound::None, 0},
    // A heap block freed on another thread against one freed on the thread that took it: the
    // platform's heap keeps this near 1, and the notification hand-over frees every message so.
    {"heap_free_on_other_thread", "ratio", Paired("heap_free_on_other_thread"), {}, false,
     Bound::None, 0},
};

// Paired figures printed with what the library adds to the bare side, in nanoseconds an
// operation (the median library block's less the median bare block's).
const char* const kAddedCostBeside[] = {"request_at_once", "parallel_1"};

enum class Outcome { Measured, NotRun, Failed };

Outcome Evaluate(const CollectingReporter& reporter, const Value& value, double* result) {
    auto found = reporter.byName.find(value.benchmark);
    if (found == reporter.byName.end()) return Outcome::NotRun;
    if (found->second.failed || found->second.runs.empty()) return Outcome::Failed;
    std::vector<double> values;
    for (const auto& run : found->second.runs) {
        if (value.counter == nullptr) {
            values.push_back(run.GetAdjustedRealTime());
            continue;
        }
        auto counter = run.counters.find(value.counter);
        if (counter == run.counters.end()) return Outcome::Failed;
        values.push_back(counter->second.value);
    }
    *result = bench::Median(values);
    return Outcome::Measured;
}

// "added_ns VALUE" for a figure of kAddedCostBeside, else empty.
std::string AddedCost(const CollectingReporter& reporter, const std::string& figure) {
    for (const char* name : kAddedCostBeside) {
        double library = 0, bare = 0;
        if (figure != name || Evaluate(reporter, Counter(name, "second_ns"), &library) !=
                                  Outcome::Measured ||
            Evaluate(reporter, Counter(name, "first_ns"), &bare) != Outcome::Measured)
            continue;
        char text[48];
        std::snprintf(text, sizeof text, "added_ns %.1f", library - bare);
        return text;
    }
    return "";
}

// Prints the figures, then how each stands against its target; returns how many missed it or
// could not be measured.
int ReportFigures(const CollectingReporter& reporter) {
    std::string verdicts;
    int missed = 0;
    std::printf("\n");
    for (const Figure& figure : kFigures) {
        double numerator = 0, denominator = 1;
        Outcome outcome = Evaluate(reporter, figure.numerator, &numerator);
        if (outcome == Outcome::Measured && figure.denominator.benchmark != nullptr)
            outcome = Evaluate(reporter, figure.denominator, &denominator);
        if (outcome == Outcome::NotRun) continue;  // left out by a filter
        if (outcome == Outcome::Failed) {
            bench::ReportUnmeasured(figure.name, &verdicts);
            ++missed;
            continue;
        }
        double value = numerator / denominator;
        if (figure.inverted) value = 1 / value;
        if (!bench::ReportFigure(figure.name, figure.unit, value, figure.bound, figure.target,
                                 &verdicts, AddedCost(reporter, figure.name).c_str()))
            ++missed;
    }
    std::printf("\ntargets:\n%s", verdicts.c_str());
    return missed;
}

}  // namespace

int main(int argc, char** argv) {
    // Bare and library repetitions run in random order, so that a drift of the machine's speed
    // does not fall on one side of a ratio.
    std::vector<char*> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;

    int missed;
    {
        bench::BenchMachine machine;
        bench::RegisterRequestBenchmarks();
        bench::RegisterNotificationBenchmarks();
        bench::RegisterHeapBenchmarks();
        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        missed = ReportFigures(reporter);
    }
    benchmark::Shutdown();
    if (missed != 0) std::printf("%d figure(s) missed their target\n", missed);
    return missed == 0 ? 0 : 1;
}
