// The faults the crash child provokes, compiled without sanitizers so that each one
// reaches the crash handler as the plain signal it is.
#pragma once

namespace korvik::crash_child {

[[noreturn]] void write_to_address_8();
[[noreturn]] void overflow_the_stack();
[[noreturn]] void read_truncated_mapping(const char* scratch_file);
[[noreturn]] void trap();
[[noreturn]] void divide_by_zero();
[[noreturn]] void call_address_0x10();

}  // namespace korvik::crash_child
