// Runs a scenario under many controlled schedules and fails the test at the first schedule that
// breaks a check, with the command that runs that schedule again.
//
// Environment:
//   SCHEDULES=N          schedules per scenario (the default is small enough for every build)
//   SCHEDULE_FIRST=N     the first schedule's seed (default 1)
//   SCHEDULE_SEED=N      runs that one schedule only: the replay of a failure
//   SCHEDULE_TRACE=1     prints every step of every schedule
// An even seed schedules at random, an odd one by priorities.
#ifndef TESTS_SCHEDULES_SCHEDULE_EXPLORER_H
#define TESTS_SCHEDULES_SCHEDULE_EXPLORER_H

#include "schedules/schedule_world.h"

#include <functional>

namespace schedules {

using Scenario = std::function<void(ScheduleWorld& world)>;

void ExploreSchedules(const Scenario& scenario);

}  // namespace schedules

#endif
