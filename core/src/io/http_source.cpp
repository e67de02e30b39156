#include "io/http_source.hpp"

#include "io/url_text.hpp"
#include "text/text.hpp"

namespace cloudcull_core::io {

Result<std::shared_ptr<const ByteSource>, ReadError> open_remote(const std::string& location) {
  return ReadError{text::format("cannot open {}: remote files are not supported", text::quoted(redact_url(location)))};
}

}  // namespace cloudcull_core::io
