// The server client's transport on Windows: WinHTTP, so TLS is SChannel's and trust is the
// system's certificate stores and chain engine.
//
// WinHTTP verifies the server's chain and name itself. Roots from `ca_cert` are trusted beside
// the system's: WinHTTP is told to let an unknown root pass the handshake, and before the
// request goes out the chain is judged again by a chain engine whose only roots are those, with
// the SSL policy for the host name; a chain neither trusts stops the request there. Redirects
// are not followed, cookies and authentication schemes are off. Interim answers (1xx) are
// WinHTTP's to pass over: WinHttpReceiveResponse returns with the final answer, each interim
// one raising only the intermediate-response notification. Each exchange runs its blocking
// WinHTTP calls on a thread of its own; a time-out closes the request handle, which ends them.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <ncrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "ql_core/file.h"
#include "ql_core/random.h"
#include "ql_core/sync.h"
#include "service/http_transport.h"
#include "service/transport_text.h"

namespace quenlore_agent {

namespace asio = boost::asio;
using ql_core::Result;

namespace {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's words for an error of WinHTTP or of the system, and its code.
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll");
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST && winhttp) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = ::FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buffer, n)) : std::string();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) {
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: text = "the operation timed out"; break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "the server name could not be resolved"; break;
      case ERROR_WINHTTP_CANNOT_CONNECT: text = "connection refused"; break;
      case ERROR_WINHTTP_CONNECTION_ERROR: text = "the connection was reset or closed"; break;
      case ERROR_WINHTTP_SECURE_FAILURE: text = "TLS handshake failed"; break;
      case ERROR_WINHTTP_SECURE_INVALID_CA: text = "certificate verify failed: unknown or untrusted root"; break;
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: text = "certificate verify failed: host name mismatch"; break;
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: text = "certificate verify failed: expired or not yet valid"; break;
      case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: text = "the server asks for a client certificate"; break;
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: text = "the server's answer is not HTTP"; break;
      case ERROR_WINHTTP_OPERATION_CANCELLED: text = "the operation was cancelled"; break;
      default: text = "system error"; break;
    }
  }
  return fmt::format("{} (os error {})", text, code);
}

