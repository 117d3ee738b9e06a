/* The prompter's one field question, shared with its tests. */
#ifndef FERRY_PROMPT_INTERNAL_H
#define FERRY_PROMPT_INTERNAL_H

#include <stddef.h>

#include "ferry.h"

#ifdef __cplusplus
extern "C" {
#endif

int prompt_url_field(const char *label, const char *default_text, dyn_str_t *answer, int hidden, size_t max_len,
                     int allow_empty);

#ifdef __cplusplus
}
#endif

#endif
