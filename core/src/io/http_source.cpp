#include "io/http_source.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "io/http_engine.hpp"
#include "io/http_text.hpp"
#include "io/url_text.hpp"
#include "log/log.hpp"
#include "text/text.hpp"

namespace cloudcull_core::io {
namespace {

constexpr const char* kLogTarget = "cloudcull_core::io::http";

// The first round trip fetches this much of the head (header and VLRs) and,
// at once, of the tail (chunk table, EVLRs, COPC hierarchy).
constexpr std::uint64_t kHead = std::uint64_t{64} << 10;
// A suffix request for this many bytes of a shorter file gets the whole file back, which is why
// opened() then starts the tail at 0.
constexpr std::uint64_t kTail = std::uint64_t{64} << 10;
// A read outside what was fetched or planned fetches at least this much.
constexpr std::uint64_t kMinFetch = std::uint64_t{64} << 10;
// Planned ranges are fetched this many bytes at a time, in requests of at
// most kPiece bytes.
constexpr std::uint64_t kPiece = std::uint64_t{16} << 20;
// The most a planned fetch asks for in one round trip; keep() starts letting go of unread planned
// blocks once they pass twice this, 128 MiB.
constexpr std::uint64_t kWindow = std::uint64_t{64} << 20;
// What the process remembers of remote files' metadata.
constexpr std::uint64_t kMetadataCacheBytes = std::uint64_t{64} << 20;
// store() refuses an entry above this, and remember() leaves out blocks that would pass it.
constexpr std::uint64_t kMetadataPerFile = std::uint64_t{8} << 20;

// A variable that is set but empty reads the same as an unset one.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Case-insensitive, so "YES" and "True" count; anything else, unset included, is false.
bool env_yes(const char* name) {
  std::string v = env(name);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "yes" || v == "true" || v == "1";
}

// An S3 object key as a URL path: every byte but the unreserved ones and
// '/' percent-encoded.
std::string encode_key(std::string_view key) {
  // Each byte is encoded on its own, so a UTF-8 character becomes several escapes; for example "a
  // b/c.laz" becomes "a%20b/c.laz".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

struct Located {
  std::string url;
  std::optional<AwsSigning> signing;
};

Result<Located, std::string> locate(const std::string& location) {
  const bool s3 = location.size() > 5 && std::tolower(static_cast<unsigned char>(location[0])) == 's' &&
                  location.compare(1, 4, "3://") == 0;
  if (!s3) return Located{location, std::nullopt};
  const std::string_view rest = std::string_view(location).substr(5);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return std::string("an S3 location is s3://bucket/key");
  }
  const std::string bucket(rest.substr(0, slash));
  const std::string key(rest.substr(slash + 1));
  std::string region = env("AWS_REGION");
  if (region.empty()) region = env("AWS_DEFAULT_REGION");
  if (region.empty()) region = "us-east-1";
  std::string endpoint = env("AWS_ENDPOINT_URL_S3");
  if (endpoint.empty()) endpoint = env("AWS_ENDPOINT_URL");
  Located out;
  if (!endpoint.empty()) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    out.url = endpoint + "/" + encode_key(bucket) + "/" + encode_key(key);
  } else {
    out.url = "https://" + bucket + ".s3." + region + ".amazonaws.com/" + encode_key(key);
  }
  const std::string id = env("AWS_ACCESS_KEY_ID");
  const std::string secret = env("AWS_SECRET_ACCESS_KEY");
  if (!env_yes("AWS_NO_SIGN_REQUEST") && !id.empty() && !secret.empty()) {
    out.signing = AwsSigning{id, secret, env("AWS_SESSION_TOKEN"), region};
  }
  return out;
}

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// What the process remembers of a remote file: its size, validator and the
// metadata blocks read from it, keyed by the URL it is fetched from (an
// s3:// location names another file under another endpoint).
struct Remembered {
  std::uint64_t size = 0;
  std::string etag;
  std::string last_modified;
  std::map<std::uint64_t, Bytes> blocks;
  // The total size of blocks, which the cache counts against both of its bounds.
  std::uint64_t bytes = 0;
  bool ignores_ranges = false;  // the server sent the whole file for a range
};

// An LRU map from URL to Remembered. order_ has the most recently used entry at its front, and
// each entry holds its own place in that list so that it can be moved or erased without a search.
// Blocks are shared pointers, so a copy shares the bytes.
class MetadataCache {
 public:
  static MetadataCache& shared() {
    // Allocated once and never deleted, so it is never destroyed at process exit.
    static auto* cache = new MetadataCache();
    return *cache;
  }

