#include "spv/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"
#include "spv/system_roots.h"

namespace norvane::spv {

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (core::toLowerASCII(k) == core::toLowerASCII(name)) return v;
  return {};
}

std::string HttpResponse::statusText() const {
  std::string_view r = reason.empty() ? reasonPhrase(status) : std::string_view(reason);
  if (r.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, r);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  if (params.empty()) return {};
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto esc = [](std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
    return out;
  };
  std::string q = "?";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) q.push_back('&');
    q += esc(params[i].first);
    q.push_back('=');
    q += esc(params[i].second);
  }
  return q;
}

namespace {

// A CA bundle is a few hundred kilobytes; a far larger file is not one.
constexpr std::size_t kMaxCAFile = 16 << 20;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// The method of a failed request, as error texts show it: "Get", "Post"...
std::string methodWord(std::string_view m) {
  std::string s = core::toLowerASCII(m);
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Owners of the libcurl and OpenSSL handles this client makes.
struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareFree {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;
using MultiHandle = std::unique_ptr<CURLM, MultiFree>;
using ShareHandle = std::unique_ptr<CURLSH, ShareFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using X509Store = std::unique_ptr<X509_STORE, StoreFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// A multi handle driving one transfer. libcurl wants the transfer removed
// before either handle is used again or goes; this does that on the way out.
class SoloMulti {
 public:
  SoloMulti(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) { curl_multi_add_handle(multi_, easy_); }
  ~SoloMulti() { curl_multi_remove_handle(multi_, easy_); }
  SoloMulti(const SoloMulti&) = delete;
  SoloMulti& operator=(const SoloMulti&) = delete;
  CURLM* get() const { return multi_; }

 private:
  CURLM* multi_;
  CURL* easy_;
};

// How a transfer ended: libcurl's code, or the caller's context ending first.
struct TransferEnd {
  CURLcode result = CURLE_OK;
  bool aborted = false;
};

class CurlClient final : public HttpClient, public std::enable_shared_from_this<CurlClient> {
 public:
  explicit CurlClient(HttpClientOptions opts) : opts_(std::move(opts)) {}

  core::Status init() {
    globalInit();
    RETURN_IF_ERROR(loadTrustStore());
    share_ = newShare();
    if (!share_) return core::failf("create curl share handle");
    return {};
  }

  core::Result<HttpResponse> Do(const HttpRequest& req, const core::Context& ctx) override;

  void closeIdleConnections() override {
    std::unique_lock lk(shareMu_);
    {
      // Kept handles go too: nothing of the old connections stays.
      std::lock_guard pool(poolMu_);
      idle_.clear();
    }
    ShareHandle fresh = newShare();
    if (!fresh) return;
    if (opts_.cookies) carryCookies(share_.get(), fresh.get());
    share_ = std::move(fresh);  // the old share closes its connections
  }

 private:
  struct Call {
    CurlClient* self;
    const HttpRequest* req;
    HttpResponse resp;
    bool errorAnswer = false;  // the current answer's status is not 2xx
    std::optional<core::Error> setupErr;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
  };

  // Multi handles, kept between requests: a new one costs a socket pair
  // each time. Easy handles are made per request (a reset one keeps state,
  // the cookie files it was given among it).
  static constexpr std::size_t kKeptMultis = 4;

  MultiHandle takeMulti() {
    {
      std::lock_guard lk(poolMu_);
      if (!idle_.empty()) {
        MultiHandle m = std::move(idle_.back());
        idle_.pop_back();
        return m;
      }
    }
    MultiHandle m(curl_multi_init());
    if (m) curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, 16L);
    return m;
  }

  void giveBack(MultiHandle m) {
    std::lock_guard lk(poolMu_);
    if (idle_.size() < kKeptMultis) idle_.push_back(std::move(m));
  }

  // Wakes a waiting transfer when the caller's context ends; the handle is
  // cleared before the multi handle goes away.
  struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
  };

  // One trust store per client, built once and handed to every TLS context:
  // the system roots curl would load plus the extra CA file.
  core::Status loadTrustStore() {
    store_.reset(X509_STORE_new());
    if (!store_) return core::failf("create certificate store");
    X509_STORE_set_flags(store_.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    loadSystemRoots();
    ERR_clear_error();
    if (opts_.extraCAFile.empty()) return {};
    auto pem = core::readRegularFile(core::pathFromUtf8(opts_.extraCAFile), kMaxCAFile);
    if (!pem) return core::failf("load CA file {}: cannot open", opts_.extraCAFile);
    Bio in(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    int n = 0;
    while (X509* x = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr) {
      X509_STORE_add_cert(store_.get(), x);  // a duplicate of a system root is harmless
      X509_free(x);
      ++n;
    }
    ERR_clear_error();
    if (n == 0) return core::failf("load CA file {}: no certificates", opts_.extraCAFile);
    return {};
  }

  void loadSystemRoots() {
    // Windows keeps its roots in its own store, not in files.
    if (addPlatformRoots(store_.get())) return;
    EasyHandle probe(curl_easy_init());
    if (!probe) return;
    char* caInfo = nullptr;
    char* caPath = nullptr;
    curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &caInfo);
    curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &caPath);
    // The hashed folder is looked up lazily, certificate by certificate;
    // reading the whole bundle costs a noticeable part of a short session.
    std::error_code ec;
    if (caPath && *caPath && std::filesystem::is_directory(caPath, ec))
      X509_STORE_load_path(store_.get(), caPath);
    else if (caInfo && *caInfo)
      X509_STORE_load_file(store_.get(), caInfo);
  }

  ShareHandle newShare() {
    ShareHandle sh(curl_share_init());
    if (!sh) return nullptr;
    curl_share_setopt(sh.get(), CURLSHOPT_LOCKFUNC, &CurlClient::lockCb);
    curl_share_setopt(sh.get(), CURLSHOPT_UNLOCKFUNC, &CurlClient::unlockCb);
    curl_share_setopt(sh.get(), CURLSHOPT_USERDATA, this);
    if (opts_.cookies) curl_share_setopt(sh.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(sh.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return sh;
  }

  // The cookie jar lives in the share: copies its cookies into another one.
  static void carryCookies(CURLSH* from, CURLSH* to) {
    curl_slist* raw = nullptr;
    if (EasyHandle reader{curl_easy_init()}) {
      curl_easy_setopt(reader.get(), CURLOPT_SHARE, from);
      curl_easy_getinfo(reader.get(), CURLINFO_COOKIELIST, &raw);
    }
    Slist cookies(raw);
    if (EasyHandle writer{curl_easy_init()}) {
      curl_easy_setopt(writer.get(), CURLOPT_SHARE, to);
      for (curl_slist* c = cookies.get(); c; c = c->next) curl_easy_setopt(writer.get(), CURLOPT_COOKIELIST, c->data);
    }
  }

  static void lockCb(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    auto* self = static_cast<CurlClient*>(user);
    self->locks_[static_cast<size_t>(data) % self->locks_.size()].lock();
  }
  static void unlockCb(CURL* /*handle*/, curl_lock_data data, void* user) {
    auto* self = static_cast<CurlClient*>(user);
    self->locks_[static_cast<size_t>(data) % self->locks_.size()].unlock();
  }

  static size_t writeCb(char* ptr, size_t size, size_t n, void* user) {
    auto* call = static_cast<Call*>(user);
    size_t len = size * n;
    size_t limit = call->req->bodyLimit;
    if (call->errorAnswer && call->req->errorBodyLimit && (!limit || call->req->errorBodyLimit < limit))
      limit = call->req->errorBodyLimit;
    if (limit && call->resp.body.size() + len > limit) {
      call->resp.body.append(ptr, limit - call->resp.body.size());
      call->resp.truncated = true;
      return 0;  // ends the transfer; the connection is dropped
    }
    call->resp.body.append(ptr, len);
    return len;
  }

  static size_t headerCb(char* ptr, size_t size, size_t n, void* user) {
    auto* call = static_cast<Call*>(user);
    size_t len = size * n;
    std::string_view line(ptr, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line (interim 1xx, a redirect hop): keep only the last
      // answer's headers.
      call->resp.headers.clear();
      call->resp.reason.clear();
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        call->errorAnswer = !rest.starts_with('2');
        auto sp2 = rest.find(' ');
        if (sp2 != std::string_view::npos) call->resp.reason = std::string(core::trimSpace(rest.substr(sp2 + 1)));
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
      call->resp.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(core::trimSpace(line.substr(colon + 1))));
    return len;
  }

  static CURLcode sslCtxCb(CURL* /*handle*/, void* sslctx, void* user) {
    auto* call = static_cast<Call*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    CurlClient* self = call->self;
    SSL_CTX_set1_cert_store(ctx, self->store_.get());
    if (self->opts_.sslContextSetup) {
      auto st = self->opts_.sslContextSetup(ctx);
      if (!st) {
        call->setupErr = st.error();
        return CURLE_ABORTED_BY_CALLBACK;
      }
    }
    return CURLE_OK;
  }

  std::chrono::milliseconds budgetFor(const core::Context& ctx) const;
  static Slist headerList(const HttpRequest& req);
  void setRequest(CURL* easy, const HttpRequest& req, Call& call, curl_slist* hdrs) const;
  void setTransport(CURL* easy, std::chrono::milliseconds budget) const;
  static TransferEnd runTransfer(CURL* easy, CURLM* multi, const core::Context& ctx, Call& call);
  static core::Error transferError(const std::string& what, CURLcode result, const Call& call,
                                   const core::Context& ctx);

  HttpClientOptions opts_;
  // The share and the kept handles are declared last so that they go
  // first: their clean-up takes the locks below.
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks_;
  X509Store store_;
  std::shared_mutex shareMu_;  // held shared by every call, exclusively to swap the share
  ShareHandle share_;
  std::mutex poolMu_;
  std::vector<MultiHandle> idle_;
};

// The client's own limit, cut to what the caller's deadline leaves.
std::chrono::milliseconds CurlClient::budgetFor(const core::Context& ctx) const {
  auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.requestTimeout);
  if (auto left = ctx.remaining()) {
    auto l = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    if (budget.count() <= 0 || l < budget) {
      budget = std::max(l, std::chrono::milliseconds(1));
    }
  }
  return budget;
}

Slist CurlClient::headerList(const HttpRequest& req) {
  Slist hdrs;
  auto append = [&hdrs](const std::string& line) {
    // The list keeps its head; only the first line makes one. On failure
    // libcurl leaves the list as it was.
    curl_slist* head = curl_slist_append(hdrs.get(), line.c_str());
    if (head && !hdrs) hdrs.reset(head);
  };

  // libcurl drops "Name:" with nothing after it; "Name;" sends it empty.
  for (const auto& [k, v] : req.headers) append(v.empty() ? fmt::format("{};", k) : fmt::format("{}: {}", k, v));
  // Extra round trip for large bodies is pointless here.
  append("Expect:");
  return hdrs;
}

// What is asked: address, method, body, headers, and where the answer goes.
void CurlClient::setRequest(CURL* easy, const HttpRequest& req, Call& call, curl_slist* hdrs) const {
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, call.errbuf.data());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  if (opts_.cookies) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlClient::writeCb);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlClient::headerCb);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlClient::sslCtxCb);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &call);
}

