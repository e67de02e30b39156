// Files read over HTTP(S) and S3 by byte ranges.
#pragma once

#include <memory>
#include <string>

#include "io/byte_source.hpp"

namespace cloudcull_core::io {

// Opens a remote file (`location` is_remote): its head and its tail are
// fetched at once, in one round trip, unless an earlier opening of the same
// URL left them in the process's remote metadata cache.
Result<std::shared_ptr<const ByteSource>, ReadError> open_remote(const std::string& location);

}  // namespace cloudcull_core::io