  // Returns a copy and marks the entry as the most recently used.
  std::optional<Remembered> lookup(const std::string& location) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(location);
    if (it == entries_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second.place);
    return it->second.value;
  }

  // An oversized value returns before erase_locked, so the entry already kept for that location
  // stays. Otherwise the old entry is replaced and least recently used ones are dropped from the
  // back until the total fits 64 MiB.
  void store(const std::string& location, Remembered value) {
    if (value.bytes > kMetadataPerFile) return;
    std::lock_guard lock(mutex_);
    erase_locked(location);
    total_ += value.bytes;
    order_.push_front(location);
    entries_.emplace(location, Entry{std::move(value), order_.begin()});
    while (total_ > kMetadataCacheBytes && !order_.empty()) erase_locked(order_.back());
  }

  void forget(const std::string& location) {
    std::lock_guard lock(mutex_);
    erase_locked(location);
  }

  // The entry of `url` no longer matches its file, read as `location`.
  void mark_stale(const std::string& url, const std::string& location) {
    std::lock_guard lock(mutex_);
    erase_locked(url);
    stale_.push_back(location);
  }

  // True at most once for each mark_stale() of the location.
  bool take_stale(const std::string& location) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(stale_.begin(), stale_.end(), location);
    if (it == stale_.end()) return false;
    stale_.erase(it);
    return true;
  }

 private:
  struct Entry {
    Remembered value;
    std::list<std::string>::iterator place;
  };
  void erase_locked(const std::string& location) {
    const auto it = entries_.find(location);
    if (it == entries_.end()) return;
    total_ -= it->second.value.bytes;
    order_.erase(it->second.place);
    entries_.erase(it);
  }
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;
  std::vector<std::string> stale_;
  std::uint64_t total_ = 0;
};

// Numbers each opening that has no validator, so that no two of them share an identity.
std::atomic<std::uint64_t> g_unvalidated_openings{0};

// Serves reads from a map of blocks keyed by their start offset. All mutable state is guarded by
// mutex_, and fetching_ with fetched_ lets one thread fetch while the others wait.
class HttpSource final : public ByteSource {
 public:
  // name_ is the redacted location, used in every message.
  HttpSource(std::string location, Located located)
      : location_(std::move(location)), url_(std::move(located.url)), signing_(std::move(located.signing)),
        name_(redact_url(location_)) {}

  // Opens the file: from what the process remembers of it, else with the
  // first round trip (first_requests(), then opened() with their answers).
  Result<void, ReadError> open();
  // Takes size, validator and blocks from the cache. The blocks are marked as metadata with needed
  // 0, so reads never release them, and from_cache_ makes the first fetch check them against the
  // server.
  bool remembered();
  std::vector<HttpRequest> first_requests() const;
  Result<void, ReadError> opened(HttpResponse& head, HttpResponse& tail);

  std::uint64_t size() const noexcept override { return size_; }
  const FileIdentity& identity() const noexcept override { return identity_; }
  const std::string& name() const noexcept override { return name_; }
  bool remote() const noexcept override { return true; }
  const std::string& location() const noexcept { return location_; }
  Result<void, ReadError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  Result<void, ReadError> prefetch(std::span<const ByteRange> ranges) const override;

