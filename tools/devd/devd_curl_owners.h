/*
 * Gives libcurl's easy handles and header lists unique_ptr owners whose deleters call
 * curl_easy_cleanup and curl_slist_free_all, so each is freed once when its owner is destroyed.
 */
#pragma once

#include <curl/curl.h>

#include <memory>

// Owners of libcurl's handles.
namespace Devd::Curl {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

}  // namespace Devd::Curl
