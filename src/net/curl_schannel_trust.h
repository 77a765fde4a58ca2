// The trust of libcurl/Schannel on Windows: the certificates of the Windows "Root" stores (the
// current user's and the local machine's), handed to libcurl as its CA bundle, so that libcurl
// checks the chain and the name against exactly what the system trusts.
#pragma once

#include <curl/curl.h>

#include <string>

namespace dorevodar::curl {

// Every certificate of the current user's and the local machine's Root stores as PEM text, each
// certificate once. Empty when neither store can be opened or both are empty.
std::string windowsRootCertificatesPem();

// Gives `easy` the Root stores' certificates as its CA bundle (CURLOPT_CAINFO_BLOB) and keeps
// libcurl's peer and host checks on. Returns CURLE_SSL_CACERT_BADFILE when no root certificate
// could be read (a request could then trust nothing), else the result of curl_easy_setopt.
CURLcode installWindowsRoots(CURL* easy);

}  // namespace dorevodar::curl
