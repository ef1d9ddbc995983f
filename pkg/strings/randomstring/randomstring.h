// Random texts of letters from the system's cryptographically secure source.
#pragma once

#include <cstddef>
#include <string>

namespace qorsa::randomstring {

// n letters, each drawn uniformly from "a".."z" then "A".."Z".
std::string OfLength(size_t n);

}  // namespace qorsa::randomstring
