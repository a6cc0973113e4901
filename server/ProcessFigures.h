#pragma once

#include "server/MetricsText.h"

// The process's own figures in the names Prometheus' client libraries use (process_cpu_seconds_total,
// process_resident_memory_bytes, ...), read from /proc/self. Families the system does not give are
// left out.
namespace ProcessFigures
{
void write(MetricsText& text);
} // namespace ProcessFigures