 private:
  struct Block {
    Bytes bytes;
    bool metadata = false;
    std::uint64_t needed = 0;    // bytes of it that reads are expected to take
    std::uint64_t consumed = 0;  // bytes of it that reads took
  };

  // Every failure message names the file by its redacted name.
  ReadError error(std::string_view why) const {
    return ReadError{text::format("cannot read {}: {}", text::quoted(name_), why)};
  }
  // Fetches `ranges` (planned, joined) in one round trip and keeps them;
  // `lock` holds mutex_ and is let go while the requests are out.
  Result<void, ReadError> fetch(std::unique_lock<std::mutex>& lock, std::span<const ByteRange> ranges,
                                bool metadata) const;
  // Checks an answer to a request for [first, last] and keeps its bytes.
  Result<void, ReadError> accept(HttpResponse& response, std::uint64_t first, std::uint64_t last, bool metadata,
                                 std::uint64_t needed) const;
  // A block at an offset already taken is replaced only by a larger one.
  void keep(std::uint64_t offset, Bytes bytes, bool metadata, std::uint64_t needed) const;
  // Copies what the blocks hold of [offset, end) into `out`; the gaps.
  std::vector<ByteRange> copy_from_blocks(std::uint64_t offset, std::span<std::uint8_t> out) const;
  std::vector<std::string> conditions() const;
  // Whether one block holds all of `r`.
  bool held(const ByteRange& r) const;
  void remember() const;
  void set_identity();

  std::string location_;
  std::string url_;
  std::optional<AwsSigning> signing_;
  std::string name_;
  std::uint64_t size_ = 0;
  FileIdentity identity_;
  std::string etag_;
  std::string last_modified_;
  // Set when the state came from MetadataCache; until validated_ is also set, a changed file marks
  // the cache entry stale.
  bool from_cache_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable fetched_;
  // True while one thread's requests are out; others wait on fetched_.
  mutable bool fetching_ = false;
  // Whether any answer since opening has shown that the validator still holds.
  mutable bool validated_ = false;
  // Makes the whole-file log line appear once per source.
  mutable bool told_whole_ = false;
  // A failure that was not an interruption; it stays, and later reads and prefetches return it.
  mutable std::optional<ReadError> failed_;
  mutable std::map<std::uint64_t, Block> blocks_;
  mutable std::uint64_t held_ = 0;  // bytes of blocks that are not metadata
  // The ranges of the last prefetch that no block held, in pieces of at most kPiece.
  mutable std::vector<ByteRange> planned_;
};

void HttpSource::set_identity() {
  identity_ = FileIdentity{};
  identity_.size = size_;
  const std::string& validator = !etag_.empty() ? etag_ : last_modified_;
  identity_.remote = url_ + "\n" + validator;
  if (validator.empty()) {
    // Nothing tells one version from another: nothing read is reused.
    identity_.remote += text::format("\nunvalidated {}", g_unvalidated_openings.fetch_add(1));
  }
}

// A strong ETag gives If-Match; otherwise Last-Modified gives If-Unmodified-Since; with neither,
// requests are unconditional.
std::vector<std::string> HttpSource::conditions() const {
  // A weak ETag never matches If-Match.
  if (!etag_.empty() && !etag_.starts_with("W/")) return {"If-Match: " + etag_};
  if (!last_modified_.empty()) return {"If-Unmodified-Since: " + last_modified_};
  return {};
}

bool HttpSource::remembered() {
  auto known = MetadataCache::shared().lookup(url_);
  if (!known) return false;
  size_ = known->size;
  etag_ = known->etag;
  last_modified_ = known->last_modified;
  told_whole_ = known->ignores_ranges;
  for (auto& [at, bytes] : known->blocks) blocks_[at] = Block{bytes, true, 0, 0};
  from_cache_ = true;
  set_identity();
  return true;
}

// Head then tail, bytes 0-65535 and bytes=-65536; opened() and open_remote_together() depend on
// this order and on there being two.
std::vector<HttpRequest> HttpSource::first_requests() const {
  return {HttpRequest{url_, 0, kHead - 1, 0, {}, signing_},
          HttpRequest{url_, std::nullopt, std::nullopt, kTail, {}, signing_}};
}

