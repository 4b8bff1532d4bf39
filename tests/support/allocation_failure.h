// Lets a test make an allocation fail, to reach the out-of-memory paths.
#pragma once

#include <cstddef>

// The allocation after the next `successes` ones fails, once.
void fail_allocation_after(std::size_t successes);
// Allocations succeed again.
void stop_failing_allocations();
// Allocations made through operator new since the last call.
std::size_t allocations_since_last_count();

// Fails one allocation for the lifetime of a scope.
struct FailingAllocation {
    explicit FailingAllocation(std::size_t successes) { fail_allocation_after(successes); }
    ~FailingAllocation() { stop_failing_allocations(); }
};
