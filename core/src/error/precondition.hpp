// A violated precondition: the one failure of the core that is thrown rather
// than returned. The Python layer raises it as its internal-failure exception.
#pragma once

#include <stdexcept>
#include <string>

namespace cloudcull_core {

class PreconditionFailure : public std::logic_error {
 public:
  explicit PreconditionFailure(const std::string& what) : std::logic_error(what) {}
};

}  // namespace cloudcull_core
