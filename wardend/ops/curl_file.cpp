/*
 * Runs one blocking libcurl transfer per call, a download into a file or a form upload, and
 * returns a done flag with a code. Each call makes its own handle, applies the settings of
 * common_setup, adds what its direction needs and performs the transfer, during which libcurl
 * calls back for the data and for the abort test. Calls share only the one-time libcurl
 * initialisation and the constant defaults. A download that fails once its file is open removes
 * that file.
 */
#include "curl_file.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app_log.h"
#include "app_url.h"

namespace {

constexpr long kDnsCacheSeconds = 86400;
// Also what curl_get_file returns when it stops before curl_easy_perform, for example on a URL
// without a file name or a path it cannot open.
constexpr int kRunning = 2;   // the result of a download that has not ended

const curl_file_options_t kDefaults;
pthread_once_t g_global_once = PTHREAD_ONCE_INIT;
CURLcode g_global_code = CURLE_OK;

// curl_global_init is not safe to call from two threads at once; wardend never cleans up.
bool global_init() {
  // A failure stays in g_global_code, so later transfers are refused as well, without another
  // attempt.
  pthread_once(&g_global_once, [] { g_global_code = curl_global_init(CURL_GLOBAL_ALL); });
  if (g_global_code != CURLE_OK) APP_ERROR("curl_global_init: %s\n", curl_easy_strerror(g_global_code));
  return g_global_code == CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct Download {
  int fd = -1;
  int64_t written = 0;
  int64_t max_size = 0;
  bool too_big = false;
};

// Counts before it writes: a block that would pass max_size is refused whole, while a file of
// exactly max_size bytes still fits. Returning fewer bytes than were handed over makes libcurl
// fail the transfer, which is how a failed write is reported.
size_t write_block(char* data, size_t size, size_t count, void* user) {
  Download* d = static_cast<Download*>(user);
  size_t n = size * count;
  APP_DEBUG("Progress (%d)\n", static_cast<int>(n));
  if (d->written + static_cast<int64_t>(n) > d->max_size) {
    d->too_big = true;
    return 0;   // libcurl ends the transfer with a write error
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(d->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      APP_ERROR("write: %s\n", strerror(errno));
      return done;
    }
    done += static_cast<size_t>(w);
  }
  d->written += static_cast<int64_t>(n);
  return n / (size ? size : 1);
}

// The server's answer to an upload is not used.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const curl_file_options_t* o = static_cast<const curl_file_options_t*>(user);
  if (o->abort_test && o->abort_test(o->abort_argument) == -1) return 1;
  return 0;
}

// The settings every transfer shares: schemes, redirects, inactivity bound, abort test, no
// signals, and an HTTP error status as a failure (else a 404 page, or the empty body of a
// redirect, would be stored as the downloaded file).
bool common_setup(CURL* c, const char* url, const curl_file_options_t* o) {
  // The chain stops at the first option libcurl refuses. The handle keeps o as a bare pointer for
  // progress, so the options must outlive the transfer. A total timeout of 0 means no limit: a
  // slow transfer may run for hours as long as data moves. Without NOPROGRESS at 0 libcurl would
  // not call progress, and the abort test would never be asked.
  return curl_easy_setopt(c, CURLOPT_URL, url) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, CURL_FILE_PROTOCOLS) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, CURL_FILE_PROTOCOLS) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_MAXREDIRS, CURL_FILE_MAX_REDIRECTS) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, kDnsCacheSeconds) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o->low_speed_time) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_XFERINFODATA, o) == CURLE_OK;
}

}  // namespace