struct InternetClose {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetClose>;

struct StoreClose {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

struct CertFree {
  void operator()(const CERT_CONTEXT* c) const { ::CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { ::CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

struct EngineFree {
  void operator()(HCERTCHAINENGINE e) const { ::CertFreeCertificateChainEngine(e); }
};
using Engine = std::unique_ptr<void, EngineFree>;

std::vector<Cert> pem_certificates(const std::vector<PemBlock>& blocks) {
  std::vector<Cert> out;
  for (const auto& b : blocks) {
    if (b.label != "CERTIFICATE" && b.label != "TRUSTED CERTIFICATE") continue;
    if (auto* c = ::CertCreateCertificateContext(X509_ASN_ENCODING, b.der.data(), static_cast<DWORD>(b.der.size())))
      out.emplace_back(c);
  }
  return out;
}

void wipe(std::vector<BYTE>& bytes) {
  ::SecureZeroMemory(bytes.data(), bytes.size());
  bytes.clear();
}

// A private key in the PKCS#8 form the key storage provider imports: PKCS#8 as it is, an
// RSA (PKCS#1) or EC (SEC 1) key wrapped with its algorithm.
Result<std::vector<BYTE>> pkcs8_of(const PemBlock& block) {
  if (block.label == "PRIVATE KEY") return block.der;
  CRYPT_PRIVATE_KEY_INFO info{};
  std::vector<BYTE> parameters;
  void* decoded = nullptr;
  DWORD decoded_size = 0;
  if (block.label == "RSA PRIVATE KEY") {
    static char rsa_oid[] = szOID_RSA_RSA;
    static BYTE null_parameters[] = {0x05, 0x00};
    info.Algorithm.pszObjId = rsa_oid;
    info.Algorithm.Parameters = {sizeof null_parameters, null_parameters};
    info.PrivateKey = {static_cast<DWORD>(block.der.size()), const_cast<BYTE*>(block.der.data())};
  } else if (block.label == "EC PRIVATE KEY") {
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ECC_PRIVATE_KEY, block.der.data(),
                               static_cast<DWORD>(block.der.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded,
                               &decoded_size))
      return ql_core::fail("client identity: the EC private key cannot be read: " + error_text(::GetLastError()));
    const auto* ecc = static_cast<const CRYPT_ECC_PRIVATE_KEY_INFO*>(decoded);
    DWORD size = 0;
    LPSTR curve = ecc->szCurveOid;
    if (!curve || !::CryptEncodeObjectEx(X509_ASN_ENCODING, X509_OBJECT_IDENTIFIER, &curve, 0, nullptr, nullptr, &size)) {
      ::LocalFree(decoded);
      return ql_core::fail("client identity: the EC private key names no curve");
    }
    parameters.resize(size);
    ::CryptEncodeObjectEx(X509_ASN_ENCODING, X509_OBJECT_IDENTIFIER, &curve, 0, nullptr, parameters.data(), &size);
    static char ec_oid[] = szOID_ECC_PUBLIC_KEY;
    info.Algorithm.pszObjId = ec_oid;
    info.Algorithm.Parameters = {size, parameters.data()};
    info.PrivateKey = {static_cast<DWORD>(block.der.size()), const_cast<BYTE*>(block.der.data())};
  } else {
    return ql_core::fail("client identity: a private key of the form \"" + block.label + "\" is not supported");
  }
  DWORD size = 0;
  std::vector<BYTE> out;
  bool ok = ::CryptEncodeObjectEx(X509_ASN_ENCODING, PKCS_PRIVATE_KEY_INFO, &info, 0, nullptr, nullptr, &size);
  if (ok) {
    out.resize(size);
    ok = ::CryptEncodeObjectEx(X509_ASN_ENCODING, PKCS_PRIVATE_KEY_INFO, &info, 0, nullptr, out.data(), &size);
    out.resize(size);
  }
  const DWORD error = ::GetLastError();
  if (decoded) {
    ::SecureZeroMemory(decoded, decoded_size);
    ::LocalFree(decoded);
  }
  if (!ok) {
    wipe(out);
    return ql_core::fail("client identity: the private key cannot be encoded: " + error_text(error));
  }
  return out;
}

// A key of the system's key storage provider, under a name of its own for as long as the
// client lives: SChannel signs with a stored key, not an ephemeral one. Deleted with the client.
class StoredKey {
 public:
  ~StoredKey() {
    if (key_) ::NCryptDeleteKey(key_, 0);  // frees the handle too
    if (provider_) ::NCryptFreeObject(provider_);
  }
  ql_core::Status import(std::vector<BYTE>& pkcs8) {
    std::uint8_t random[8];
    ql_core::random_bytes(random);
    name_ = L"quenlore-agent-client-";
    for (auto b : random) {
      name_.push_back(L"0123456789abcdef"[b >> 4]);
      name_.push_back(L"0123456789abcdef"[b & 0xf]);
    }
    SECURITY_STATUS s = ::NCryptOpenStorageProvider(&provider_, MS_KEY_STORAGE_PROVIDER, 0);
    if (s != ERROR_SUCCESS) return ql_core::fail("client identity: the key storage provider: " + error_text(static_cast<DWORD>(s)));
    NCryptBuffer name_buffer{static_cast<ULONG>((name_.size() + 1) * sizeof(wchar_t)), NCRYPTBUFFER_PKCS_KEY_NAME,
                             name_.data()};
    NCryptBufferDesc parameters{NCRYPTBUFFER_VERSION, 1, &name_buffer};
    s = ::NCryptImportKey(provider_, 0, NCRYPT_PKCS8_PRIVATE_KEY_BLOB, &parameters, &key_, pkcs8.data(),
                          static_cast<DWORD>(pkcs8.size()), NCRYPT_OVERWRITE_KEY_FLAG);
    wipe(pkcs8);
    if (s != ERROR_SUCCESS) {
      key_ = 0;
      return ql_core::fail("client identity: the private key was refused: " + error_text(static_cast<DWORD>(s)));
    }
    return {};
  }
  const std::wstring& name() const { return name_; }

 private:
  NCRYPT_PROV_HANDLE provider_ = 0;
  NCRYPT_KEY_HANDLE key_ = 0;
  std::wstring name_;
};

bool same_certificate(const CERT_CONTEXT* a, const CERT_CONTEXT* b) {
  return a->cbCertEncoded == b->cbCertEncoded && std::equal(a->pbCertEncoded, a->pbCertEncoded + a->cbCertEncoded, b->pbCertEncoded);
}

}  // namespace

struct TlsSetup {
  Store extra_roots;  // ca_cert's certificates; empty: the system's roots alone
  Engine extra_engine;  // a chain engine of those roots alone, where the system makes one
  std::unique_ptr<StoredKey> key;
  Cert identity;
  Store identity_chain;
};

void TlsSetupDelete::operator()(TlsSetup* setup) const { delete setup; }

Result<TlsSetupPtr> start_tls_setup() { return TlsSetupPtr(new TlsSetup); }

ql_core::Status use_identity(TlsSetup& setup, std::string_view pem) {
  auto blocks = pem_blocks(pem);
  auto certs = pem_certificates(blocks);
  auto wipe_all = [&] {
    for (auto& b : blocks) wipe(b.der);
  };
  if (certs.empty()) {
    wipe_all();
    return ql_core::fail("client identity: no certificate found in the PEM text");
  }
  const PemBlock* key_block = nullptr;
  for (const auto& b : blocks)
    if (b.label.ends_with("PRIVATE KEY")) {
      key_block = &b;
      break;
    }
  if (!key_block) {
    wipe_all();
    return ql_core::fail("client identity: no private key found in the PEM text");
  }
  auto pkcs8 = pkcs8_of(*key_block);
  wipe_all();
  if (!pkcs8) return std::unexpected(std::move(pkcs8.error()));
  auto key = std::make_unique<StoredKey>();
  if (auto imported = key->import(*pkcs8); !imported) return imported;

  // The certificate (and the rest of the chain, for SChannel to send) in a store of their own.
  Store chain(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!chain) return ql_core::fail("client identity: " + error_text(::GetLastError()));
  const CERT_CONTEXT* leaf = nullptr;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    const CERT_CONTEXT* added = nullptr;
    if (!::CertAddCertificateContextToStore(chain.get(), certs[i].get(), CERT_STORE_ADD_REPLACE_EXISTING,
                                            i == 0 ? &added : nullptr))
      return ql_core::fail("client identity: " + error_text(::GetLastError()));
    if (i == 0) leaf = added;
  }
  Cert identity(leaf);
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = const_cast<wchar_t*>(key->name().c_str());
  info.pwszProvName = const_cast<wchar_t*>(MS_KEY_STORAGE_PROVIDER);
  info.dwProvType = 0;
  info.dwKeySpec = 0;
  if (!::CertSetCertificateContextProperty(identity.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    return ql_core::fail("client identity: " + error_text(::GetLastError()));
  // The key must be the certificate's: a mismatch would only show as a refused handshake.
  NCRYPT_KEY_HANDLE check = 0;
  DWORD spec = 0;
  BOOL free_check = FALSE;
  if (!::CryptAcquireCertificatePrivateKey(identity.get(), CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                           nullptr, &check, &spec, &free_check))
    return ql_core::fail("client identity: the private key does not match the certificate: " +
                         error_text(::GetLastError()));
  if (free_check) ::NCryptFreeObject(check);
  setup.key = std::move(key);
  setup.identity = std::move(identity);
  setup.identity_chain = std::move(chain);
  return {};
}

ql_core::Status add_roots(TlsSetup& setup, std::string_view pem) {
  auto certs = pem_certificates(pem_blocks(pem));
  if (certs.empty()) return ql_core::fail("CA bundle: no certificate found in the PEM text");
  if (!setup.extra_roots) {
    setup.extra_roots.reset(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!setup.extra_roots) return ql_core::fail("CA bundle: " + error_text(::GetLastError()));
  }
  for (const auto& c : certs)
    if (!::CertAddCertificateContextToStore(setup.extra_roots.get(), c.get(), CERT_STORE_ADD_USE_EXISTING, nullptr))
      return ql_core::fail("CA bundle: a certificate was refused: " + error_text(::GetLastError()));
  // A chain engine whose only roots are these. A system whose engine takes no exclusive roots
  // (Wine's) builds the chain with the default engine instead, these certificates beside the
  // server's, and the chain's top must be one of them.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  config.hExclusiveRoot = setup.extra_roots.get();
  HCERTCHAINENGINE engine = nullptr;
  setup.extra_engine.reset(::CertCreateCertificateChainEngine(&config, &engine) ? engine : nullptr);
  return {};
}

namespace {

// The session and what every request of it shares. Held by each exchange's thread as well, so
// that a client dropped while a call runs stays whole until that call ends.
struct Shared {
  Internet session;
  TlsSetupPtr tls;
  HttpTimeouts timeouts;
};

// What the SSL policy finds wrong with a chain for this host name (0: nothing), with the checks
// it is told to leave out.
DWORD ssl_policy_error(const CERT_CHAIN_CONTEXT* chain, const std::wstring& host, DWORD ignored) {
  HTTPSPolicyCallbackData https{};
  https.cbStruct = sizeof https;
  https.dwAuthType = AUTHTYPE_SERVER;
  https.fdwChecks = ignored;
  https.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &https;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) return ::GetLastError();
  return status.dwError;
}

// Whether the server's chain, as WinHTTP received it, ends at one of ca_cert's roots and holds
// for the host name; else why not.
std::optional<std::string> extra_trust_failure(const TlsSetup& tls, HINTERNET request, const std::wstring& host) {
  const CERT_CONTEXT* presented = nullptr;
  DWORD size = sizeof presented;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &presented, &size) || !presented)
    return "certificate verify failed: the server's certificate cannot be read";
  Cert server(presented);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  Store candidates(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!candidates) return "certificate verify failed: " + error_text(::GetLastError());
  ::CertAddStoreToCollection(candidates.get(), server->hCertStore, 0, 0);
  if (!tls.extra_engine) ::CertAddStoreToCollection(candidates.get(), tls.extra_roots.get(), 0, 0);
  if (!::CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(tls.extra_engine.get()), server.get(), nullptr,
                                 candidates.get(), &para, 0, nullptr, &built))
    return "certificate verify failed: " + error_text(::GetLastError());
  Chain chain(built);
  // Only an unknown root may be left, and only where no engine of ca_cert's roots judged it.
  const DWORD allowed = tls.extra_engine ? 0 : CERT_TRUST_IS_UNTRUSTED_ROOT;
  if ((chain->TrustStatus.dwErrorStatus & ~allowed) != 0)
    return fmt::format("certificate verify failed: the chain does not hold (trust status {:#x})",
                       chain->TrustStatus.dwErrorStatus);
  // Without an engine of ca_cert's roots the system does not trust the top; whether it is one
  // of them is checked below.
  if (DWORD error = ssl_policy_error(chain.get(), host, tls.extra_engine ? 0 : SECURITY_FLAG_IGNORE_UNKNOWN_CA))
    return "certificate verify failed: " + error_text(error);
  // A chain ending anywhere but at one of ca_cert's certificates is never trusted.
  const auto* simple = chain->cChain ? chain->rgpChain[0] : nullptr;
  if (!simple || simple->cElement == 0) return "certificate verify failed: an empty chain";
  const CERT_CONTEXT* top = simple->rgpElement[simple->cElement - 1]->pCertContext;
  const CERT_CONTEXT* root = nullptr;
  bool found = false;
  while ((root = ::CertEnumCertificatesInStore(tls.extra_roots.get(), root)) != nullptr)
    if (same_certificate(root, top)) {
      found = true;
      ::CertFreeCertificateContext(root);
      break;
    }
  if (!found) return "certificate verify failed: the chain does not end at a trusted root";
  return std::nullopt;
}

// What one exchange shares between its thread and its caller.
struct Exchange {
  std::shared_ptr<Shared> shared;
  std::string url;
  Endpoint endpoint;
  HttpRequest request;
  ReadBody read = ReadBody::Yes;
  ql_core::OneShot<ApiResult<HttpAnswer>> done;
  std::mutex mu;
  HINTERNET handle = nullptr;  // the open request, closed by whoever ends the exchange first
  bool abandoned = false;
  std::optional<std::string> trust_failure;  // set by the status callback before sending

