// The benchmark families of a run. Each registers under the names the figures read.
#ifndef BENCH_BENCHMARKS_H
#define BENCH_BENCHMARKS_H

namespace bench {

// request_{at_once,later}_{bare,library}, parallel_{1,2,4,8}_{bare,library},
// request_with_{0,64,1024}_others.
void RegisterRequestBenchmarks();
// notify_throughput_{bare,library_1,library_8}, notify_latency_{bare,library},
// queued_message_memory.
void RegisterNotificationBenchmarks();

}  // namespace bench

#endif
