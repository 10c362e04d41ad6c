// Compared pairs of a benchmark program, in the form scripts/bench reads (see bench/README.md).
// A program names its sides (each one measurement, e.g. "the link's round trips") and the pairs
// that compare a value of one side with the same value of another. scripts/bench runs the sides
// one process at a time, interleaved over several rounds, and prints the median ratio of each
// pair with its spread. Run by hand without arguments, the program runs every side once and
// prints the ratios of that one round.
//
//   --pairs        one line per pair:  PAIR|<figure>|<side A>|<side B>|<value>|<target>
//   --side=<side>  runs that side once: VALUE|<side>|<value>|<number>   (one line per value)
//
// The ratio is A's value over B's; the target is ">= x", "<= x" or "-" (shown, not judged).
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct TBenchPair {
    std::string Figure; // what the ratio says, e.g. "round trips, link vs libmodbus"
    std::string SideA;
    std::string SideB;
    std::string Value;  // a value both sides report, with its unit: "trips/s", "p99 us"
    std::string Target; // ">= 1.3", "<= 1" or "-"
};

// Named values of one run of a side: {"trips/s", 24000.0}, {"p99 us", 110.0}.
using TBenchValues = std::vector<std::pair<std::string, double>>;

struct TBenchSide {
    std::string Name;
    std::function<TBenchValues()> Run;
};

namespace benchpairs_detail {

inline void PrintValues(const std::string& Side, const TBenchValues& Values) {
    for (const auto& [Name, Number] : Values) {
        std::printf("VALUE|%s|%s|%.6g\n", Side.c_str(), Name.c_str(), Number);
    }
    std::fflush(stdout);
}

inline const TBenchSide* FindSide(const std::vector<TBenchSide>& Sides, const std::string& Name) {
    for (const TBenchSide& S : Sides) {
        if (S.Name == Name) {
            return &S;
        }
    }
    return nullptr;
}

inline double Lookup(const std::vector<std::pair<std::string, TBenchValues>>& Runs,
                     const std::string& Side, const std::string& Value) {
    for (const auto& [Name, Values] : Runs) {
        if (Name != Side) {
            continue;
        }
        for (const auto& [Key, Number] : Values) {
            if (Key == Value) {
                return Number;
            }
        }
    }
    return 0.0;
}

} // namespace benchpairs_detail

// Handles --pairs and --side=<side> and returns the program's exit code; with no argument runs
// every side once and prints the pairs' ratios of that round. Returns -1 when the arguments are
// something else, for a program that has its own report as well.
inline int RunBenchPairs(int argc, char** argv, const std::vector<TBenchPair>& Pairs,
                         const std::vector<TBenchSide>& Sides) {
    using namespace benchpairs_detail;
    if (argc == 2 && std::strcmp(argv[1], "--pairs") == 0) {
        for (const TBenchPair& P : Pairs) {
            std::printf("PAIR|%s|%s|%s|%s|%s\n", P.Figure.c_str(), P.SideA.c_str(), P.SideB.c_str(),
                        P.Value.c_str(), P.Target.c_str());
        }
        return 0;
    }
    if (argc == 2 && std::strncmp(argv[1], "--side=", 7) == 0) {
        const TBenchSide* S = FindSide(Sides, argv[1] + 7);
        if (S == nullptr) {
            std::fprintf(stderr, "no side %s in this benchmark\n", argv[1] + 7);
            return 2;
        }
        PrintValues(S->Name, S->Run());
        return 0;
    }
    if (argc > 1) {
        return -1;
    }
    std::vector<std::pair<std::string, TBenchValues>> Runs;
    for (const TBenchSide& S : Sides) {
        Runs.emplace_back(S.Name, S.Run());
        PrintValues(S.Name, Runs.back().second);
    }
    std::printf("\nOne round (scripts/bench runs several, interleaved):\n");
    for (const TBenchPair& P : Pairs) {
        const double A = Lookup(Runs, P.SideA, P.Value);
        const double B = Lookup(Runs, P.SideB, P.Value);
        std::printf("  %-48s %s %.4g / %.4g = %.3f (target %s)\n", P.Figure.c_str(),
                    P.Value.c_str(), A, B, B != 0 ? A / B : 0.0, P.Target.c_str());
    }
    return 0;
}