  // Closes the request once: ends any WinHTTP call blocked on it.
  void close() {
    std::lock_guard lock(mu);
    abandoned = true;
    if (handle) {
      ::WinHttpCloseHandle(handle);
      handle = nullptr;
    }
  }
};

// The system trusts the chain by its own roots: then WinHTTP needs no help.
bool system_trusts(HINTERNET request, const std::wstring& host) {
  const CERT_CONTEXT* presented = nullptr;
  DWORD size = sizeof presented;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &presented, &size) || !presented) return false;
  Cert server(presented);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!::CertGetCertificateChain(nullptr, server.get(), nullptr, server->hCertStore, &para, 0, nullptr, &built))
    return false;
  Chain chain(built);
  // The chain's own status too: some policies (Wine's) pass a chain that never reached a root.
  return chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR && ssl_policy_error(chain.get(), host, 0) == 0;
}

void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* exchange = reinterpret_cast<Exchange*>(context);
  const auto& tls = *exchange->shared->tls;
  if (!tls.extra_roots || !exchange->endpoint.tls) return;
  // WinHTTP was told to let an unknown root pass: the chain must hold by the system's roots or
  // by ca_cert's.
  const std::wstring host = wide(exchange->endpoint.host);
  if (system_trusts(request, host)) return;
  exchange->trust_failure = extra_trust_failure(tls, request, host);
  if (exchange->trust_failure) {
    // Nothing of the request may reach a server that is not trusted.
    std::lock_guard lock(exchange->mu);
    if (exchange->handle) {
      ::WinHttpCloseHandle(exchange->handle);
      exchange->handle = nullptr;
    }
  }
}

