#pragma once
// Owners of libcurl's handles (as storage/DatabaseHandles.h owns the databases'), and the
// library's start for the program's life.
#include <curl/curl.h>

#include <memory>

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlCleanup>;
using UniqueCurlList = std::unique_ptr<curl_slist, CurlListFree>;

// libcurl's global start and end: made once in main(), before any thread (the library
// asks for that).
class CurlLibrary {
public:
    CurlLibrary() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlLibrary() { curl_global_cleanup(); }
    CurlLibrary(const CurlLibrary&) = delete;
    CurlLibrary& operator=(const CurlLibrary&) = delete;
};
