#pragma once
// Runs a call and answers the text of the FocusNoiseError it throws (empty when it throws none).
#include <string>

#include "vantrel/ambient_sounds/error.hpp"

namespace vantrel::ambient_sounds::test {

template <class F>
std::string error_of(F f) {
    try {
        f();
    } catch (const FocusNoiseError& e) {
        return e.what();
    }
    return {};
}

}  // namespace vantrel::ambient_sounds::test