const char* curl_file_error_text(int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

curl_file_result_t curl_get_file(const char* url, const char* path, const curl_file_options_t* options) {
  curl_file_result_t r{-1, kRunning};
  if (!url) {
    APP_ERROR("Invalid URL (Null) !\n");
    return r;
  }
  if (!path) {
    APP_ERROR("Bad destination arg !\n");
    return r;
  }
  const curl_file_options_t* o = options ? options : &kDefaults;
  char shown[APP_URL_ROOM];
  app_url_for_log(url, shown, sizeof shown);
  char copy[APP_URL_ROOM], name[APP_URL_ROOM];
  // app_url_to_filename cuts its argument, hence the copy. The name it finds is not used further;
  // the call serves to refuse a URL that names no file, or has a ".." component in the name,
  // before path is touched.
  snprintf(copy, sizeof copy, "%s", url);
  int e = app_url_to_filename(copy, name, sizeof name);
  if (e != 0) {
    APP_ERROR("Error %d while extracting filename from URL %s\n", e, shown);
    return r;
  }
  if (!global_init()) return r;
  Easy c(curl_easy_init());
  if (!c) {
    APP_ERROR("curl_easy_init failed\n");
    return r;
  }
  Download d;
  // The same limit goes to libcurl below, which can refuse a size the server announces; the count
  // in write_block covers a size that is not known in advance.
  d.max_size = o->max_size;
  // Opening truncates, so from here on the old content is lost and each later failure unlinks
  // path. The returns above leave an existing file as it was.
  d.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (d.fd < 0) {
    APP_ERROR("Failed to open %s in write mode\n", path);
    return r;
  }
  if (!common_setup(c.get(), url, o) ||
      curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o->max_size)) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, write_block) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &d) != CURLE_OK) {
    APP_ERROR("Unable to set up the download of %s\n", shown);
    close(d.fd);
    unlink(path);
    return r;
  }
  APP_INFO("Downloading from %s\n", shown);
  CURLcode code = curl_easy_perform(c.get());
  // A delayed write error may show only at close, so it turns a finished transfer into a failed
  // one. A code libcurl has already given is kept.
  if (close(d.fd) != 0 && code == CURLE_OK) {
    APP_ERROR("close %s: %s\n", path, strerror(errno));
    code = CURLE_WRITE_ERROR;
  }
  r.result = code;
  if (code != CURLE_OK) {
    if (d.too_big) APP_ERROR("%s is larger than %lld bytes\n", shown, static_cast<long long>(o->max_size));
    APP_ERROR("Error while downloading: %s (%d) !\n", curl_easy_strerror(code), code);
    unlink(path);
    return r;
  }
  r.done = 1;
  APP_INFO("[%s] %s downloaded and written successfully\n", path, shown);
  return r;
}

curl_file_result_t curl_post_file(const char* path, const char* url, const curl_file_options_t* options) {
  curl_file_result_t r{-1, CURL_FILE_SETUP_ERROR};
  if (!path || !url) {
    APP_ERROR("Bad arg !\n");
    return r;
  }
  const curl_file_options_t* o = options ? options : &kDefaults;
  char shown[APP_URL_ROOM];
  app_url_for_log(url, shown, sizeof shown);
  if (!global_init()) return r;
  Easy c(curl_easy_init());
  if (!c) {
    APP_ERROR("curl_easy_init failed\n");
    return r;
  }
  // The handle keeps pointers to this form and to the header list below, so both must live until
  // curl_easy_perform has returned.
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(c.get()), curl_mime_free);
  curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
  if (!part || curl_mime_name(part, "file") != CURLE_OK || curl_mime_filedata(part, path) != CURLE_OK) {
    APP_ERROR("Unable to build the form of %s\n", path);
    return r;
  }
  // A header name with nothing after the colon makes libcurl leave that header out, so the upload
  // does not wait for a "100 Continue" answer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Expect:"), curl_slist_free_all);
  if (!headers || !common_setup(c.get(), url, o) ||
      curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_MIMEPOST, form.get()) != CURLE_OK ||
      curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discard) != CURLE_OK) {
    APP_ERROR("Unable to set up the upload of %s\n", path);
    return r;
  }
  CURLcode code = curl_easy_perform(c.get());
  if (code != CURLE_OK) {
    APP_ERROR("Unable to upload: %s (%d)\n", curl_easy_strerror(code), code);
    APP_ERROR("%s => %s\n", path, shown);
    r.result = code;
    return r;
  }
  APP_INFO("%s uploaded successfully\n", path);
  r.done = 1;
  r.result = 0;
  return r;
}
