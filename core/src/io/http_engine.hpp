// The one I/O engine every remote read goes through: a libcurl multi handle
// driven by a thread of its own, so that the requests in flight are bounded
// by CLOUDCULL_HTTP_MAX_CONNECTIONS, not by the threads waiting for them.
//
// A batch of requests is handed over at once and waited for together; the
// waiting thread asks io::interrupted() every few tens of milliseconds, and
// an interrupted batch is cancelled. 5xx, 429 and dropped connections are
// tried again (CLOUDCULL_HTTP_RETRIES times) after a pause that doubles each
// time, with jitter, or that the server's Retry-After asks for (capped).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cloudcull_core::io {

// Settings, read from the environment for every batch of requests.
struct HttpSettings {
  // Seconds without progress after which a transfer (or a connection
  // attempt) ends: CLOUDCULL_HTTP_TIMEOUT.
  long timeout_seconds = 30;
  // How many times a failed request is tried again: CLOUDCULL_HTTP_RETRIES.
  int retries = 4;
  // Connections open at once: CLOUDCULL_HTTP_MAX_CONNECTIONS.
  long max_connections = 16;
  // The first pause before a retry, and the longest.
  std::chrono::milliseconds backoff{200};
  std::chrono::milliseconds max_backoff{20'000};
  // The certificates to trust: SSL_CERT_FILE, else CURL_CA_BUNDLE, else the
  // system's bundle.
  std::string ca_file;
  static HttpSettings from_environment();
};

// AWS Signature Version 4 for a request to S3.
struct AwsSigning {
  std::string access_key;
  std::string secret_key;
  std::string session_token;
  std::string region;
};

struct HttpRequest {
  std::string url;
  // Bytes [first, last] of the file; a suffix request (`bytes=-n`) when
  // first is unset; no Range at all when both are unset.
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  std::uint64_t suffix = 0;
  // Extra header lines ("If-Match: ...").
  std::vector<std::string> headers;
  std::optional<AwsSigning> signing;
};

struct HttpResponse {
  // 0 when no answer came (see error).
  long status = 0;
  // Why no usable answer came: the transfer's failure, in words, or empty.
  std::string error;
  bool interrupted = false;
  std::vector<std::uint8_t> body;
  std::string etag;
  std::string last_modified;
  std::string content_range;
};

class HttpEngine {
 public:
  // The process's engine, started on first use (and again in a child
  // process after a fork).
  static HttpEngine& shared();

  // Sends every request at once and waits for all of them.
  std::vector<HttpResponse> run(std::vector<HttpRequest> requests);


  // Ends the process's engine (at exit); a later use starts another.
  static void quit();

  class Impl;

 private:
  explicit HttpEngine(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

}  // namespace cloudcull_core::io
