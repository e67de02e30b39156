// The error value of the LAS/LAZ format layer.
#pragma once

#include <string>
#include <utility>

#include "text/text.hpp"

namespace cloudcull_core::las {

class LasError {
 public:
  enum class Kind { Io, Format, Laz, Point, Transform };

  LasError() = default;
  LasError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const noexcept { return kind_; }
  // The description of the failure, as users read it.
  const std::string& display() const noexcept { return message_; }
  // Kind name followed by the quoted message, e.g. Io("...").
  std::string debug() const {
    static constexpr const char* names[] = {"Io", "Format", "Laz", "Point", "Transform"};
    std::string out = names[static_cast<int>(kind_)];
    out.push_back('(');
    text::append_quoted(out, message_);
    out.push_back(')');
    return out;
  }

 private:
  Kind kind_ = Kind::Format;
  std::string message_;
};

}  // namespace cloudcull_core::las