// How it travels: time limits, keep-alive, protocol version, proxy, TLS.
void CurlClient::setTransport(CURL* easy, std::chrono::milliseconds budget) const {
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
  if (opts_.keepAlive.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.keepAlive.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.keepAlive.count()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   opts_.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (opts_.noProxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  long tlsVer = opts_.tlsMinVersion == "1.3" ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2;
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, tlsVer);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The client's own store replaces these in the context hook.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
}

// Runs the transfer to its end. A multi handle of its own lets a cancelled
// context wake the wait at once; connections still come from the client's
// shared pool.
TransferEnd CurlClient::runTransfer(CURL* easy, CURLM* multiHandle, const core::Context& ctx, Call& call) {
  SoloMulti multi(multiHandle, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  auto [sub, stop] = ctx.withCancel();
  sub.onDone([waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  TransferEnd end;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      end.result = CURLE_FAILED_INIT;
      snprintf(call.errbuf.data(), call.errbuf.size(), "%s", curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg == CURLMSG_DONE) {
        end.result = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (sub.done()) {
      end.aborted = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }

  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  stop();
  return end;
}

// The error of a transfer that ended without an answer.
core::Error CurlClient::transferError(const std::string& what, CURLcode result, const Call& call,
                                      const core::Context& ctx) {
  if (call.setupErr) return core::Error::wrap(what, *call.setupErr);
  std::string detail = call.errbuf[0] ? call.errbuf.data() : curl_easy_strerror(result);
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // The caller's deadline, or the client's own limit: both read as a
    // passed deadline so callers can tell them from other failures.
    if (auto st = ctx.err(); !st) return core::Error::wrap(what, st.error());
    return core::Error::withCause(fmt::format("{}: {} ({})", what, core::ErrDeadlineExceeded.text(), detail),
                                  core::ErrDeadlineExceeded);
  }
  std::string ssl = opensslErrors();
  if (!ssl.empty() && detail.find(ssl) == std::string::npos) detail += " [" + ssl + "]";
  return core::Error(fmt::format("{}: {}", what, detail));
}

core::Result<HttpResponse> CurlClient::Do(const HttpRequest& req, const core::Context& ctx) {
  std::string what = fmt::format("{} {}", methodWord(req.method), core::quote(req.url));
  RETURN_IF_ERROR(ctx.err(), "{}", what);
  auto budget = budgetFor(ctx);

  std::shared_lock shareLock(shareMu_);
  EasyHandle easyHandle(curl_easy_init());
  MultiHandle multi = takeMulti();
  if (!easyHandle || !multi) return core::fail(core::Error::wrap(what, core::Error("create curl handle")));
  CURL* easy = easyHandle.get();
  Call call{this, &req, {}, false, std::nullopt, {}};
  Slist hdrs = headerList(req);
  setRequest(easy, req, call, hdrs.get());
  setTransport(easy, budget);

  TransferEnd end = runTransfer(easy, multi.get(), ctx, call);
  giveBack(std::move(multi));
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (end.aborted) {
    auto st = ctx.err();
    return core::fail(core::Error::wrap(what, st ? core::ErrCanceled : st.error()));
  }
  if (end.result == CURLE_WRITE_ERROR && call.resp.truncated) end.result = CURLE_OK;
  if (end.result != CURLE_OK) return core::fail(transferError(what, end.result, call, ctx));
  call.resp.status = static_cast<int>(status);
  return std::move(call.resp);
}

}  // namespace

core::Result<std::shared_ptr<HttpClient>> NewCurlClient(HttpClientOptions opts) {
  auto c = std::make_shared<CurlClient>(std::move(opts));
  RETURN_IF_ERROR(c->init());
  return std::shared_ptr<HttpClient>(std::move(c));
}

}  // namespace norvane::spv
