#pragma once

#include <curl/curl.h>

#include <cstdlib>

namespace zel {

// Full verification against the system's roots, or the ones SSL_CERT_FILE / SSL_CERT_DIR name
// (libcurl otherwise reads only its built-in bundle path).
inline void SetTrustedRoots(CURL* h) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
}

}  // namespace zel
