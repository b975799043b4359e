/*
 * Stands in for libcurl at link time: the functions below carry libcurl's own names and pass each
 * call on to a copy of the library opened at run time. The first use of any of them, or of
 * loadHttpLibrary(), opens the library and looks up its functions, and the outcome is kept for the
 * rest of the process. HttpClient::stream() asks loadHttpLibrary() first, so a missing library
 * becomes a readable error before a transfer is set up. Without the library the functions still
 * return, with a failure code, a null or no effect.
 */
#include "net/libcurl_lazy.h"

// The functions are defined here under their own names: the header's type-checking macros would
// stand in their way.
#define CURL_DISABLE_TYPECHECK
#if defined(_WIN32) && !defined(CURL_STATICLIB)
#define CURL_STATICLIB  // defined here, not imported (see CMakeLists.txt)
#endif
#include <curl/curl.h>

#include <cstdarg>

#include "platform/dynamic_library.h"

namespace quenra::net {
namespace {

// The one list behind both the pointer fields and the lookups. A forwarder below does not compile
// unless its name is here, and each name is required: a library lacking one of them is refused as
// a whole.
#define QUENRA_LIBCURL_FUNCTIONS(X)                                                                                   \
  X(curl_global_init) X(curl_version_info) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_reset)                 \
  X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_multi_init) X(curl_multi_cleanup)            \
  X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup) \
  X(curl_multi_info_read) X(curl_multi_strerror) X(curl_share_init) X(curl_share_setopt) X(curl_share_cleanup)       \
  X(curl_slist_append) X(curl_slist_free_all)

struct LibCurl {
// The leading :: picks the function declared by the curl header, not the field of the same name,
// so each pointer has the exact declared type.
#define QUENRA_POINTER(name) decltype(&::name) name = nullptr;
  QUENRA_LIBCURL_FUNCTIONS(QUENRA_POINTER)
#undef QUENRA_POINTER
};

// Exactly one of the two is set, so an empty error means that the functions can be called.
struct Loaded {
  std::optional<LibCurl> api;
  std::optional<Error> error;
};

