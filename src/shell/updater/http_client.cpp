#include "shell/updater/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quorvane::shell::updater {
namespace {

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // libcurl resolves "localhost" to the loopback addresses itself, without asking DNS.
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct Transfer {
  CURL* easy;
  std::size_t max_body;
  const OnChunk* on_chunk;
  std::string body;
  bool too_large = false;
};

std::size_t on_data(char* data, std::size_t, std::size_t size, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (size > transfer.max_body - transfer.body.size()) {
    transfer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.body.append(data, size);
  if (transfer.on_chunk && *transfer.on_chunk) {
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*transfer.on_chunk)(size, length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
  }
  return size;
}

}  // namespace

namespace {

enum class Reach { https, loopback_http, refused, unreadable };

Reach reach_of(std::string_view text, bool& loopback) {
  init_curl();
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return Reach::unreadable;
  }
  const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  loopback = is_loopback_host(url_part(url.get(), CURLUPART_HOST));
  if (scheme == "https") return Reach::https;
  if (scheme == "http" && loopback) return Reach::loopback_http;
  return Reach::refused;
}

Result<void> allowed(std::string_view text, bool& loopback) {
  switch (reach_of(text, loopback)) {
    case Reach::https:
    case Reach::loopback_http:
      return {};
    case Reach::unreadable:
      return fail("the address " + std::string(text) + " cannot be read");
    case Reach::refused:
      break;
  }
  return fail("the updater only fetches https addresses, not " + std::string(text));
}

}  // namespace

Result<void> check_address(std::string_view text) {
  bool loopback = false;
  return allowed(text, loopback);
}

Result<HttpResponse> http_get(std::string_view url, std::string_view accept,
                              const HttpLimits& limits, const OnChunk& on_chunk) {
  bool loopback = false;
  auto ok = allowed(url, loopback);
  RETURN_IF_FAILED(ok);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("the HTTP client could not be started");
  const std::string accept_header = "Accept: " + std::string(accept);
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, accept_header.c_str()));
  if (!headers) return fail("the HTTP client could not be started");

  Transfer transfer{easy.get(), limits.max_body, &on_chunk, {}};
  char error_text[CURL_ERROR_SIZE] = "";
  CURL* e = easy.get();
  const std::string url_text(url);
  curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may lead only to HTTPS, whatever the first address was.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "Quorvane updater");
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  // This computer is never reached through a proxy.
  if (loopback) curl_easy_setopt(e, CURLOPT_PROXY, "");

  const CURLcode code = curl_easy_perform(e);
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return fail("the answer from " + url_text + " is larger than " +
                std::to_string(limits.max_body) + " bytes");
  }
  if (code != CURLE_OK) {
    return fail("no answer from " + url_text + ": " +
                (error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code))));
  }
  HttpResponse response;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace quorvane::shell::updater
