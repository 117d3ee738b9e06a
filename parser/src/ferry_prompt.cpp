// Prompting for missing URL fields. (Being built.)
#include "ferry_internal.h"

extern "C" int ferry_parsed_url_prompt_missing_fields(ferry_parsed_url_t *, unsigned int)
{
    return 0;
}
