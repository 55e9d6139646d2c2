#pragma once
// "Try this, fall back quietly": the one way a step's ordinary failure is let go. Ordinary means
// what the interpreter's `except Exception` takes: its own Exception and what derives from it,
// and every C++ error, the core's included, since each reaches the interpreter as one of those.
// KeyboardInterrupt, SystemExit and the like pass on. Needs the interpreter lock.
#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

namespace pf {

// attempt(), or fallback() when it fails in an ordinary way.
template <typename Attempt, typename Fallback>
auto or_else(Attempt&& attempt, Fallback&& fallback) -> decltype(attempt()) {
    try {
        return attempt();
    } catch (pybind11::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const std::exception&) {
    }
    return fallback();
}

// attempt(), or `value` when it fails in an ordinary way.
template <typename Attempt, typename T>
auto or_value(Attempt&& attempt, T value) -> decltype(attempt()) {
    return or_else(std::forward<Attempt>(attempt), [&]() -> decltype(attempt()) { return std::move(value); });
}

// Run `attempt`; false when it failed in an ordinary way.
template <typename Attempt>
bool quietly(Attempt&& attempt) {
    return or_else(
        [&] {
            attempt();
            return true;
        },
        [] { return false; });
}

}  // namespace pf
