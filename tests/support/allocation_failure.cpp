// Replaces the global allocation functions of the test program with ones that
// can be told to fail, and that go to malloc so the sanitizers still see them.
#include "support/allocation_failure.h"

#include <cstdlib>
#include <new>

// Constant initial values make these usable by allocations that happen before main, while other
// static objects are being constructed.
static bool failing = false;
static std::size_t successes_left = 0;
static std::size_t allocations = 0;

void fail_allocation_after(std::size_t successes)
{
    successes_left = successes;
    failing = true;
}

void stop_failing_allocations()
{
    failing = false;
}

std::size_t allocations_since_last_count()
{
    std::size_t n = allocations;
    allocations = 0;
    return n;
}

static void *allocate(std::size_t size)
{
    // Failed attempts count as well.
    ++allocations;
    if (failing) {
        if (successes_left == 0) {
            // Disarms itself, so with one success left the first allocation works, the second
            // fails and the third works again.
            failing = false;
            return nullptr;
        }
        --successes_left;
    }
    // malloc(0) may return null, which callers would take for a failure.
    return std::malloc(size ? size : 1);
}

void *operator new(std::size_t size)
{
    if (void *p = allocate(size))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
// Every form of new above gets its memory from malloc, so every form of delete has to hand it to
// free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
