/* Compiler and platform glue for the project's lwIP build (Linux, gcc or
 * clang). */
#ifndef VESPRA_LWIP_ARCH_CC_H
#define VESPRA_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define LWIP_TIMEVAL_PRIVATE 0
#include <sys/time.h>

#define LWIP_ERRNO_STDINCLUDE 1

#ifdef __cplusplus
extern "C" {
#endif
/* A draw from the system's random source (DNS ids and source ports). */
uint32_t vespra_lwip_rand(void);
/* Reports a failed internal check of the stack and ends the process. */
void vespra_lwip_assert(const char* message, int line, const char* file);
#ifdef __cplusplus
}
#endif

#define LWIP_RAND() ((u32_t)vespra_lwip_rand())
#define LWIP_PLATFORM_DIAG(x) do { } while (0)
#define LWIP_PLATFORM_ASSERT(x) vespra_lwip_assert((x), __LINE__, __FILE__)

#endif
