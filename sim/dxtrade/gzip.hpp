#pragma once
// gzip-compresses a body, as servers do for clients that accept it.
#include <string>

namespace tallyvox::sim {

std::string gzip(const std::string& in);

}  // namespace tallyvox::sim