Result<void, ReadError> HttpSource::open() {
  if (remembered()) return {};
  auto answers = HttpEngine::shared().run(first_requests());
  return opened(answers[0], answers[1]);
}

// The head answer sets the size. 416 means an empty file, 200 means the whole file came back, and
// 206 takes the total from Content-Range: "bytes 0-65535/1000000" gives 1,000,000. An unknown
// total or a start other than 0 is refused. The validator is set before accept() so that the tail
// is compared against the head.
Result<void, ReadError> HttpSource::opened(HttpResponse& h, HttpResponse& t) {
  if (h.interrupted) return error("interrupted");
  if (!h.error.empty()) return error(h.error);
  if (h.status == 416) {
    // Nothing to read: an empty file.
    size_ = 0;
  } else if (h.status == 200) {
    size_ = h.body.size();
  } else if (h.status == 206) {
    const auto range = parse_content_range(h.content_range);
    if (!range || !range->size || range->first != 0) {
      return error(text::format("the server answered with a Content-Range of {} for bytes 0-{}",
                                text::quoted(h.content_range), kHead - 1));
    }
    size_ = *range->size;
  } else {
    return error(text::format("HTTP status {}", h.status));
  }
  etag_ = h.etag;
  last_modified_ = h.last_modified;
  validated_ = true;
  if (size_ != 0) {
    // For a 1000-byte file this accepts bytes 0-999, the whole head.
    if (auto ok = accept(h, 0, std::min(kHead, size_) - 1, true, 0); !ok) return ok;
    // For 1,000,000 bytes the tail starts at 934,464; for a file of at most 64 KiB it starts at 0.
    const std::uint64_t tail_first = size_ > kTail ? size_ - kTail : 0;
    if (t.interrupted) return error("interrupted");
    if (t.error.empty() && (t.status == 206 || t.status == 200)) {
      if (auto ok = accept(t, tail_first, size_ - 1, true, 0); !ok) return ok;
    } else if (!t.error.empty()) {
      return error(t.error);
    } else {
      return error(text::format("HTTP status {}", t.status));
    }
  }
  set_identity();
  remember();
  return {};
}

// A file without a validator is not remembered, since later requests could not be made conditional
// on it. The blocks are gathered under mutex_ and stored after it is let go.
void HttpSource::remember() const {
  if (etag_.empty() && last_modified_.empty()) return;
  Remembered r;
  r.size = size_;
  r.etag = etag_;
  r.last_modified = last_modified_;
  {
    std::lock_guard lock(mutex_);
    r.ignores_ranges = told_whole_;
    for (const auto& [at, block] : blocks_) {
      // What passes the bound per file is read again when needed.
      if (!block.metadata || r.bytes + block.bytes->size() > kMetadataPerFile) continue;
      r.blocks[at] = block.bytes;
      r.bytes += block.bytes->size();
    }
  }
  MetadataCache::shared().store(url_, std::move(r));
}

