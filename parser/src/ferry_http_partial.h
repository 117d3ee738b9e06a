/*
 * Kept partial downloads: an HTTP(S) download into a local path, under a
 * ferry_copy call that keeps partial bytes, lands in ".ferry-partial-<hash>"
 * beside the destination instead of an unnamed temporary, with the answer's
 * validator in ".ferry-partial-<hash>.info". A later call continues it when
 * the server's file still has that validator; the destination itself only
 * ever gets the whole, checked content.
 */
#ifndef FERRY_HTTP_PARTIAL_H
#define FERRY_HTTP_PARTIAL_H

#include <string>

#include "ferry_url_model.h"

/* The partial file's name for a request URL: ".ferry-partial-" and 16 hex
 * digits of a hash of the URL with its password taken out. */
std::string ferry_partial_name(const std::string &url);
/* The URL with the password of its user information taken out. */
std::string ferry_url_without_password(const std::string &url);

/* Records validator ("" : the bytes cannot be continued) in info_path,
 * replacing what it held as one step. */
void ferry_partial_write_info(const char *info_path, const std::string &validator);

/* Makes dest_path the local destination of the downloads of this thread
 * while the object lives (null: none). */
class ferry_kept_partial_scope
{
  public:
    explicit ferry_kept_partial_scope(const char *dest_path);
    ~ferry_kept_partial_scope();
    ferry_kept_partial_scope(const ferry_kept_partial_scope &) = delete;
    ferry_kept_partial_scope &operator=(const ferry_kept_partial_scope &) = delete;

  private:
    const char *before_;
};

/* The HTTP(S) download of url into local_path (a temporary of the copy's
 * own) through the kept partial file beside the destination of the current
 * scope. Returns 1 in *handled when it took the download (otherwise the
 * caller downloads as usual), and the transfer's result. */
int ferry_http_download_kept(const char *url, const ferry_parsed_url_t *parsed_url, const char *local_path, char *why,
                             size_t why_size, int *handled);

#endif
