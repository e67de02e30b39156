// Files read over HTTP(S) and S3 by byte ranges.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "io/byte_source.hpp"

namespace cloudcull_core::io {

// Opens a remote file (`location` is_remote): its head and its tail are
// fetched at once, in one round trip, unless an earlier opening of the same
// URL left them in the process's remote metadata cache.
Result<std::shared_ptr<const ByteSource>, ReadError> open_remote(const std::string& location);

// Opens the remote files among `locations` that the process does not
// remember yet all at once, one round trip for all: their heads and tails
// are remembered for the readers that open them next. Failures are left
// for those readers to meet.
void open_remote_together(std::span<const std::string> locations);

// Whether a read of `location` found that the metadata remembered from an
// earlier call no longer matches the file (the remembered metadata is
// dropped then); asking clears it. A tile read with such metadata is read
// again afresh.
bool forget_if_stale(const std::string& location);

// Requests sent by this process so far (retries included).
std::uint64_t remote_requests();

}  // namespace cloudcull_core::io
