// libcurl is loaded by the first HTTP call rather than when the program starts. With the TLS,
// LDAP, Kerberos, SSH, IDN and compression libraries it needs, it is 28 of the program's 38
// shared objects: loading and relocating them was most of the start-up time and of the idle
// memory of a service that may go a long while without calling anything.
//
// So the program is not linked against libcurl. It calls the libcurl functions defined here,
// each of which forwards to the same function of the system's libcurl, opened once by its
// soname (the one the headers were built against) with the loader's usual search.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rename the definitions below
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "util/log.hpp"

namespace {

constexpr const char* kSoname = "libcurl.so.4";
constexpr const char* kNotLoaded = "libcurl could not be loaded";

struct Library {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_multi_init) multiInit = nullptr;
  decltype(&curl_multi_setopt) multiSetopt = nullptr;
  decltype(&curl_multi_add_handle) multiAdd = nullptr;
  decltype(&curl_multi_remove_handle) multiRemove = nullptr;
  decltype(&curl_multi_socket_action) multiSocketAction = nullptr;
  decltype(&curl_multi_info_read) multiInfoRead = nullptr;
  decltype(&curl_multi_cleanup) multiCleanup = nullptr;
  decltype(&curl_multi_strerror) multiStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_url_strerror) urlStrerror = nullptr;
  decltype(&curl_free) free = nullptr;
  bool loaded = false;
};

template <class F>
bool find(void* handle, F& f, const char* name) {
  f = reinterpret_cast<F>(::dlsym(handle, name));
  return f != nullptr;
}

Library open() {
  Library l;
  void* h = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    std::string line = "HTTP: ";
    line += why != nullptr ? why : kNotLoaded;
    tamiro::log::line(line);
    return l;
  }
  l.loaded = find(h, l.globalInit, "curl_global_init") && find(h, l.easyInit, "curl_easy_init") &&
             find(h, l.easySetopt, "curl_easy_setopt") && find(h, l.easyGetinfo, "curl_easy_getinfo") &&
             find(h, l.easyCleanup, "curl_easy_cleanup") && find(h, l.easyStrerror, "curl_easy_strerror") &&
             find(h, l.multiInit, "curl_multi_init") && find(h, l.multiSetopt, "curl_multi_setopt") &&
             find(h, l.multiAdd, "curl_multi_add_handle") && find(h, l.multiRemove, "curl_multi_remove_handle") &&
             find(h, l.multiSocketAction, "curl_multi_socket_action") &&
             find(h, l.multiInfoRead, "curl_multi_info_read") && find(h, l.multiCleanup, "curl_multi_cleanup") &&
             find(h, l.multiStrerror, "curl_multi_strerror") && find(h, l.slistAppend, "curl_slist_append") &&
             find(h, l.slistFreeAll, "curl_slist_free_all") && find(h, l.url, "curl_url") &&
             find(h, l.urlSet, "curl_url_set") && find(h, l.urlGet, "curl_url_get") &&
             find(h, l.urlCleanup, "curl_url_cleanup") && find(h, l.urlStrerror, "curl_url_strerror") &&
             find(h, l.free, "curl_free");
  if (!l.loaded) tamiro::log::line("HTTP: libcurl.so.4 lacks a function this program calls");
  // Never closed: the process keeps it once loaded, as it would a linked library.
  return l;
}

// Loaded once, by whichever call comes first.
const Library& lib() {
  static const Library l = open();
  return l;
}

// libcurl reads an option's argument by the option's type, which its number tells; it is
// passed on as that type.
template <class Set, class Handle, class Option>
auto forwardOption(Set set, Handle h, Option option, va_list args) {
  const long n = static_cast<long>(option);
  if (n < CURLOPTTYPE_OBJECTPOINT) return set(h, option, va_arg(args, long));
  if (n < CURLOPTTYPE_FUNCTIONPOINT) return set(h, option, va_arg(args, void*));
  if (n < CURLOPTTYPE_OFF_T) return set(h, option, va_arg(args, void (*)()));
  if (n < CURLOPTTYPE_BLOB) return set(h, option, va_arg(args, curl_off_t));
  return set(h, option, va_arg(args, void*));
}

}  // namespace

// Every handle comes from a call that fails without the library, so the functions that take a
// handle are only reached with it loaded; those that free take none too.
extern "C" {

CURLcode curl_global_init(long flags) {
  return lib().loaded ? lib().globalInit(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return lib().loaded ? lib().easyInit() : nullptr; }

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  const CURLcode rc = forwardOption(lib().easySetopt, h, option, args);
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every kind of information is returned through a pointer
  va_end(args);
  return lib().easyGetinfo(h, info, out);
}

void curl_easy_cleanup(CURL* h) {
  if (h != nullptr) lib().easyCleanup(h);
}

const char* curl_easy_strerror(CURLcode rc) { return lib().loaded ? lib().easyStrerror(rc) : kNotLoaded; }

CURLM* curl_multi_init() { return lib().loaded ? lib().multiInit() : nullptr; }

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  va_list args;
  va_start(args, option);
  const CURLMcode rc = forwardOption(lib().multiSetopt, m, option, args);
  va_end(args);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return lib().multiAdd(m, h); }

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) { return lib().multiRemove(m, h); }

CURLMcode curl_multi_socket_action(CURLM* m, curl_socket_t s, int events, int* running) {
  return lib().multiSocketAction(m, s, events, running);
}

CURLMsg* curl_multi_info_read(CURLM* m, int* queued) { return lib().multiInfoRead(m, queued); }

CURLMcode curl_multi_cleanup(CURLM* m) { return m != nullptr ? lib().multiCleanup(m) : CURLM_BAD_HANDLE; }

const char* curl_multi_strerror(CURLMcode rc) { return lib().loaded ? lib().multiStrerror(rc) : kNotLoaded; }

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return lib().loaded ? lib().slistAppend(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) lib().slistFreeAll(list);
}

CURLU* curl_url() { return lib().loaded ? lib().url() : nullptr; }

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  return lib().urlSet(u, part, content, flags);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return lib().urlGet(u, part, out, flags);
}

void curl_url_cleanup(CURLU* u) {
  if (u != nullptr) lib().urlCleanup(u);
}

const char* curl_url_strerror(CURLUcode rc) { return lib().loaded ? lib().urlStrerror(rc) : kNotLoaded; }

void curl_free(void* p) {
  if (p != nullptr) lib().free(p);
}

}  // extern "C"
