/* The dispatcher and the remote transports' entry points. */
#ifndef FERRY_REMOTE_H
#define FERRY_REMOTE_H

#include <stddef.h>

#include "ferry.h"

#ifdef __cplusplus
extern "C" {
#endif

int ferry_remote(ferry_file_t src, ferry_file_t dest);
/* The words for the result rc of a transfer whose remote side is remote
 * (null: a local copy), as the remote protocol's transport words its own
 * codes (HTTP(S): 1 or the client's codes; scp: the runner's exit status
 * 0x100 + status or signal 0x200 + signal); an errno value otherwise. The
 * text is in buf or static; it never holds the password. */
const char *ferry_result_text(const ferry_parsed_url_t *remote, int rc, char *buf, size_t size);
int ferry_remote_ftp(ferry_file_t src, ferry_file_t dest);
int ferry_remote_tftp(ferry_file_t src, ferry_file_t dest);
int ferry_remote_scp(ferry_file_t src, ferry_file_t dest);
int scp_url_to_path(dyn_str_t *out, ferry_file_t endpoint);
int ferry_remote_http(ferry_file_t src, ferry_file_t dest);
/* EINVAL, after a report, when src (the identity of an upload's source) is the
 * HTTP client's answer file, which the answer would overwrite; else 0. */
struct stat;
int ferry_http_refuse_answer_file(const struct stat *src, const char *shown);
/* Forgets the words kept for this thread's last failed HTTP(S) transfer, which
 * ferry_result_text gives for its result until then. */
void ferry_http_forget_failure(void);

#ifdef __cplusplus
}
#endif

#endif