// Metadata blocks are left out of held_ and are never evicted here; the block just kept is spared
// too.
void HttpSource::keep(std::uint64_t offset, Bytes bytes, bool metadata, std::uint64_t needed) const {
  if (bytes->empty()) return;
  auto& block = blocks_[offset];
  if (block.bytes && block.bytes->size() >= bytes->size()) return;
  if (block.bytes && !block.metadata) held_ -= block.bytes->size();
  block = Block{std::move(bytes), metadata, needed, 0};
  if (!metadata) held_ += block.bytes->size();
  // Fetched ahead but never read: the oldest goes first.
  for (auto it = blocks_.begin(); held_ > 2 * kWindow && it != blocks_.end();) {
    if (!it->second.metadata && it->first != offset) {
      held_ -= it->second.bytes->size();
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
}

// A change shows as a 412, or as an ETag that differs from the known one; Last-Modified is
// compared only when no ETag is known. A change seen before anything has confirmed cached state
// marks that cache entry stale. A 200 must carry exactly size_ bytes and is kept whole at 0 as
// metadata. A 206 must name exactly [first, last], and the total when it is given: for a request
// of 100-199, "bytes 100-199/1000" and 100 bytes of body.
Result<void, ReadError> HttpSource::accept(HttpResponse& response, std::uint64_t first, std::uint64_t last,
                                           bool metadata, std::uint64_t needed) const {
  if (response.interrupted) return error("interrupted");
  if (!response.error.empty()) return error(response.error);
  const bool changed = (!etag_.empty() && !response.etag.empty() && response.etag != etag_) ||
                       (etag_.empty() && !last_modified_.empty() && !response.last_modified.empty() &&
                        response.last_modified != last_modified_);
  if (response.status == 412 || changed) {
    if (from_cache_ && !validated_) {
      MetadataCache::shared().mark_stale(url_, location_);
      return error("the file changed since it was last read");
    }
    return error("the file changed while it was read");
  }
  if (response.status == 200) {
    if (response.body.size() != size_) {
      return error(text::format("the server sent {} bytes of a {}-byte file", response.body.size(), size_));
    }
    if (!told_whole_) {
      told_whole_ = true;
      log::info(kLogTarget, text::format("{}: the server ignores range requests and sends the whole file",
                                         text::quoted(name_)));
    }
    validated_ = true;
    keep(0, std::make_shared<const std::vector<std::uint8_t>>(std::move(response.body)), true, 0);
    return {};
  }
  if (response.status != 206) return error(text::format("HTTP status {}", response.status));
  const auto range = parse_content_range(response.content_range);
  if (!range || range->first != first || range->last != last || (range->size && *range->size != size_)) {
    return error(text::format("the server answered with a Content-Range of {} for bytes {}-{}",
                              text::quoted(response.content_range), first, last));
  }
  if (response.body.size() != last - first + 1) {
    return error(text::format("the server sent {} bytes for bytes {}-{}", response.body.size(), first, last));
  }
  validated_ = true;
  keep(first, std::make_shared<const std::vector<std::uint8_t>>(std::move(response.body)), metadata, needed);
  return {};
}

// plan_ranges() joins the ranges, and fetch_of maps each given range to its planned fetch. needed
// sums the given sizes per fetch, so that read_at() can release a block once reads have taken that
// much. Metadata fetches get 0 and are never released. Done clears fetching_ and wakes the waiters
// on every return path, failures included.
Result<void, ReadError> HttpSource::fetch(std::unique_lock<std::mutex>& lock, std::span<const ByteRange> ranges,
                                          bool metadata) const {
  // Other readers of the file wait for this fetch instead of sending the
  // same requests.
  fetching_ = true;
  struct Done {
    const HttpSource& s;
    ~Done() {
      s.fetching_ = false;
      s.fetched_.notify_all();
    }
  } done{*this};
  struct Fetch {
    ByteRange range;
    bool metadata;
    std::uint64_t needed;
  };
  std::vector<Fetch> fetches;
  auto planned = plan_ranges(ranges, size_);
  if (!planned) return error(planned.error());
  const RangePlan& plan = planned.value();
  std::vector<std::uint64_t> needed(plan.fetches.size(), 0);
  for (std::size_t i = 0; i < ranges.size(); ++i) needed[plan.fetch_of[i]] += ranges[i].size;
  for (std::size_t i = 0; i < plan.fetches.size(); ++i) {
    if (plan.fetches[i].size != 0) fetches.push_back(Fetch{plan.fetches[i], metadata, metadata ? 0 : needed[i]});
  }
  // A conditional request for byte 0 alone checks that cached blocks still belong to the file.
  if (fetches.empty() && from_cache_ && !validated_) {
    // Nothing to fetch, but what the cache holds must still be the file's.
    fetches.push_back(Fetch{ByteRange{0, 1}, true, 0});
  }
  if (fetches.empty()) return {};
  std::vector<HttpRequest> requests;
  for (const Fetch& f : fetches) {
    requests.push_back(HttpRequest{url_, f.range.offset, f.range.end() - 1, 0, conditions(), signing_});
  }
  // mutex_ is let go during the round trip; other readers wait on fetched_ meanwhile.
  lock.unlock();
  std::vector<HttpResponse> answers = HttpEngine::shared().run(std::move(requests));
  lock.lock();
  // answers[k] is taken as the answer to fetches[k]; the first failure ends the loop, and later
  // answers are dropped.
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const Fetch& f = fetches[k];
    if (auto ok = accept(answers[k], f.range.offset, f.range.end() - 1, f.metadata, f.needed); !ok) return ok;
  }
  return {};
}

// For each position, the scan goes back through every block starting at or before it, since a long
// earlier block can cover a position that nearer blocks do not. A gap runs to the next block's
// start or the end. With blocks [0,100) and [150,250), a read of 50..200 copies 50-99, reports the
// gap {100, 50} and copies 150-199.
std::vector<ByteRange> HttpSource::copy_from_blocks(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::vector<ByteRange> gaps;
  const std::uint64_t end = offset + out.size();
  std::uint64_t pos = offset;
  while (pos < end) {
    // A block holding pos, and the nearest block after it.
    const Block* holder = nullptr;
    std::uint64_t holder_at = 0;
    auto it = blocks_.upper_bound(pos);
    const std::uint64_t next_start = it == blocks_.end() ? end : std::min(end, it->first);
    for (auto back = std::make_reverse_iterator(it); back != blocks_.rend(); ++back) {
      if (back->first + back->second.bytes->size() > pos) {
        holder = &back->second;
        holder_at = back->first;
        break;
      }
    }
    if (holder == nullptr) {
      gaps.push_back(ByteRange{pos, next_start - pos});
      pos = next_start;
      continue;
    }
    const std::uint64_t stop = std::min(end, holder_at + holder->bytes->size());
    std::copy_n(holder->bytes->data() + (pos - holder_at), stop - pos, out.data() + (pos - offset));
    pos = stop;
  }
  return gaps;
}

Result<void, ReadError> HttpSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Written as a subtraction so that offset + size cannot overflow.
  if (offset > size_ || out.size() > size_ - offset) {
    return error(text::format("bytes {}-{} lie outside the {}-byte file", offset, offset + out.size(), size_));
  }
  std::unique_lock lock(mutex_);
  // A read makes at most two fetches; if gaps remain on the third round, the read fails.
  for (int round = 0;; ++round) {
    fetched_.wait(lock, [&] { return !fetching_; });
    const auto gaps = copy_from_blocks(offset, out);
    if (gaps.empty()) break;
    if (failed_) return *failed_;
    if (round == 2) return error("the bytes fetched do not hold what was read");
    // The planned ranges from the first one the gap falls in, a window's
    // worth; else the gap itself, grown to a useful size.
    std::vector<ByteRange> want;
    // A gap outside the planned ranges is fetched as metadata: it is remembered and never released
    // by reads.
    bool metadata = true;
    auto first_planned = std::find_if(planned_.begin(), planned_.end(), [&](const ByteRange& r) {
      return r.offset <= gaps.front().offset && gaps.front().offset < r.end();
    });
    if (first_planned != planned_.end()) {
      metadata = false;
      std::uint64_t bytes = 0;
      // At least one planned range is taken, then more while the total stays within kWindow: four
      // 16 MiB pieces make 64 MiB.
      for (auto it = first_planned; it != planned_.end() && (bytes == 0 || bytes + it->size <= kWindow); ++it) {
        want.push_back(*it);
        bytes += it->size;
      }
      for (const ByteRange& g : gaps) {
        const auto holds = [&](const ByteRange& r) { return r.offset <= g.offset && g.end() <= r.end(); };
        if (std::none_of(want.begin(), want.end(), holds)) {
          want.push_back(g);
        }
      }
    } else {
      for (const ByteRange& g : gaps) {
        // A gap grows to 64 KiB, clipped at the end of the file: 10 bytes at 1000 of a
        // 100,000-byte file become 65,536; at 90,000 they become 10,000.
        const std::uint64_t size = std::min(std::max(g.size, kMinFetch), size_ - g.offset);
        want.push_back(ByteRange{g.offset, size});
      }
    }
    auto ok = fetch(lock, want, metadata);
    if (!ok) {
      // An interruption is not kept, so a later read can try again.
      if (!interrupted()) failed_ = ok.error();
      return std::move(ok).error();
    }
    if (metadata) {
      // remember() takes mutex_ itself, so it must be let go first.
      lock.unlock();
      remember();
      lock.lock();
    }
  }
  // Blocks read through are let go (metadata stays for later calls).
  std::uint64_t pos = offset;
  const std::uint64_t end = offset + out.size();
  while (pos < end) {
    auto it = blocks_.upper_bound(pos);
    // Only the block starting nearest at or before pos is looked at; the walk stops at the first
    // position it does not cover.
    if (it == blocks_.begin()) break;
    --it;
    Block& b = it->second;
    const std::uint64_t stop = std::min(end, it->first + b.bytes->size());
    if (stop <= pos) break;
    if (!b.metadata) {
      b.consumed += stop - pos;
      if (b.needed != 0 && b.consumed >= b.needed) {
        held_ -= b.bytes->size();
        blocks_.erase(it);
      }
    }
    pos = stop;
  }
  return {};
}

