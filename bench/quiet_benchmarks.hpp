#pragma once
// The main of a benchmark program that prints only its figures: the simulators' and the
// connectors' diagnostic lines are dropped where they are written.
#include <benchmark/benchmark.h>

#include "core/debug.hpp"

inline int run_benchmarks_quietly(int argc, char** argv) {
    tallyvox::drop_diagnostics();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
