/*
 * Builds the text to be signed from an HTTP request. GetSignString either walks the fields listed
 * in the sign header, taking parenthesised ones from the field source and the rest from the
 * request's headers, or falls back to a fixed layout. Reading the body replaces it in the request
 * with an in-memory copy, so the request must be mutable and can still be sent afterwards.
 */
#include "signing/signature.h"

#include <algorithm>
#include <cctype>

#include "signing/headers.h"

namespace dz::signing {
namespace {

class InMemoryBody : public Body {
 public:
  explicit InMemoryBody(std::string text) : text_(std::move(text)) {}
  Result<std::string> ReadAll() override { return text_; }

 private:
  std::string text_;
};

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters of b as a has. The casts
  // matter since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences decoded; a malformed one is kept as written.
std::string PercentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, "A"; "%4" at the end stays as written. Output is not scanned
    // again, so "%2541" gives "%41".
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// One UTF-8 code point at `in[i]`. Anything that is not a well-formed
// sequence (a stray continuation byte, a lead byte that UTF-8 never uses, a
// truncated, overlong or surrogate sequence) gives U+FFFD, one byte long,
// which the splitting rule treats as a separator.
char32_t DecodeRune(std::string_view in, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[i + k]); };
  unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  // Lead bytes C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF.
  int n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + static_cast<size_t>(n) > in.size()) return 0xFFFD;
  // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for n = 2, 3 or 4. C3 A9
  // gives 3, then 3 << 6 | 0x29 = U+00E9.
  char32_t r = c & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    if ((b(static_cast<size_t>(k)) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(static_cast<size_t>(k)) & 0x3F);
  }
  bool overlong = (n == 3 && r < 0x800) || (n == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *len = static_cast<size_t>(n);
  return r;
}

// The fields of the header value, split at separator characters, empty
// fields dropped.
std::vector<std::string_view> SplitFields(std::string_view value) {
  std::vector<std::string_view> fields;
  size_t start = 0, i = 0;
  while (i < value.size()) {
    size_t len = 1;
    char32_t r = DecodeRune(value, i, &len);
    if (isInvalidSignHeaderRune(r)) {
      if (i > start) fields.push_back(value.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (value.size() > start) fields.push_back(value.substr(start));
  return fields;
}

}  // namespace

std::unique_ptr<Body> StringBody(std::string text) {
  return std::make_unique<InMemoryBody>(std::move(text));
}

std::string Request::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

UrlParts ParseUrl(std::string_view url) {
  UrlParts parts;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    size_t end = rest.find_first_of("/?");
    parts.host = std::string(rest.substr(0, end));
    url = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = url.find('?');
  parts.escaped_path = std::string(url.substr(0, q));
  if (q != std::string_view::npos) parts.raw_query = std::string(url.substr(q + 1));
  parts.path = PercentDecode(parts.escaped_path);
  return parts;
}

std::string RequestUri(const Request& req) {
  UrlParts parts = ParseUrl(req.url);
  std::string uri = parts.escaped_path.empty() ? "/" : parts.escaped_path;
  if (!parts.raw_query.empty()) uri += "?" + parts.raw_query;
  return uri;
}

Result<std::string> getBody(Request& req) {
  if (!req.body) return std::string();
  auto text = req.body->ReadAll();
  if (!text) return Fail(text.error());
  // Replaced only after a successful read; on failure the request keeps its old body.
  req.body = StringBody(*text);
  return text;
}

Result<std::string> GetSignFieldValueDefault(std::string_view field, Request& req) {
  if (field == "(body)") return getBody(req);
  if (field == "(host)") return req.host.empty() ? ParseUrl(req.url).host : req.host;
  if (field == "(path)") return RequestUri(req);
  if (field == "(method)") return req.method;
  return Fail(Errorf("Bad field {}", field));
}

Result<std::string> GetSignString(Request& req, const FieldSource& source) {
  std::string listed = req.HeaderValue(kSignHeadersHeader);
  // A header that is present but empty counts as absent and selects the fixed layout below.
  if (!listed.empty()) {
    std::string out;
    for (std::string_view field : SplitFields(listed)) {
      if (field.starts_with("(")) {
        auto value = source(field, req);
        if (!value) return Fail(value.error());
        out += *value;
      } else {
        // An absent header adds an empty value but keeps its space, so the later fields hold their
        // positions.
        out += req.HeaderValue(field);
      }
      out += ' ';
    }
    // Each field adds at least its space, so an empty result means that there were no fields.
    if (out.empty())
      return Fail(Errorf("No available field in {}: {}", kSignHeadersHeader, listed));
    out.pop_back();
    return out;
  }
  auto body = getBody(req);
  if (!body) return Fail(body.error());
  UrlParts parts = ParseUrl(req.url);
  // Uses the decoded path, whereas "(path)" gives the escaped path together with the query.
  return req.method + " " + parts.path + " " + parts.raw_query + " " + *body;
}

}  // namespace dz::signing
