/*
 * Runs batches of HTTP(S) requests on one process-wide libcurl multi handle driven by a single
 * background thread. A caller's run queues its Transfers in incoming_ under mutex_, wakes the
 * thread and blocks on its Batch until each transfer is completed, polling the thread's interrupt
 * to cancel. The engine's loop moves incoming transfers to waiting_, starts the ones that are due,
 * lets curl perform and hands each finished one to finished, which either schedules another
 * attempt after a pause or completes it. active_ and waiting_ belong to the engine thread; the
 * Batch's remaining count, changed under its mutex, is what the caller waits on.
 */
#include "io/http_engine.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "io/byte_source.hpp"
#include "text/text.hpp"

namespace cloudcull_core::io {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting thread asks whether its call was interrupted.
constexpr auto kInterruptPoll = std::chrono::milliseconds(40);
// The longest the engine's thread sleeps in curl_multi_poll.
constexpr int kPollMs = 100;

// Unset, empty or not wholly a decimal number (such as "30s") gives the fallback; a number outside
// [low, high] is clamped, so a max of 0 connections becomes 1.
long env_number(const char* name, long fallback, long low, long high) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  long n = 0;
  const char* end = v + std::strlen(v);
  const auto [p, ec] = std::from_chars(v, end, n);
  if (ec != std::errc{} || p != end) return fallback;
  return std::clamp(n, low, high);
}

// Drops leading blanks and the trailing CR/LF that curl passes with each header line.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

bool header_is(std::string_view line, std::string_view name) {
  // Matches "name:" at the start of the line without regard to case; only the line is lowered, so
  // `name` must be given in lower case.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// A batch waited for by one thread.
struct Batch {
  // Read once per batch, so every attempt of its transfers uses the same settings.
  HttpSettings settings;
  std::mutex mutex;
  std::condition_variable done;
  // Transfers not yet completed; when it reaches 0 under mutex the caller is woken.
  std::size_t remaining = 0;
  // Set by the waiting caller and read by the engine thread, which then ends the batch's transfers
  // as interrupted.
  std::atomic<bool> cancelled{false};
};

// One request across all its attempts, owned by the caller of run.
struct Transfer {
  HttpRequest request;
  HttpResponse response;
  std::shared_ptr<Batch> batch;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  int attempt = 0;
  // When the transfer may start its next attempt.
  Clock::time_point due{};
  std::string retry_after;
  // range, userpwd and sigv4 hold the strings curl keeps pointers to, so they live as long as the
  // easy handle.
  std::string range;
  std::string userpwd;
  std::string sigv4;
  // Filled by curl through CURLOPT_ERRORBUFFER and emptied before each attempt.
  char error[CURL_ERROR_SIZE] = {};
  bool too_big = false;
};

// Returning fewer bytes than given makes curl abort the transfer; too_big lets finished report a
// lack of memory and not try again.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  try {
    t->response.body.insert(t->response.body.end(), data, data + bytes);
  } catch (const std::bad_alloc&) {
    t->too_big = true;
    return 0;
  }
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): forget the last.
    t->response.etag.clear();
    t->response.last_modified.clear();
    t->response.content_range.clear();
    t->retry_after.clear();
  } else if (header_is(line, "etag")) {
    // substr skips the name and its colon: "etag:" is 5 characters, "last-modified:" 14.
    t->response.etag = trimmed(line.substr(5));
  } else if (header_is(line, "last-modified")) {
    t->response.last_modified = trimmed(line.substr(14));
  } else if (header_is(line, "content-range")) {
    t->response.content_range = trimmed(line.substr(14));
  } else if (header_is(line, "retry-after")) {
    t->retry_after = trimmed(line.substr(12));
  }
  return bytes;
}

}  // namespace

