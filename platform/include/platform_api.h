/* Export marker shared by the platform stand-ins. */
#ifndef PLATFORM_API_H
#define PLATFORM_API_H

#if defined(__GNUC__)
#define PLATFORM_API __attribute__((visibility("default")))
#else
#define PLATFORM_API
#endif

#endif
