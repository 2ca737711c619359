// The benchmark families of a run. Each registers under the names the figures read.
#ifndef BENCH_BENCHMARKS_H
#define BENCH_BENCHMARKS_H

namespace bench {

// request_{at_once,later}, parallel_{1,2,4,8}, open_handles_{64,1024}: each runs both sides
// of its ratio in pairs (paired.h); request_piece_{argument_checks,lock_round_trips,reference,
// handle_lookup}: the call frame's pieces, each alone.
void RegisterRequestBenchmarks();
// notify_throughput_{bare,bare_two_threads,library_1,library_8},
// notify_latency_{bare,bare_two_hops,library}, queued_message_memory.
void RegisterNotificationBenchmarks();
// heap_free_on_other_thread: both sides in pairs, reported as a paired benchmark is.
void RegisterHeapBenchmarks();

}  // namespace bench

#endif