// Any block starting at or before r.offset that reaches r.end() holds all of r.
bool HttpSource::held(const ByteRange& r) const {
  auto it = blocks_.upper_bound(r.offset);
  for (auto back = std::make_reverse_iterator(it); back != blocks_.rend(); ++back) {
    if (r.end() <= back->first + back->second.bytes->size()) return true;
  }
  return false;
}

// Replaces the previous plan. Empty or out-of-file ranges are skipped without error, and a 40 MiB
// range becomes pieces of 16, 16 and 8 MiB. Pieces that do not fit the first window are skipped,
// but smaller ones after them may still go in; all unheld pieces stay planned for read_at().
Result<void, ReadError> HttpSource::prefetch(std::span<const ByteRange> ranges) const {
  std::unique_lock lock(mutex_);
  fetched_.wait(lock, [&] { return !fetching_; });
  if (failed_) return *failed_;
  planned_.clear();
  std::vector<ByteRange> want;
  std::uint64_t bytes = 0;
  // Long ranges go in pieces, so that a window ends between them.
  std::vector<ByteRange> pieces;
  for (const ByteRange& r : ranges) {
    if (r.size == 0 || r.offset > size_ || r.size > size_ - r.offset) continue;
    for (std::uint64_t at = 0; at < r.size; at += kPiece) {
      pieces.push_back({r.offset + at, std::min(kPiece, r.size - at)});
    }
  }
  // Only what no block holds yet.
  for (const ByteRange& r : pieces) {
    if (held(r)) continue;
    planned_.push_back(r);
    if (bytes + r.size <= kWindow || want.empty()) {
      want.push_back(r);
      bytes += r.size;
    }
  }
  // Even with nothing wanted, cached state that is still unchecked goes to fetch() for its probe.
  if (want.empty() && !(from_cache_ && !validated_)) return {};
  auto ok = fetch(lock, want, false);
  if (!ok) {
    if (!interrupted()) failed_ = ok.error();
    return std::move(ok).error();
  }
  return {};
}

