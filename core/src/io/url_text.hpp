// How a location that is a URL is shown: a presigned URL is a credential, so
// wherever one is quoted (log records, error texts) the values of its
// signature-like query parameters and any password before the host are shown
// as "***".
#pragma once

#include <string>
#include <string_view>

namespace cloudcull_core::io {

// "http://", "https://" or "s3://" (any letter case): read remotely.
bool is_remote(std::string_view location);

// The URL with secrets shown as "***": the userinfo's password, and the
// values of query parameters named like a signature, credential, token,
// key or secret (X-Amz-Signature, X-Amz-Credential, X-Amz-Security-Token,
// Signature, sig, token, key, access_token, ...). Other text is unchanged.
std::string redact_url(std::string_view url);

// A location as messages show it: a URL redacted, a path as it is.
std::string shown_location(std::string_view location);

}  // namespace cloudcull_core::io
