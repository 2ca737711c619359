#include "schedules/schedule_explorer.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <win32emu/sim.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace schedules {

namespace {

// The sanitizers look for faults in each schedule, not for more schedules: they run fewer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kDefaultSchedules = 300;
#else
constexpr uint64_t kDefaultSchedules = 3000;
#endif

// Priority drops per schedule. Every critical section's release and interlocked operation is a
// step too, so the drops that matter are rarer among the steps: with two, no schedule by priorities
// put a reader between its read and its push while a stop cleared the queues before its joins.
constexpr unsigned kPriorityChanges = 3;

// An unset or empty variable gives the fallback, while text without leading digits parses as 0.
// SCHEDULES=0 therefore leaves just the measuring run.
uint64_t FromEnvironment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string ThisProgram() {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : "the test program";
}

// Must be called while a test runs, because outside one there is no current test to name. A
// parameterised test's suite and test names already hold their slashes, so the filter matches that
// one case.
std::string ReplayCommand(uint64_t seed) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return "SCHEDULE_SEED=" + std::to_string(seed) + " " + ThisProgram() + " --gtest_filter=" +
           test->test_suite_name() + "." + test->name();
}

struct ScheduleResult {
    uint64_t steps = 0;
    std::vector<std::string> violations;
};

ScheduleResult RunSchedule(const Scenario& scenario, uint64_t seed, uint64_t expectedSteps,
                           bool trace) {
    sim::ResetMachine();
    sim::ScheduleOptions options;
    options.seed = seed;
    options.strategy =
        seed % 2 == 0 ? sim::ScheduleStrategy::Random : sim::ScheduleStrategy::Priorities;
    options.priorityChanges = kPriorityChanges;
    options.expectedSteps = expectedSteps;
    options.trace = trace;
    options.replay = ReplayCommand(seed);
    ScheduleWorld world;
    sim::ScheduleOutcome outcome = sim::RunControlled(options, [&] {
        world.Start();
        scenario(world);
        world.Finish();
    });
    world.driver.reset();
    ScheduleResult result{outcome.steps, world.Verdict()};
    sim::Counters live = sim::Snapshot();
    if (!live.Empty()) result.violations.push_back("still alive at the end: " + live.Describe());
    return result;
}

}  // namespace

void ExploreSchedules(const Scenario& scenario) {
    const bool trace = FromEnvironment("SCHEDULE_TRACE", 0) != 0;
    // Where the priority drops fall: over the length of one schedule of the scenario, which the
    // same first schedule always measures, so that a replay sees the same drops.
    ScheduleResult measure = RunSchedule(scenario, 0, 0, trace);
    ASSERT_TRUE(measure.violations.empty())
        << "the first schedule (seed 0) broke a check: " << measure.violations.front() << "\n"
        << sim::DescribeSchedule();
    const uint64_t expectedSteps = measure.steps;

    uint64_t first = FromEnvironment("SCHEDULE_FIRST", 1);
    uint64_t count = FromEnvironment("SCHEDULES", kDefaultSchedules);
    // A replay seed overrides both variables: SCHEDULE_SEED=7 makes first 7 and count 1. The
    // measuring run has already taken place by then.
    if (const char* replay = std::getenv("SCHEDULE_SEED"); replay != nullptr && *replay != '\0') {
        first = std::strtoull(replay, nullptr, 10);
        count = 1;
    }
    uint64_t mostSteps = 0;
    for (uint64_t n = 0; n < count; ++n) {
        uint64_t seed = first + n;
        ScheduleResult result = RunSchedule(scenario, seed, expectedSteps, trace);
        mostSteps = std::max(mostSteps, result.steps);
        if (!result.violations.empty()) {
            std::string list;
            for (const std::string& violation : result.violations) list += "  " + violation + "\n";
            // The first schedule run is the measuring one, with seed 0.
            FAIL() << "seed " << seed << " (schedule " << n + 2 << " run) broke a check:\n"
                   << list << sim::DescribeSchedule();
        }
    }
    std::printf("[schedules] %llu schedules from seed %llu, up to %llu steps each\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(mostSteps));
}

}  // namespace schedules
