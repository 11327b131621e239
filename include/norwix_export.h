/* Marks the names that libnorwix exports; everything else is hidden. */
#ifndef NORWIX_EXPORT_H
#define NORWIX_EXPORT_H

#if defined(NORWIX_BUILDING_LIBRARY)
#define NORWIX_API __attribute__((visibility("default")))
#else
#define NORWIX_API
#endif

#ifdef __cplusplus
#define NORWIX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define NORWIX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#endif
