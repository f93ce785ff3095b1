// Request parameters, their two renderings and the process-wide nonce; the signing of a
// request's parameter list (the hashing is aster_eip712.cpp's, the keys aster_keys.cpp's).
#include "exchange/aster_signing.hpp"

#include <charconv>
#include <chrono>
#include <mutex>

#include "core/text.hpp"
#include "exchange/aster_clock.hpp"

namespace aster {

// ---- nonces ---------------------------------------------------------------------------------

namespace {
std::mutex nonceMu;
NonceState processNonce;
}  // namespace

int64_t NonceState::issue(int64_t nowMicros) {
  // Unsigned difference: defined for any two values once last is the greater.
  const bool runAway = last > nowMicros && static_cast<uint64_t>(last) - static_cast<uint64_t>(nowMicros) >
                                               static_cast<uint64_t>(kNonceMaxLeadMicros);
  last = (nowMicros > last || runAway) ? nowMicros : last + 1;
  return last;
}

int64_t nextNonce() {
  const int64_t nowMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() +
                            exchangeClockOffsetMs() * 1000;
  std::lock_guard lock(nonceMu);
  return processNonce.issue(nowMicros);
}

// ---- query strings --------------------------------------------------------------------------

namespace {

constexpr bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

size_t rawLength(const std::vector<KV>& params) {
  size_t n = params.empty() ? 0 : params.size() - 1;
  for (const auto& p : params) n += p.Key.size() + 1 + p.Value.size();
  return n;
}

}  // namespace

void appendQueryEscaped(std::string& out, std::string_view value) {
  // Runs that need no escaping (most values are all of one) go in one append.
  size_t i = 0;
  while (i < value.size()) {
    size_t j = i;
    while (j < value.size() && unreserved(static_cast<unsigned char>(value[j]))) ++j;
    out.append(value.data() + i, j - i);
    if (j == value.size()) break;
    const auto c = static_cast<unsigned char>(value[j]);
    if (c == ' ') {
      out.push_back('+');
    } else {
      const char esc[3] = {'%', kHexDigitsUpper[c >> 4], kHexDigitsUpper[c & 15]};
      out.append(esc, 3);
    }
    i = j + 1;
  }
}

std::string buildRawQueryString(const std::vector<KV>& params) {
  std::string out;
  out.reserve(rawLength(params));
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out.push_back('&');
    out.append(params[i].Key).push_back('=');
    out.append(params[i].Value);
  }
  return out;
}

std::string buildQueryString(const std::vector<KV>& params) {
  std::string out;
  out.reserve(rawLength(params) + 16);
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out.push_back('&');
    out.append(params[i].Key).push_back('=');
    appendQueryEscaped(out, params[i].Value);
  }
  return out;
}

// ---- signing a request ------------------------------------------------------------------------

Result<SignatureText> signEIP712Text(const PrivateKey& key, const EIP712Domain& domain, std::string_view raw) {
  auto digest = typedDataHash(domain, raw);
  if (!digest) return wrap("typed data hash", digest.error());
  auto sig = signDigest(key, *digest);
  if (!sig) return wrap("sign", sig.error());
  SignatureText out;
  out[0] = '0';
  out[1] = 'x';
  char* p = out.data() + 2;
  for (uint8_t b : *sig) {
    *p++ = kHexDigitsLower[b >> 4];
    *p++ = kHexDigitsLower[b & 15];
  }
  return out;
}

Result<std::string> signEIP712(const PrivateKey& key, const EIP712Domain& domain,
                               std::string_view raw) {
  auto sig = signEIP712Text(key, domain, raw);
  if (!sig) return sig.error();
  return std::string(sig->data(), sig->size());
}

Result<std::vector<KV>> signParamsWithNonce(const std::vector<KV>& params,
                                            const AccountConfig& acct, const PrivateKey& key,
                                            const EIP712Domain& domain, int64_t nonce) {
  std::vector<KV> out;
  out.reserve(params.size() + 4);
  out = params;
  out.push_back({"nonce", std::to_string(nonce)});
  out.push_back({"user", acct.UserAddress});
  out.push_back({"signer", acct.SignerAddress});
  auto sig = signEIP712(key, domain, buildRawQueryString(out));
  if (!sig) return sig.error();
  out.push_back({"signature", std::move(*sig)});
  return out;
}

Status appendSignedQuery(std::string& out, std::string& raw, const std::vector<KV>& params,
                         const AccountConfig& acct, const PrivateKey& key, const EIP712Domain& domain,
                         int64_t nonce) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, nonce);
  const std::string_view nonceText(digits, static_cast<size_t>(end - digits));
  const KV* const last = params.data() + params.size();
  // The text signed: every parameter, then nonce, user and signer, nothing escaped.
  raw.clear();
  for (const KV* p = params.data(); p != last; ++p) {
    raw.append(p->Key).push_back('=');
    raw.append(p->Value).push_back('&');
  }
  raw.append("nonce=").append(nonceText);
  raw.append("&user=").append(acct.UserAddress);
  raw.append("&signer=").append(acct.SignerAddress);
  auto sig = signEIP712Text(key, domain, raw);
  if (!sig) return sig.error();
  // The text sent: the same escaped, then the signature (hex: nothing to escape).
  out.reserve(out.size() + raw.size() + 16 + 11 + sig->size());
  for (const KV* p = params.data(); p != last; ++p) {
    out.append(p->Key).push_back('=');
    appendQueryEscaped(out, p->Value);
    out.push_back('&');
  }
  out.append("nonce=").append(nonceText);
  out.append("&user=");
  appendQueryEscaped(out, acct.UserAddress);
  out.append("&signer=");
  appendQueryEscaped(out, acct.SignerAddress);
  out.append("&signature=").append(sig->data(), sig->size());
  return {};
}

Result<std::vector<KV>> signParams(const std::vector<KV>& params, const AccountConfig& acct,
                                   const PrivateKey& key, const EIP712Domain& domain) {
  return signParamsWithNonce(params, acct, key, domain, nextNonce());
}

}  // namespace aster
