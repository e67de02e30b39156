// How a location that is a URL is shown: a presigned URL is a credential, so
// wherever one is quoted (log records, error texts) the values of its
// signature-like query parameters and any password before the host are shown
// as "***". And where a location read from a remote file points.
#pragma once

#include <string>
#include <string_view>

namespace cloudcull_core::io {

// "http://", "https://" or "s3://" (any letter case): read remotely.
bool is_remote(std::string_view location);

// The URL with secrets shown as "***": the userinfo's password, and the
// values of query parameters (and of the fragment's, as in
// "#access_token=...") named like a signature, credential, token, key or
// secret (X-Amz-Signature, X-Amz-Credential, X-Amz-Security-Token,
// Signature, sig, token, key, access_token, ...). Other text is unchanged.
std::string redact_url(std::string_view url);

// How a message shows a location: a URL redacted, a path as it is.
std::string shown_location(std::string_view location);

// Where `location`, read from a file at the URL `base_url` (a tile index
// read remotely), points: RFC 3986 reference resolution. A location with a
// scheme of its own ("https://...", "s3://...") stays as it is; "//host/p"
// keeps the base's scheme; "/p" keeps its scheme and host; "a.laz",
// "sub/a.laz" and "../x/a.laz" are taken from the base's folder, with "."
// and ".." segments removed. The base's query and fragment are never
// carried over (the query of a presigned index URL signs the index only); a
// query or fragment of the location itself stays.
std::string resolve_location(std::string_view base_url, std::string_view location);

}  // namespace cloudcull_core::io
