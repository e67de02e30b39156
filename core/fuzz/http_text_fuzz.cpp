// What remote files hand back, from hostile servers and locations: a
// Content-Range value of any bytes must parse to a range inside its size or
// to nothing, and a URL shown in messages keeps no secret it held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "io/http_text.hpp"
#include "io/url_text.hpp"

namespace io = cloudcull_core::io;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto r = io::parse_content_range(text)) {
    if (r->last < r->first) std::abort();
    if (r->size && r->last >= *r->size) std::abort();
  }
  // A signature planted as the last parameter (of the query, or of the
  // fragment when the text opened one) is always hidden.
  const std::string url = "https://h/p?" + std::string(text) + "&X-Amz-Signature=PLANTED";
  if (!io::redact_url(url).ends_with("&X-Amz-Signature=***")) std::abort();
  return 0;
}
