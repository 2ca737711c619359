// The benchmark families of a run. Each registers under the names the figures read.
#ifndef BENCH_BENCHMARKS_H
#define BENCH_BENCHMARKS_H

namespace bench {

// request_{at_once,later}, parallel_{1,2,4,8}, open_handles_{64,1024}: each runs both sides
// of its ratio in pairs (paired.h); request_piece_{argument_checks,lock_round_trips,reference,
// handle_lookup}: the call frame's pieces, each alone.
void RegisterRequestBenchmarks();
// notify_throughput (the library, the bare loop and the bare hand-over taking turns),
// notify_throughput_8 (the library with eight handles and the bare loop, so),
// notify_latency_{bare,bare_two_threads,library}, queued_message_memory.
void RegisterNotificationBenchmarks();
// heap_free_on_other_thread: both sides in pairs, reported as a paired benchmark is.
void RegisterHeapBenchmarks();

}  // namespace bench

#endif