// The files opened together for calls that are running, by location: the
// readers of a call share them (the header tile's two readers read one
// version of it), and a file that could not be opened fails its readers as
// that opening did.
class CallOpenings {
 public:
  // Allocated once and never deleted.
  static CallOpenings& shared() {
    static auto* openings = new CallOpenings();
    return *openings;
  }
  using Opened = Result<std::shared_ptr<const ByteSource>, ReadError>;
  // A location can hold several entries, one per call; find() returns any one of them.
  void put(std::uint64_t call, const std::string& location, Opened opened) {
    std::lock_guard lock(mutex_);
    entries_.emplace(location, Entry{call, std::move(opened)});
  }
  std::optional<Opened> find(const std::string& location) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(location);
    if (it == entries_.end()) return std::nullopt;
    return it->second.opened;
  }
  void forget(const std::string& location) {
    std::lock_guard lock(mutex_);
    entries_.erase(location);
  }
  // Drops every entry of the call, when its RemoteOpenings is destroyed.
  void end(std::uint64_t call) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [call](const auto& e) { return e.second.call == call; });
  }

 private:
  struct Entry {
    std::uint64_t call;
    Opened opened;
  };
  std::mutex mutex_;
  std::unordered_multimap<std::string, Entry> entries_;
};

// Starts at 0 and is pre-incremented, so no call gets 0, which the destructor reads as no call.
std::atomic<std::uint64_t> g_calls{0};
}  // namespace

