// SPDX-License-Identifier: MIT
// The values of sysrun's limit options (--limit, --memory-max, --pids-max,
// --cpu-max), read into what SYS_spawn_options takes.
#ifndef SYSRUN_LIMITS_H
#define SYSRUN_LIMITS_H

#include <cstdint>
#include <string>

#include "sysspawn.h"

namespace sysrun {

// NAME=SOFT[:HARD] with NAME as prlimit(1) names a resource (nofile, as,
// core, ...), each value a number or "unlimited"; SOFT alone sets both.
// Each returns "" with `out` set, or why `text` is refused.
std::string parse_rlimit(const char* text, SYS_rlimit& out);

// A positive number of bytes with an optional K, M or G (powers of 1024).
std::string parse_bytes(const char* text, int64_t& out);

// A positive whole number.
std::string parse_count(const char* text, int64_t& out);

// QUOTA[/PERIOD] in microseconds, QUOTA a number or "max" and PERIOD 100000
// when left out, as cgroup v2's cpu.max takes it: "QUOTA PERIOD".
std::string parse_cpu_max(const char* text, std::string& out);

}  // namespace sysrun

#endif
