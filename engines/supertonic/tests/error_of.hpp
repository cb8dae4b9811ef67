#pragma once
// The text of the error a call throws, for comparing whole messages in tables.
#include <string>

#include "vantrel/supertonic/supertonic.hpp"

namespace vantrel::supertonic {

template <class E = SupertonicError, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace vantrel::supertonic