HttpSettings HttpSettings::from_environment() {
  HttpSettings s;
  // Environment overrides, each clamped to its range.
  s.timeout_seconds = env_number("CLOUDCULL_HTTP_TIMEOUT", s.timeout_seconds, 1, 86400);
  s.retries = static_cast<int>(env_number("CLOUDCULL_HTTP_RETRIES", s.retries, 0, 100));
  s.max_connections = env_number("CLOUDCULL_HTTP_MAX_CONNECTIONS", s.max_connections, 1, 1024);
  // A bundle named by either variable is taken as it is, and the file search is skipped.
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      s.ca_file = v;
      return s;
    }
  }
  // The library may come with a wheel built on another distribution than
  // this one: the system's bundle is looked for where distributions keep it.
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                           "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
                           "/etc/ssl/cert.pem"}) {
    // The first readable file wins; with none, ca_file stays empty and start leaves curl's own
    // default in place.
    if (::access(path, R_OK) == 0) {
      s.ca_file = path;
      break;
    }
  }
  return s;
}

class HttpEngine::Impl {
 public:
  // Jitter needs no strong seed (and std::random_device would need glibc
  // 2.36's arc4random).
  Impl() : random_(static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^ ::getpid()) {
    multi_ = curl_multi_init();
    // Starts at the default limit; start then applies each batch's own.
    limit_connections(HttpSettings{}.max_connections);
    // The thread starts last, once multi_ and the limits are ready for loop.
    thread_ = std::thread([this] { loop(); });
  }

  // Ends the engine's thread (at exit, before the TLS library cleans up).
  void quit() {
    quit_.store(true);
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

  // After quit(): what is still in flight (at exit, nobody waits for it) is
  // let go with the multi handle.
  ~Impl() {
    // Uses active_ and the multi handle, so quit must have joined the thread first; the transfers
    // still active are neither completed nor signalled.
    for (Transfer* t : active_) {
      curl_multi_remove_handle(multi_, t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    curl_multi_cleanup(multi_);
  }

  std::vector<HttpResponse> run(std::vector<HttpRequest> requests) {
    auto batch = std::make_shared<Batch>();
    batch->settings = HttpSettings::from_environment();
    // The transfers are owned here; run returns only after each has been completed and so removed
    // from active_ and waiting_.
    std::vector<std::unique_ptr<Transfer>> owned;
    owned.reserve(requests.size());
    for (HttpRequest& r : requests) {
      auto t = std::make_unique<Transfer>();
      t->request = std::move(r);
      t->batch = batch;
      owned.push_back(std::move(t));
    }
    batch->remaining = owned.size();
    {
      std::lock_guard lock(mutex_);
      for (auto& t : owned) incoming_.push_back(t.get());
    }
    // Wakes the engine's poll so the new transfers are picked up at once, not after up to kPollMs.
    curl_multi_wakeup(multi_);
    {
      std::unique_lock lock(batch->mutex);
      while (batch->remaining != 0) {
        // Cancels once: the flag is set, the lock is dropped while the engine is woken, and the
        // wait goes on until the engine has completed every transfer.
        if (!batch->cancelled.load() && interrupted()) {
          batch->cancelled.store(true);
          lock.unlock();
          curl_multi_wakeup(multi_);
          lock.lock();
        }
        // Wakes at least every kInterruptPoll to ask interrupted() again.
        batch->done.wait_for(lock, kInterruptPoll);
      }
    }
    std::vector<HttpResponse> out;
    out.reserve(owned.size());
    for (auto& t : owned) out.push_back(std::move(t->response));
    return out;
  }

 private:
  void limit_connections(long n) {
    // curl's limits are set only when the number changes.
    if (n == connections_) return;
    connections_ = n;
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, n);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, n);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, n);
  }

  // Frees the handle and headers, then counts down under the batch's mutex; the caller may destroy
  // the transfer once remaining is 0, so nothing touches t after this.
  void complete(Transfer* t) {
    if (t->easy != nullptr) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    curl_slist_free_all(t->headers);
    t->headers = nullptr;
    Batch& b = *t->batch;
    std::lock_guard lock(b.mutex);
    if (--b.remaining == 0) b.done.notify_all();
  }