ApiError failure(const Exchange& x, std::string_view what, DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT) return ApiError::transport(url_error(x.url, "operation timed out"));
  if (what.empty() && (code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_NAME_NOT_RESOLVED))
    return ApiError::transport(url_error(x.url, "connecting: " + error_text(code)));
  return ApiError::transport(url_error(x.url, std::string(what) + error_text(code)));
}

// The answer's headers from WinHTTP's raw block ("HTTP/1.1 200 OK\r\nName: value\r\n...").
std::vector<std::pair<std::string, std::string>> answer_headers(HINTERNET request) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
  std::wstring raw(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
    return {};
  raw.resize(size / sizeof(wchar_t));
  return quenlore_agent::answer_headers(narrow(raw));
}

// Reads the body into `out` up to `limit` bytes; false (with `code`) when a read fails,
// `over` when more than `limit` bytes came.
bool read_body(HINTERNET request, std::string& out, std::size_t limit, bool& over, DWORD& code) {
  over = false;
  for (;;) {
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request, &available)) {
      code = ::GetLastError();
      return false;
    }
    if (available == 0) return true;
    const std::size_t room = limit - out.size();
    const std::size_t want = std::min<std::size_t>(available, room + 1);
    const std::size_t at = out.size();
    out.resize(at + want);
    DWORD got = 0;
    if (!::WinHttpReadData(request, out.data() + at, static_cast<DWORD>(want), &got)) {
      code = ::GetLastError();
      out.resize(at);
      return false;
    }
    out.resize(at + got);
    if (out.size() > limit) {
      over = true;
      out.resize(limit);
      return true;
    }
    if (got == 0) return true;
  }
}