// A file already opened for a running call is shared, and so is its failure. Otherwise the file is
// opened alone, and that opening is not recorded for other readers.
Result<std::shared_ptr<const ByteSource>, ReadError> open_remote(const std::string& location) {
  if (auto opened = CallOpenings::shared().find(location)) return std::move(*opened);
  auto located = locate(location);
  if (!located) {
    return ReadError{text::format("cannot open {}: {}", text::quoted(redact_url(location)), located.error())};
  }
  auto source = std::make_shared<HttpSource>(location, std::move(located).value());
  if (auto ok = source->open(); !ok) return std::move(ok).error();
  return std::shared_ptr<const ByteSource>(std::move(source));
}


RemoteOpenings::~RemoteOpenings() {
  if (call_ != 0) CallOpenings::shared().end(call_);
}

// Locations that are not remote, already opened or unparseable are skipped; open_remote() reports
// the latter when it is called on them. Remembered files are recorded at once. The others send
// their two first requests in one batch, so that answers 2i and 2i+1 belong to source i. An
// interrupted head leaves the file unrecorded, to be opened alone later.
RemoteOpenings open_remote_together(std::span<const std::string> locations) {
  RemoteOpenings out;
  out.call_ = ++g_calls;
  std::vector<std::shared_ptr<HttpSource>> sources;
  std::vector<HttpRequest> requests;
  for (const std::string& location : locations) {
    if (!is_remote(location) || CallOpenings::shared().find(location)) continue;
    auto located = locate(location);
    if (!located) continue;
    auto source = std::make_shared<HttpSource>(location, std::move(located).value());
    if (source->remembered()) {
      CallOpenings::shared().put(out.call_, location, std::shared_ptr<const ByteSource>(source));
      continue;
    }
    for (HttpRequest& r : source->first_requests()) requests.push_back(std::move(r));
    sources.push_back(std::move(source));
  }
  if (sources.empty()) return out;
  auto answers = HttpEngine::shared().run(std::move(requests));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (answers[2 * i].interrupted) continue;
    auto ok = sources[i]->opened(answers[2 * i], answers[2 * i + 1]);
    CallOpenings::Opened opened = ok ? CallOpenings::Opened(std::shared_ptr<const ByteSource>(sources[i]))
                                     : CallOpenings::Opened(std::move(ok).error());
    CallOpenings::shared().put(out.call_, sources[i]->location(), std::move(opened));
  }
  return out;
}

// True at most once per stale mark; the cache entry was already erased by mark_stale().
bool forget_if_stale(const std::string& location) {
  if (!MetadataCache::shared().take_stale(location)) return false;
  // The file opened for the call is that stale version: the next opening
  // reads the file afresh.
  CallOpenings::shared().forget(location);
  return true;
}


}  // namespace cloudcull_core::io