  bool start(Transfer* t) {
    // Clears what an earlier attempt left, so each attempt starts with no body, status or error.
    t->response.body.clear();
    t->response.status = 0;
    t->response.error.clear();
    t->error[0] = '\0';
    t->too_big = false;
    const HttpSettings& settings = t->batch->settings;
    limit_connections(settings.max_connections);
    CURL* e = curl_easy_init();
    if (e == nullptr) {
      t->response.error = "cannot start a transfer";
      return false;
    }
    t->easy = e;
    const HttpRequest& r = t->request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    // libcurl must not use signals in a process with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // The scheme is compared in all lower or all upper case.
    const bool https = r.url.size() >= 8 && (r.url.compare(0, 8, "https://") == 0 || r.url.compare(0, 8, "HTTPS://") == 0);
    // Redirects are followed, never from https to http.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    // There is no overall timeout: the connection has timeout_seconds to be made, and a transfer
    // ends once it moves under 1 byte per second for that long.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, settings.timeout_seconds);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, settings.timeout_seconds);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
    // A null encoding turns off content decoding, so a range's body holds the stored bytes.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "cloudcull");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    // Range forms: first-last, first- for the rest of the file, or -suffix for its last bytes;
    // first 0 and last 1023 give "0-1023". With none set, the whole file is asked for.
    if (r.first) {
      t->range = r.last ? text::format("{}-{}", *r.first, *r.last) : text::format("{}-", *r.first);
    } else if (r.suffix != 0) {
      t->range = text::format("-{}", r.suffix);
    } else {
      t->range.clear();
    }
    if (!t->range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, t->range.c_str());
    // The body of a range asked for is that long (the ranges are ours, of a
    // bounded size): kept in one allocation.
    if (r.first && r.last) t->response.body.reserve(static_cast<std::size_t>(*r.last - *r.first + 1));
    for (const std::string& h : r.headers) t->headers = curl_slist_append(t->headers, h.c_str());
    if (r.signing) {
      const AwsSigning& s = *r.signing;
      // libcurl's provider:region:service form for SigV4 signing.
      t->sigv4 = "aws:amz:" + s.region + ":s3";
      t->userpwd = s.access_key + ":" + s.secret_key;
      curl_easy_setopt(e, CURLOPT_AWS_SIGV4, t->sigv4.c_str());
      curl_easy_setopt(e, CURLOPT_USERPWD, t->userpwd.c_str());
      // S3 wants the payload's hash as a header of its own, signed with the
      // rest; a GET has an empty payload.
      t->headers = curl_slist_append(
          t->headers, "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
      if (!s.session_token.empty()) {
        t->headers = curl_slist_append(t->headers, ("x-amz-security-token: " + s.session_token).c_str());
      }
    }
    if (t->headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    // On failure easy stays in t->easy, and complete cleans it up with the headers.
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      t->response.error = "cannot start a transfer";
      return false;
    }
    active_.push_back(t);
    return true;
  }

  void stop(Transfer* t) {
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(std::remove(active_.begin(), active_.end(), t), active_.end());
  }

  // The pause before attempt `t->attempt` + 1.
  std::chrono::milliseconds pause(const Transfer& t) {
    const HttpSettings& settings = t.batch->settings;
    // A Retry-After in whole seconds wins, capped at max_backoff; any other form fails the parse
    // and falls back to back-off.
    if (!t.retry_after.empty()) {
      long seconds = 0;
      const char* b = t.retry_after.data();
      const auto [p, ec] = std::from_chars(b, b + t.retry_after.size(), seconds);
      if (ec == std::errc{} && p == b + t.retry_after.size() && seconds >= 0) {
        return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), settings.max_backoff);
      }
    }
    // backoff times 2^attempt with the shift capped at 16, capped at max_backoff, then scaled by a
    // random factor in [0.5, 1.0): with a backoff of 200 ms, attempt 2 waits between 400 and 800
    // ms.
    const auto full = std::min<std::chrono::milliseconds>(settings.backoff * (1 << std::min(t.attempt, 16)),
                                                          settings.max_backoff);
    std::uniform_real_distribution<double> jitter(0.5, 1.0);
    return std::chrono::milliseconds(static_cast<long>(full.count() * jitter(random_)));
  }

  // A finished transfer: done, or to be tried again.
  void finished(Transfer* t, CURLcode code) {
    long status = 0;
    // Read before stop takes the handle out of the multi handle.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    stop(t);
    bool again = false;
    if (code == CURLE_OK) {
      t->response.status = status;
      // Server errors and 429 are tried again; any other status, 4xx included, completes as it is.
      again = status >= 500 || status == 429;
    } else {
      t->response.error = t->too_big ? "not enough memory for the answer"
                                     : (t->error[0] != '\0' ? std::string(t->error) : curl_easy_strerror(code));
      // A connection dropped midway is tried again; a host that cannot be
      // found or reached, a certificate refused or a stall is not.
      again = !t->too_big && (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
                              code == CURLE_PARTIAL_FILE || code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM);
    }
    // attempt starts at 0, so retries 3 allows up to 4 attempts; the handle and headers are freed
    // and start builds new ones when due comes.
    if (again && t->attempt < t->batch->settings.retries && !t->batch->cancelled.load()) {
      t->due = Clock::now() + pause(*t);
      ++t->attempt;
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      curl_slist_free_all(t->headers);
      t->headers = nullptr;
      waiting_.push_back(t);
      return;
    }
    complete(t);
  }

  void loop() {
    while (!quit_.load()) {
      {
        std::lock_guard lock(mutex_);
        for (Transfer* t : incoming_) {
          // New transfers are due at once.
          t->due = Clock::now();
          waiting_.push_back(t);
        }
        incoming_.clear();
      }
      // Cancelled batches end here.
      for (std::size_t i = 0; i < active_.size();) {
        Transfer* t = active_[i];
        if (t->batch->cancelled.load()) {
          stop(t);
          t->response.interrupted = true;
          t->response.error = "interrupted";
          complete(t);
        } else {
          ++i;
        }
      }
      const auto now = Clock::now();
      // The poll sleeps at most kPollMs, less when a retry falls due sooner.
      auto next_due = now + std::chrono::milliseconds(kPollMs);
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        Transfer* t = *it;
        if (t->batch->cancelled.load()) {
          t->response.interrupted = true;
          t->response.error = "interrupted";
          it = waiting_.erase(it);
          complete(t);
        } else if (t->due <= now) {
          it = waiting_.erase(it);
          // A transfer that cannot start completes with the error start set, and is not tried
          // again.
          if (!start(t)) complete(t);
        } else {
          next_due = std::min(next_due, t->due);
          ++it;
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        // CURLOPT_PRIVATE gives back the Transfer that start set.
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
        finished(t, m->data.result);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_due - Clock::now()).count();
      // curl_multi_wakeup from run or quit ends the sleep early.
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::clamp<long>(wait, 0, kPollMs)), nullptr);
    }
  }

  // Starts at 0, so the first limit_connections always sets curl's options.
  long connections_ = 0;
  std::atomic<bool> quit_{false};
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Transfer*> incoming_;  // under mutex_
  // Only the engine's thread touches these.
  std::vector<Transfer*> active_;
  std::list<Transfer*> waiting_;
  std::mt19937_64 random_;
};