ApiResult<HttpAnswer> exchange_blocking(Exchange& x) {
  const auto& shared = *x.shared;
  const auto& e = x.endpoint;
  unsigned long port_number = std::strtoul(e.port.c_str(), nullptr, 10);
  if (port_number == 0 || port_number > 65535)
    return std::unexpected(ApiError::transport(url_error(x.url, "invalid port " + e.port)));
  Internet connection(::WinHttpConnect(shared.session.get(), wide(e.host).c_str(),
                                       static_cast<INTERNET_PORT>(port_number), 0));
  if (!connection) return std::unexpected(failure(x, "connecting: ", ::GetLastError()));
  HINTERNET request = ::WinHttpOpenRequest(connection.get(), wide(x.request.method).c_str(), wide(e.target).c_str(),
                                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           e.tls ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return std::unexpected(failure(x, "", ::GetLastError()));
  {
    std::lock_guard lock(x.mu);
    if (x.abandoned) {
      ::WinHttpCloseHandle(request);
      return std::unexpected(ApiError::transport(url_error(x.url, "operation timed out")));
    }
    x.handle = request;
  }
  // Closed here unless a time-out or the trust check closed it first.
  struct CloseAtEnd {
    Exchange& x;
    ~CloseAtEnd() { x.close(); }
  } close_at_end{x};

  auto ms = [](std::chrono::steady_clock::duration d) {
    return static_cast<int>(std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 1, INT32_MAX));
  };
  const int connect_ms = ms(shared.timeouts.connect), request_ms = ms(shared.timeouts.request);
  ::WinHttpSetTimeouts(request, connect_ms, connect_ms, request_ms, request_ms);
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
  if (e.tls) {
    const auto& tls = *shared.tls;
    if (tls.extra_roots) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      ::WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
    if (tls.identity)
      ::WinHttpSetOption(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, const_cast<CERT_CONTEXT*>(tls.identity.get()),
                         sizeof(CERT_CONTEXT));
    else
      ::WinHttpSetOption(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
  }

  std::wstring headers = L"Accept: */*\r\n";
  if (x.request.bearer) headers += wide("Authorization: Bearer " + *x.request.bearer) + L"\r\n";
  for (const auto& [k, v] : x.request.headers) headers += wide(k + ": " + v) + L"\r\n";
  const auto& body = x.request.body;
  const auto context = reinterpret_cast<DWORD_PTR>(&x);
  if (!::WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                            body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                            static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), context)) {
    const DWORD code = ::GetLastError();
    if (x.trust_failure) return std::unexpected(ApiError::transport(url_error(x.url, "TLS handshake failed: " + *x.trust_failure)));
    return std::unexpected(failure(x, "", code));
  }
  if (x.trust_failure) return std::unexpected(ApiError::transport(url_error(x.url, "TLS handshake failed: " + *x.trust_failure)));
  if (!::WinHttpReceiveResponse(request, nullptr)) return std::unexpected(failure(x, "", ::GetLastError()));

  HttpAnswer answer;
  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
    return std::unexpected(failure(x, "", ::GetLastError()));
  answer.status = static_cast<std::uint16_t>(status);
  answer.headers = answer_headers(request);
  const bool success = status >= 200 && status <= 299;
  if (success && x.read == ReadBody::No) return answer;

  auto text = std::make_shared<std::string>();
  bool over = false;
  DWORD code = 0;
  if (!success) {
    // Only as much of an error body as its cut needs; a body that cannot be read is empty.
    if (!read_body(request, *text, kErrorBodyCut, over, code)) text->clear();
  } else {
    const ApiError too_large = ApiError::transport(url_error(x.url, "error reading response body: the body is larger than 64 MiB"));
    if (auto length = answer.header("Content-Length")) {
      const unsigned long long n = std::strtoull(length->c_str(), nullptr, 10);
      if (n > kMaxBody) return std::unexpected(too_large);
      text->reserve(static_cast<std::size_t>(n));
    }
    if (!read_body(request, *text, kMaxBody, over, code))
      return std::unexpected(failure(x, "error reading response body: ", code));
    if (over) return std::unexpected(too_large);
    if (auto length = answer.header("Content-Length"); length && std::strtoull(length->c_str(), nullptr, 10) != text->size())
      return std::unexpected(ApiError::transport(url_error(x.url, "error reading response body: the body ended early")));
  }
  answer.body = *text;
  answer.body_storage = std::move(text);
  return answer;
}

}  // namespace

class HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

Result<std::shared_ptr<HttpClient>> make_http_client(TlsSetupPtr setup, HttpTimeouts timeouts) {
  Internet session(::WinHttpOpen(wide(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return ql_core::fail("HTTP client: " + error_text(::GetLastError()));
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* TLS 1.3 */;
  if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // a system without TLS 1.3
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  if (setup->extra_roots &&
      ::WinHttpSetStatusCallback(session.get(), on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
          WINHTTP_INVALID_STATUS_CALLBACK)
    return ql_core::fail("HTTP client: " + error_text(::GetLastError()));
  auto shared = std::make_shared<Shared>();
  shared->session = std::move(session);
  shared->tls = std::move(setup);
  shared->timeouts = timeouts;
  return std::make_shared<HttpClient>(std::move(shared));
}

asio::awaitable<ApiResult<HttpAnswer>> transport_send(HttpClient& client, const std::string& url,
                                                      const Endpoint& endpoint, const HttpRequest& request,
                                                      ReadBody read) {
  auto x = std::make_shared<Exchange>();
  x->shared = client.shared_;
  x->url = url;
  x->endpoint = endpoint;
  x->request = request;
  x->read = read;
  std::thread([x] { x->done.set(exchange_blocking(*x)); }).detach();
  // However the wait ends (an answer, the time-out, the caller's cancellation), the request's
  // handle goes, which ends the thread's WinHTTP calls.
  struct CloseAtEnd {
    Exchange& x;
    ~CloseAtEnd() { x.close(); }
  } close_at_end{*x};
  auto answer = co_await ql_core::with_timeout(x->done.wait(), x->shared->timeouts.request);
  if (!answer || !*answer) co_return std::unexpected(ApiError::transport(url_error(url, "operation timed out")));
  co_return std::move(**answer);
}

}  // namespace quenlore_agent