const Loaded& loaded() {
  // A local static is initialised once even when several threads arrive together; the others wait.
  // A failure is kept too, so a library installed later is noticed only after a restart.
  static const Loaded result = [] {
    Loaded out;
#if defined(_WIN32)
    auto library = platform::loadLibrary({"libcurl.dll", "libcurl-4.dll", "libcurl-x64.dll"});
#else
    auto library = platform::loadLibrary({"libcurl.so.4", "libcurl.so"});
#endif
    if (!library) {
      out.error = Error::wrapf("the HTTP client library (libcurl) cannot be loaded", library.error());
      return out;
    }
    LibCurl api;
    bool complete = true;
// Only the first missing name is reported: if curl_multi_poll and curl_multi_wakeup are both
// absent, the error names curl_multi_poll, which comes first in the list.
#define QUENRA_LOOKUP(name)                                                                                      \
  api.name = reinterpret_cast<decltype(api.name)>(platform::librarySymbol(*library, #name));                    \
  if (api.name == nullptr && complete) {                                                                         \
    complete = false;                                                                                            \
    out.error = Error::plain("the HTTP client library (libcurl) has no " #name ": it is too old");              \
  }
    QUENRA_LIBCURL_FUNCTIONS(QUENRA_LOOKUP)
#undef QUENRA_LOOKUP
    if (complete) out.api = api;
    return out;
  }();
  return result;
}

// The library's functions; null when it could not be loaded, and then every function answers as
// a failed call would.
const LibCurl* curl() {
  const Loaded& l = loaded();
  // Points into the static result, so callers may use it without copying or locking.
  return l.api ? &*l.api : nullptr;
}

}  // namespace

std::optional<Error> loadHttpLibrary() { return loaded().error; }

}  // namespace quenra::net

using quenra::net::curl;

extern "C" {

CURLcode curl_global_init(long flags) { return curl() ? curl()->curl_global_init(flags) : CURLE_FAILED_INIT; }
// A null answer makes httpLibraryInitIsThreadSafe() return false.
curl_version_info_data* curl_version_info(CURLversion age) { return curl() ? curl()->curl_version_info(age) : nullptr; }
CURL* curl_easy_init(void) { return curl() ? curl()->curl_easy_init() : nullptr; }
void curl_easy_cleanup(CURL* handle) {
  if (curl()) curl()->curl_easy_cleanup(handle);
}
void curl_easy_reset(CURL* handle) {
  if (curl()) curl()->curl_easy_reset(handle);
}

// The argument's type follows from the option's number range, as the library itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!curl()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  // Variable arguments cannot be handed on as they are, so the single value is read with its type
  // and passed again. The tests check upper bounds only and must stay in ascending order:
  // CURLOPT_NOSIGNAL (99) is read as a long, CURLOPT_URL (10002) as a pointer,
  // CURLOPT_POSTFIELDSIZE_LARGE (30120) as a curl_off_t. Callers must pass exactly that type,
  // hence 1L and not 1.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = curl()->curl_easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = curl()->curl_easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = curl()->curl_easy_setopt(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = curl()->curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    code = curl()->curl_easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!curl()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // The library writes through this pointer, so the variable behind it must have the type the item
  // calls for, such as a long for CURLINFO_RESPONSE_CODE.
  CURLcode code = curl()->curl_easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

const char* curl_easy_strerror(CURLcode code) {
  return curl() ? curl()->curl_easy_strerror(code) : "the HTTP client library is not loaded";
}
CURLM* curl_multi_init(void) { return curl() ? curl()->curl_multi_init() : nullptr; }
CURLMcode curl_multi_cleanup(CURLM* multi) { return curl() ? curl()->curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR; }
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return curl() ? curl()->curl_multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return curl() ? curl()->curl_multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  // The failure code matters: with CURLM_OK and a running count still at 0, stream() would take
  // the transfer as finished.
  return curl() ? curl()->curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extraFds[], unsigned int extraCount, int timeoutMs,
                          int* ready) {
  return curl() ? curl()->curl_multi_poll(multi, extraFds, extraCount, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}
// Called from the cancelling thread while another one waits in curl_multi_poll.
CURLMcode curl_multi_wakeup(CURLM* multi) { return curl() ? curl()->curl_multi_wakeup(multi) : CURLM_INTERNAL_ERROR; }
CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  // Set first so that the caller reads a defined count even when there is no library to write it.
  if (left != nullptr) *left = 0;
  return curl() ? curl()->curl_multi_info_read(multi, left) : nullptr;
}
const char* curl_multi_strerror(CURLMcode code) {
  return curl() ? curl()->curl_multi_strerror(code) : "the HTTP client library is not loaded";
}
// On null, makeShare() gives up and stream() runs its transfers without a share.
CURLSH* curl_share_init(void) { return curl() ? curl()->curl_share_init() : nullptr; }

// Sharing and unsharing take a kind of data (an int), the lock functions a function, the rest a
// pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (!curl()) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode code;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    // An enum value such as CURL_LOCK_DATA_DNS is promoted to an integer when passed as a variable
    // argument, so it must not be read as a pointer.
    code = curl()->curl_share_setopt(share, option, va_arg(args, int));
  } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
    code = curl()->curl_share_setopt(share, option, va_arg(args, void (*)()));
  } else {
    code = curl()->curl_share_setopt(share, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLSHcode curl_share_cleanup(CURLSH* share) { return curl() ? curl()->curl_share_cleanup(share) : CURLSHE_INVALID; }
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  // Null means failure and leaves the old list with the caller, who must keep its pointer to free
  // it, as appendHeader() does.
  return curl() ? curl()->curl_slist_append(list, text) : nullptr;
}
void curl_slist_free_all(struct curl_slist* list) {
  if (curl()) curl()->curl_slist_free_all(list);
}

}  // extern "C"