namespace {

// The engine lives as long as the process; a child process made by fork
// has none of the parent's threads and starts one of its own.
std::atomic<HttpEngine*> g_engine{nullptr};
std::mutex g_engine_mutex;

// The child keeps the parent's engine object, without its thread; clearing the pointer makes
// shared build a new one.
void forget_engine_in_child() { g_engine.store(nullptr); }

}  // namespace

void HttpEngine::quit() {
  // Exchanging the pointer out makes a second quit do nothing.
  HttpEngine* e = g_engine.exchange(nullptr);
  if (e == nullptr) return;
  e->impl_->quit();
  delete e->impl_;
  delete e;
}

namespace {

void quit_engine_at_exit() { HttpEngine::quit(); }

}  // namespace

HttpEngine& HttpEngine::shared() {
  // Checked again under the lock, so two threads never build two engines.
  if (HttpEngine* e = g_engine.load()) return *e;
  std::lock_guard lock(g_engine_mutex);
  if (HttpEngine* e = g_engine.load()) return *e;
  static std::once_flag once;
  // Global curl setup, the fork handler and the exit hook happen once per process, even when a
  // forked child builds a new engine.
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    pthread_atfork(nullptr, nullptr, forget_engine_in_child);
    // Registered after the TLS library's own exit handler, so run before it.
    std::atexit(quit_engine_at_exit);
  });
  auto* e = new HttpEngine(new Impl());
  g_engine.store(e);
  return *e;
}

std::vector<HttpResponse> HttpEngine::run(std::vector<HttpRequest> requests) {
  // An empty batch returns at once, without waking the engine.
  if (requests.empty()) return {};
  return impl_->run(std::move(requests));
}


}  // namespace cloudcull_core::io
