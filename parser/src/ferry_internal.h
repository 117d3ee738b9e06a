/*
 * Internal steps of libferry shared between its modules, one header per
 * module that owns them; this one gathers them for the white-box tests, which
 * reach them through the static archive. Nothing here is exported from the
 * shared library.
 */
#ifndef FERRY_INTERNAL_H
#define FERRY_INTERNAL_H

#include "ferry_engine.h"
#include "ferry_prompt_internal.h"
#include "ferry_remote.h"
#include "ferry_reporting.h"
#include "ferry_url_model.h"

#endif
